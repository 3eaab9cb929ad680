#include "client/request_cycle.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/lateness.h"
#include "platform/console.h"
#include "platform/doscalls.h"
#include "protocol/service_port.h"
#include "protocol/time_record.h"
#include "socket/address.h"
#include "socket/hostnames.h"
#include "socket/socket.h"

namespace {

enum class Outcome { ClockSet, Failed, Final };

constexpr std::uint32_t MsPerMinute = 60000;
// Each address tried may take the whole connect limit; this many keep an attempt bounded.
constexpr std::size_t MaxAddressesTried = 4;
// The longest pause one sleep call can hold: 71582 × 60000 ms fits 32 bits.
constexpr std::int32_t LongestSleepMinutes = static_cast<std::int32_t>(SleepForeverMs / MsPerMinute);

void PauseMinutes(std::int32_t minutes) {
    while (minutes > 0) {
        const std::int32_t chunk = std::min(minutes, LongestSleepMinutes);
        DosSleep(static_cast<std::uint32_t>(chunk) * MsPerMinute);
        minutes -= chunk;
    }
}

class RequestCycle {
public:
    explicit RequestCycle(const CycleSettings& settings) : settings_(settings) {}

    void Run() {
        std::int32_t next_pause = settings_.minutes;
        for (;;) {
            const Outcome outcome = Attempt(next_pause);
            if (outcome == Outcome::Final || settings_.minutes == 0) {
                return;
            }
            PauseMinutes(next_pause);
            next_pause = settings_.minutes;
        }
    }

private:
    Outcome Attempt(std::int32_t& next_pause) {
        *address_ = SockAddrIn{};
        *address6_ = SockAddrIn6{};
        const Socket first = NewSocket();
        if (first == NoSocket) {
            return Outcome::Final;
        }
        const std::vector<NetAddress> servers = HostAddresses(settings_.host);
        if (servers.empty()) {
            ConsoleLine("");
            ConsoleLine("server " + settings_.host + " not found");
            TcpClose(first);
            return Outcome::Final;
        }
        const Socket s = ConnectToFirstAnswering(first, servers);
        if (s == NoSocket) {
            ConsoleWrite("server " + settings_.host + " not responding");
            return Failed(next_pause);
        }
        const bool exchanged = Exchange(s);
        const bool closed = TcpClose(s) == 0;
        if (exchanged && closed) {
            return Outcome::ClockSet;
        }
        return Failed(next_pause);
    }

    // A socket for servers of either family, or -1 when none can be made.
    Socket NewSocket() { return TcpSocketBothFamilies(family_); }

    // Tries the addresses in the resolver's order, each after the first on a socket of its
    // own, starting with s. The connected socket, or -1 when none answered (every socket
    // tried is closed then).
    Socket ConnectToFirstAnswering(Socket s, const std::vector<NetAddress>& servers) {
        const std::size_t tries = std::min(servers.size(), MaxAddressesTried);
        for (std::size_t i = 0; i < tries; ++i) {
            if (i > 0) {
                TcpClose(s);
                s = NewSocket();
                if (s == NoSocket) {
                    return NoSocket;
                }
            }
            // A server whose queue is full drops the handshake, and the system would retry it
            // for minutes.
            TcpConnectTimeout(s, ConnectLimitMs);
            if (Connect(s, servers[i])) {
                return s;
            }
        }
        TcpClose(s);
        return NoSocket;
    }

    // Connects s to the server's address at the service port; false when it cannot.
    bool Connect(Socket s, const NetAddress& server) {
        const std::uint16_t port = HostToNetShort(TcpPortOf(settings_.service_port));
        if (family_ == AddressFamilyInet6) {
            *address6_ = ConnectRecord6(server, port);
            return TimedConnect(s, *address6_, SockAddrIn6Bytes);
        }
        if (server.family != AddressFamilyInet) {
            return false;  // an IPv6 server, and no IPv6 here
        }
        *address_ = ConnectRecord4(server, port);
        return TimedConnect(s, *address_, SockAddrInBytes);
    }

    // Connects and keeps what the handshake tells of the path: how long the call took, when
    // it ended, and the system's own measure of the round trip.
    template <typename Address>
    bool TimedConnect(Socket s, const Address& address, std::int32_t length) {
        const std::int64_t start_ns = MonotonicNs();
        const bool connected = TcpConnect(s, address, length) != -1;
        connected_ns_ = MonotonicNs();
        times_.connect_ns = connected_ns_ - start_ns;
        times_.system_round_trip_ns = connected ? TcpRoundTripNs(s) : 0;
        return connected;
    }

    // One receive of exactly one record, then the clock; false when either failed.
    bool Exchange(Socket s) {
        // A server that accepts and never sends must not stop the cycle for good.
        TcpRecvTimeout(s, ReceiveLimitMs);
        if (TcpRecv(s, buffer_, 0) != static_cast<std::int32_t>(buffer_.size())) {
            ConsoleWrite("incorrect data received from server");
            return false;
        }
        const std::int64_t arrived_ns = MonotonicNs();
        times_.connect_to_arrival_ns = arrived_ns - connected_ns_;
        const TimeRecord record = TimeRecordFromWire(buffer_);
        const std::uint32_t rc = SetClock(record, arrived_ns);
        if (rc != NoError) {
            ConsoleWrite("DosSetDateTime failed   rc = " + std::to_string(rc));
            return false;
        }
        ConsoleLine(DateTimeStr(settings_.language, record));
        return true;
    }

    // Sets the clock to the server's time now: the record's instant plus how late it is. A
    // record that names no valid date and time is refused before any clock is touched.
    std::uint32_t SetClock(const TimeRecord& record, std::int64_t arrived_ns) {
        const std::optional<UtcInstant> named = UtcOfRecord(record, UtcOfLocalTime);
        if (!named) {
            return ErrorBadDateTime;
        }
        times_.arrival_to_set_ns = MonotonicNs() - arrived_ns;
        const UtcInstant instant = InstantToSet(*named, LatenessNs(times_));
        return DosSetDateTime(instant.seconds, instant.nanoseconds);
    }

    Outcome Failed(std::int32_t& next_pause) const {
        if (settings_.minutes > 0) {
            ConsoleLine(" - trying again in 5 minutes");
            next_pause = RetryPauseMinutes;
        } else {
            ConsoleLine("");
        }
        return Outcome::Failed;
    }

    const CycleSettings& settings_;
    std::unique_ptr<SockAddrIn> address_ = std::make_unique<SockAddrIn>();
    std::unique_ptr<SockAddrIn6> address6_ = std::make_unique<SockAddrIn6>();
    std::uint16_t family_ = AddressFamilyInet;
    ExchangeTimes times_{};       // of the current attempt
    std::int64_t connected_ns_ = 0;  // monotonic: the end of the last connect
    TimeRecordWire buffer_{};
};

}  // namespace

void RunRequestCycle(const CycleSettings& settings) {
    RequestCycle(settings).Run();
}
