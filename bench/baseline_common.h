#pragma once
// What the baseline servers share: the port argument, the listening socket, the 11-byte
// record and the bare loop of accept, clock, send and close. Plain POSIX on purpose: the
// baselines show what the bare system can do, so nothing of the product is linked in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace baseline {

constexpr std::size_t RecordBytes = 11;
constexpr std::int64_t NanosecondsPerHundredth = 10'000'000;
constexpr std::int32_t SecondsPerMinute = 60;
constexpr std::int32_t LargestPort = 65535;

using Record = std::array<std::uint8_t, RecordBytes>;

// The port from argv[1], else from the environment variable Vaskora2; exits 2 without one.
inline std::uint16_t PortFrom(int argc, char** argv, const char* program) {
    const char* text = argc > 1 ? argv[1] : std::getenv("Vaskora2");
    char* end = nullptr;
    const long value = text != nullptr ? std::strtol(text, &end, 10) : 0;
    if (text == nullptr || end == text || *end != '\0' || value < 1 || value > LargestPort) {
        std::fprintf(stderr, "usage: %s PORT   (or Vaskora2=PORT in the environment)\n", program);
        std::exit(2);
    }
    return static_cast<std::uint16_t>(value);
}

// Listens on 127.0.0.1:port with SO_REUSEADDR and the system's largest queue, as the server
// under test does; exits 99 when it cannot.
inline int Listen(std::uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        std::perror("socket");
        std::exit(99);
    }
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(s, SOMAXCONN) != 0) {
        std::perror("bind/listen");
        std::exit(99);
    }
    return s;
}

// The current local date and time in the record's layout: h, m, s, hundredths, day, month,
// year (LE16), zone minutes west of UTC (LE16, signed), weekday. Fills tm for the caller's log.
inline bool ReadClock(Record& record, tm& local) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || localtime_r(&now.tv_sec, &local) == nullptr) {
        return false;
    }
    const auto year = static_cast<std::uint16_t>(local.tm_year + 1900);
    const auto zone = static_cast<std::uint16_t>(static_cast<std::int16_t>(-(local.tm_gmtoff / SecondsPerMinute)));
    record[0] = static_cast<std::uint8_t>(local.tm_hour);
    record[1] = static_cast<std::uint8_t>(local.tm_min);
    record[2] = static_cast<std::uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    record[3] = static_cast<std::uint8_t>(now.tv_nsec / NanosecondsPerHundredth);
    record[4] = static_cast<std::uint8_t>(local.tm_mday);
    record[5] = static_cast<std::uint8_t>(local.tm_mon + 1);
    record[6] = static_cast<std::uint8_t>(year & 0xFFu);
    record[7] = static_cast<std::uint8_t>(year >> 8);
    record[8] = static_cast<std::uint8_t>(zone & 0xFFu);
    record[9] = static_cast<std::uint8_t>(zone >> 8);
    record[10] = static_cast<std::uint8_t>(local.tm_wday);
    return true;
}

inline void SendRecord(int connection, const Record& record) {
    while (send(connection, record.data(), record.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// One connection after the other for ever: accept, read the clock, send the record, shut the
// receiving side down when asked (as the server under test does), close.
[[noreturn]] inline void ServeForever(int listener, bool shut_down) {
    for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;  // a caller gone before the accept; nothing to answer
        }
        Record record{};
        tm local{};
        if (ReadClock(record, local)) {
            SendRecord(connection, record);
        }
        if (shut_down) {
            shutdown(connection, SHUT_RD);
        }
        close(connection);
    }
}

}  // namespace baseline
