#include "client/request_cycle.h"

#include <algorithm>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/doscalls.h"
#include "protocol/service_port.h"
#include "protocol/time_record.h"
#include "socket/hostnames.h"
#include "socket/socket.h"

namespace {

enum class Outcome { ClockSet, Failed, Final };

constexpr std::uint32_t MsPerMinute = 60000;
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
            // The lines of this attempt go out now, not after the pause.
            ConsoleFlush();
            PauseMinutes(next_pause);
            next_pause = settings_.minutes;
        }
    }

private:
    Outcome Attempt(std::int32_t& next_pause) {
        *address_ = SockAddrIn{};
        const Socket s = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
        if (s == NoSocket) {
            return Outcome::Final;
        }
        const std::uint32_t server = HostAddress(settings_.host);
        if (server == 0) {
            ConsoleLine("");
            ConsoleLine("server " + settings_.host + " not found");
            TcpClose(s);
            return Outcome::Final;
        }
        address_->sin_addr = server;
        address_->sin_port = HostToNetShort(TcpPortOf(settings_.service_port));
        address_->sin_family = AddressFamilyInet;
        // A server whose queue is full drops the handshake, and the system would retry it
        // for minutes.
        TcpConnectTimeout(s, ConnectLimitMs);
        if (TcpConnect(s, *address_, SockAddrInBytes) == -1) {
            ConsoleWrite("server " + settings_.host + " not responding");
            TcpClose(s);
            return Failed(next_pause);
        }
        const bool exchanged = Exchange(s);
        const bool closed = TcpClose(s) == 0;
        if (exchanged && closed) {
            return Outcome::ClockSet;
        }
        return Failed(next_pause);
    }

    // One receive of exactly one record, then the clock; false when either failed.
    bool Exchange(Socket s) {
        // A server that accepts and never sends must not stop the cycle for good.
        TcpRecvTimeout(s, ReceiveLimitMs);
        if (TcpRecv(s, buffer_, 0) != static_cast<std::int32_t>(buffer_.size())) {
            ConsoleWrite("incorrect data received from server");
            return false;
        }
        const TimeRecord record = TimeRecordFromWire(buffer_);
        const std::uint32_t rc = DosSetDateTime(record);
        if (rc != NoError) {
            ConsoleWrite("DosSetDateTime failed   rc = " + std::to_string(rc));
            return false;
        }
        ConsoleLine(DateTimeStr(settings_.language, record));
        return true;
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
    TimeRecordWire buffer_{};
};

}  // namespace

void RunRequestCycle(const CycleSettings& settings) {
    RequestCycle(settings).Run();
}
