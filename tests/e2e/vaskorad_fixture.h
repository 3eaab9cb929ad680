#pragma once
// Shared by the vaskorad end-to-end tests: starting the real server on a free port, one
// request, and the record and log text a pinned clock must give, worked out here from the
// instant and the zone offset alone (no localtime, no code of the server).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "tests/support/support.h"

namespace vaskorad_e2e {

using Env = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view Crlf = "\r\n";
inline const std::string Rule(80, '-');
inline constexpr std::string_view BannerLine = "Vaskora for OS/2  Version 0.90 - the vaskora developers";
inline constexpr int StartTimeoutMs = 10000;
inline constexpr int RequestTimeoutMs = 5000;

// Rule, banner line, rule: what every start writes first.
inline std::string BannerText() { return Rule + std::string(BannerLine) + std::string(Crlf) + Rule; }

// Everything a successful start writes, for the port value as shown.
inline std::string StartText(std::string_view shown_port) {
    return BannerText() + "Startup TCP using Port " + std::string(shown_port) +
           " complete  -  waiting for clients." + std::string(Crlf) + Rule;
}

// ---- Expected record from a pinned instant ---------------------------------------------

struct Civil {
    std::int64_t year;
    int month;
    int day;
};

// The proleptic Gregorian date of a day count from 1970-01-01.
inline Civil CivilFromDays(std::int64_t days) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

struct Expected {
    std::string record;  // the 11 bytes on the wire
    std::string text;    // the date-time text of the log line
};

// seconds/nanoseconds: the pinned UTC instant; east_seconds: the zone's offset east of UTC.
inline Expected ExpectedFor(std::int64_t seconds, std::int64_t nanoseconds, std::int64_t east_seconds) {
    const std::int64_t local = seconds + east_seconds;
    const std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    const std::int64_t of_day = local - days * 86400;
    const Civil date = CivilFromDays(days);
    const int hours = static_cast<int>(of_day / 3600);
    const int minutes = static_cast<int>(of_day / 60 % 60);
    const int secs = static_cast<int>(of_day % 60);
    const int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
    const auto zone = static_cast<std::uint16_t>(static_cast<std::int16_t>(-east_seconds / 60));
    const auto year = static_cast<std::uint16_t>(date.year);

    Expected expected;
    expected.record = {static_cast<char>(hours), static_cast<char>(minutes), static_cast<char>(secs),
                       static_cast<char>(nanoseconds / 10000000), static_cast<char>(date.day),
                       static_cast<char>(date.month), static_cast<char>(year & 0xFF),
                       static_cast<char>(year >> 8), static_cast<char>(zone & 0xFF),
                       static_cast<char>(zone >> 8), static_cast<char>(weekday)};

    static constexpr std::array<const char*, 7> Days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> Months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto two = [](int value, char fill) {
        return value < 10 ? std::string(1, fill) + std::to_string(value) : std::to_string(value);
    };
    expected.text = std::string(Days[weekday]) + ' ' + Months[date.month - 1] + ' ' + two(date.day, ' ') + ' ' +
                    two(hours, ' ') + ':' + two(minutes, '0') + ':' + two(secs, '0') + ' ' +
                    std::to_string(date.year);
    return expected;
}

// A printable form of bytes for failure messages.
inline std::string Hex(std::string_view bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (!text.empty()) {
            text += ' ';
        }
        text += Digits[byte >> 4];
        text += Digits[byte & 0xF];
    }
    return text;
}

// The log line of an answered request.
inline std::string OkLine(std::string_view host_text, std::string_view date_text) {
    return "TCP: request from " + std::string(host_text) + " - " + std::string(date_text) + " - OK." +
           std::string(Crlf);
}

// ---- The server ------------------------------------------------------------------------

// The service threads a server on n CPUs runs.
inline constexpr std::size_t MostServiceThreads = 8;
inline std::size_t ServiceThreadsOn(std::size_t cpus) { return std::min(cpus, MostServiceThreads); }

// The first n CPUs this test may run on, for a server held to them; empty when it has fewer.
inline std::vector<int> FirstCpus(std::size_t n) {
    std::vector<int> cpus = support::UsableCpus();
    if (cpus.size() < n) {
        return {};
    }
    cpus.resize(n);
    return cpus;
}

// Four CPUs for a server with several service threads, or two where there are fewer; empty
// on a machine of one.
inline std::vector<int> SeveralCpus() {
    const std::vector<int> four = FirstCpus(4);
    return four.empty() ? FirstCpus(2) : four;
}

struct Server {
    support::ChildProcess child;
    std::uint16_t port = 0;
    std::string start_failure;  // why it did not come up, empty when it did
};

// Starts vaskorad on a free port with stdout to a pipe and waits for its complete start text.
// A port taken by someone else between the look-up and the bind is tried again.
inline Server StartServer(Env env = {}, support::SpawnOptions options = {}) {
    options.stdout_pipe = options.stdout_path.empty();
    Server server;
    for (int attempt = 0; attempt < 3; ++attempt) {
        server.port = support::FreeLoopbackPort();
        if (server.port == 0) {
            server.start_failure = "no free port";
            continue;
        }
        Env full = env;
        full.emplace_back("Vaskora2", std::to_string(server.port));
        server.child = support::Spawn({support::VaskoradPath()}, full, options);
        if (!server.child.ok()) {
            server.start_failure = server.child.error;
            return server;
        }
        const std::string expected = StartText(std::to_string(server.port));
        const auto started = [&](std::string_view out) {
            return out.size() >= expected.size() || out.find("program aborted") != std::string_view::npos;
        };
        std::string out;
        if (options.stdout_pipe) {
            support::ReadUntil(server.child, started, StartTimeoutMs);
            out = server.child.output;
        } else {
            // A file gets the start text once the server waits for its first caller.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StartTimeoutMs);
            while (!started(out = support::ReadFile(options.stdout_path)) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (out.find("bind   rc:") != std::string::npos) {
            server.start_failure = "port taken: " + out;
            support::WaitExit(server.child, StartTimeoutMs);
            continue;
        }
        server.start_failure = out == expected ? "" : "start text: " + out;
        return server;
    }
    return server;
}

struct Answer {
    bool connected = false;
    int connect_error = 0;  // errno of a failed connect
    support::Received received;
};

// Everything up to the end of the stream on a connection just made; the errno of a failed
// connect is still the one the connect left.
inline Answer AnswerOn(support::UniqueFd fd) {
    Answer answer;
    answer.connected = fd.valid();
    answer.connect_error = answer.connected ? 0 : errno;
    if (answer.connected) {
        answer.received = support::ReceiveAll(fd.get(), RequestTimeoutMs);
    }
    return answer;
}

// One request from 127.0.0.1 (or from source): everything up to the end of the stream.
inline Answer Request(std::uint16_t port, std::string_view address = "127.0.0.1", std::string_view source = {}) {
    return AnswerOn(support::ConnectIPv4(address, port, RequestTimeoutMs, source));
}

// Reads the pipe until the output holds count CR LF after the start text.
inline bool ReadLines(support::ChildProcess& child, std::size_t start_size, std::size_t count, int timeout_ms) {
    return support::ReadUntil(
        child,
        [&](std::string_view out) {
            std::size_t lines = 0;
            for (std::size_t at = out.find(Crlf, start_size); at != std::string_view::npos;
                 at = out.find(Crlf, at + 2)) {
                ++lines;
            }
            return lines >= count;
        },
        timeout_ms);
}

// The lines written after the start text, each with its CR LF.
inline std::vector<std::string> LinesAfter(std::string_view out, std::size_t start_size) {
    std::vector<std::string> lines;
    std::size_t at = start_size;
    for (std::size_t end = out.find(Crlf, at); end != std::string_view::npos; end = out.find(Crlf, at)) {
        lines.emplace_back(out.substr(at, end + 2 - at));
        at = end + 2;
    }
    return lines;
}

// The lines of text from `from` on, each without its CR LF; the bytes after the last CR LF
// go to rest.
inline std::vector<std::string> LinesWithoutEnds(std::string_view text, std::size_t from,
                                                 std::string* rest = nullptr) {
    std::vector<std::string> lines;
    std::size_t at = from;
    for (std::size_t end = text.find(Crlf, at); end != std::string_view::npos; end = text.find(Crlf, at)) {
        lines.emplace_back(text.substr(at, end - at));
        at = end + 2;
    }
    if (rest != nullptr) {
        *rest = std::string(text.substr(std::min(at, text.size())));
    }
    return lines;
}

// The lines a log file holds after its start text (start_size bytes), each with its CR LF,
// once it holds count of them, or what it holds after within_ms.
inline std::vector<std::string> AwaitFileLines(const std::string& path, std::size_t start_size, std::size_t count,
                                               int within_ms) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms);
    do {
        const std::string text = support::ReadFile(path);
        lines = text.size() < start_size ? std::vector<std::string>{} : LinesAfter(text, start_size);
        if (lines.size() >= count) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return lines;
}

// A caller's address (dotted decimal, or IPv6 text) as the server's line shows it: 3 digits
// a part for IPv4, the canonical text for IPv6.
inline std::string ShownAddress(std::string_view address) {
    std::array<std::uint8_t, 16> bytes{};
    const std::string copy(address);
    if (address.find(':') != std::string_view::npos) {
        std::array<char, INET6_ADDRSTRLEN> text{};
        ::inet_pton(AF_INET6, copy.c_str(), bytes.data());
        ::inet_ntop(AF_INET6, bytes.data(), text.data(), text.size());
        return text.data();
    }
    ::inet_pton(AF_INET, copy.c_str(), bytes.data());
    std::string text;
    for (std::size_t part = 0; part < 4; ++part) {
        const std::string digits = std::to_string(bytes[part]);
        text += std::string(3 - digits.size(), '0') + digits + (part < 3 ? "." : "");
    }
    return text;
}

// ---- The usual request ---------------------------------------------------------------

// The instant most tests pin the clock to: Sunday 13 October 1996, 09:05:07.42 at UTC+1.
inline constexpr std::string_view PinnedNow = "845193907.420000000";
inline constexpr std::string_view PinnedZone = "CET-1";
inline const Expected Pinned = ExpectedFor(845193907, 420000000, 3600);

inline Env PinnedClock() { return {{"SEAM_NOW", std::string(PinnedNow)}, {"TZ", std::string(PinnedZone)}}; }

// What this machine's resolver calls 127.0.0.1: the server must log the same name.
inline std::string LoopbackName() {
    const in_addr address{htonl(INADDR_LOOPBACK)};
    const hostent* entry = gethostbyaddr(&address, sizeof address, AF_INET);
    return entry != nullptr && entry->h_name != nullptr ? std::string(entry->h_name).substr(0, 255)
                                                        : std::string("hostname not found");
}

inline std::string LoopbackHost() { return LoopbackName() + " (127.000.000.001)"; }

inline std::string LoopbackOkLine() { return OkLine(LoopbackHost(), Pinned.text); }

inline void ExpectAnswered(const Answer& answer, const std::string& record) {
    ASSERT_TRUE(answer.connected) << std::strerror(answer.connect_error);
    EXPECT_EQ(Hex(answer.received.bytes), Hex(record));
    EXPECT_TRUE(answer.received.eof) << "error " << answer.received.error;
}

// A datagram socket standing in for the service manager's, with the senders' credentials.
struct NotifySocket {
    support::UniqueFd fd;
    std::string name;  // as NOTIFY_SOCKET gives it
};

inline NotifySocket BindNotifySocket(const std::string& name) {
    NotifySocket notify;
    notify.name = name;
    notify.fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') {
        address.sun_path[0] = '\0';
    }
    const int on = 1;
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (bind(notify.fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        setsockopt(notify.fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        notify.fd.reset();
    }
    return notify;
}

struct Message {
    std::string text;
    pid_t sender = -1;
};

// The next datagram within timeout_ms, or nullopt.
inline std::optional<Message> NextMessage(const NotifySocket& notify, int timeout_ms) {
    pollfd ready{notify.fd.get(), POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) {
        return std::nullopt;
    }
    char buffer[512];
    iovec part{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(notify.fd.get(), &header, 0);
    if (n < 0) {
        return std::nullopt;
    }
    Message message;
    message.text.assign(buffer, static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            message.sender = credentials.pid;
        }
    }
    return message;
}

}  // namespace vaskorad_e2e
