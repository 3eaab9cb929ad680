// vaskorad in the test network while many reverse zones never answer: silent callers at a
// steady rate, each from the next of 250 addresses whose zone is silent, and honest callers
// 10 a second, each from an address never seen before whose name comes at once. Honest
// callers must keep their names, every record must come at once, and every line must stand
// in accept order.
//
// Each case runs AttackSeconds (20 s; VASKORA_ATTACK_SECONDS=60 for the full measure). The
// flat-memory case makes FlatConnections connections (VASKORA_FLAT_CONNECTIONS to change it).
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/vaskorad_fixture.h"
#include "tests/netns/dns_responder.h"
#include "tests/netns/testnet.h"

namespace {

using namespace vaskorad_e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int DefaultAttackSeconds = 20;
constexpr int HonestPerSecond = 10;
constexpr std::size_t DefaultFlatConnections = 100000;
constexpr std::size_t FlatBaselineConnections = 20000;
constexpr auto RecordWithin = 50ms;
constexpr std::string_view NotFound = "hostname not found";
// Every line is due 5 s after its caller was answered at the latest; the rest is the log's
// own batching and the file's block.
constexpr int LinesWithinMs = 15000;

int SettingOr(const char* name, int fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return fallback;
    }
    const int parsed = std::atoi(value);
    return parsed > 0 ? parsed : fallback;
}

class VaskoradAttack : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(std::string(testnet::DnsEnvironmentFlag).c_str()) == nullptr) {
            GTEST_SKIP() << "needs the test network's name server (testnet --dns)";
        }
    }
};

bool IsV6(std::string_view address) { return address.find(':') != std::string_view::npos; }

// A connection from source, any address of the caller ranges (an IPv6 one is bound only
// with IP_FREEBIND, see testnet.h), to the server; invalid on failure. Every wait of the
// socket is bounded by RequestTimeoutMs.
support::UniqueFd ConnectFrom(std::string_view source, std::string_view server, std::uint16_t port) {
    const bool v6 = IsV6(source);
    support::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return fd;
    }
    const int one = 1;
    const timeval limit{RequestTimeoutMs / 1000, 0};
    ::setsockopt(fd.get(), SOL_IP, IP_FREEBIND, &one, sizeof one);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_storage from{};
    sockaddr_storage to{};
    socklen_t length = 0;
    const auto fill = [&](sockaddr_storage& place, std::string_view text, std::uint16_t at_port) {
        const std::string copy(text);
        if (v6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&place);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(at_port);
            length = sizeof *in6;
            return ::inet_pton(AF_INET6, copy.c_str(), &in6->sin6_addr) == 1;
        }
        auto* in = reinterpret_cast<sockaddr_in*>(&place);
        in->sin_family = AF_INET;
        in->sin_port = htons(at_port);
        length = sizeof *in;
        return ::inet_pton(AF_INET, copy.c_str(), &in->sin_addr) == 1;
    };
    if (!fill(from, source, 0) || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), length) != 0 ||
        !fill(to, server, port) || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length) != 0) {
        return support::UniqueFd();
    }
    return fd;
}

// The address as the server's line shows it: 3 digits a part for IPv4, the canonical text
// for IPv6.
std::string ShownAddress(std::string_view address) {
    std::array<std::uint8_t, 16> bytes{};
    const std::string copy(address);
    if (IsV6(address)) {
        std::array<char, INET6_ADDRSTRLEN> text{};
        ::inet_pton(AF_INET6, copy.c_str(), bytes.data());
        ::inet_ntop(AF_INET6, bytes.data(), text.data(), text.size());
        return text.data();
    }
    ::inet_pton(AF_INET, copy.c_str(), bytes.data());
    std::string text;
    for (int part = 0; part < 4; ++part) {
        const std::string digits = std::to_string(bytes[static_cast<std::size_t>(part)]);
        text += std::string(3 - digits.size(), '0') + digits + (part < 3 ? "." : "");
    }
    return text;
}

struct Call {
    std::string source;
    bool honest = false;
    Clock::duration took{};  // from the connect to the end of the stream
    bool answered = false;   // the pinned record, then the end of the stream
};

// One call after the other from this thread: so the order the records came in is the order
// the server accepted the calls in.
void Make(Call& call, std::uint16_t port) {
    const std::string_view server = IsV6(call.source) ? testnet::Server6Address : testnet::ServerAddress;
    const auto start = Clock::now();
    const support::UniqueFd fd = ConnectFrom(call.source, server, port);
    if (fd.valid()) {
        const support::Received received = support::ReceiveAll(fd.get(), RequestTimeoutMs);
        call.answered = received.eof && received.bytes == Pinned.record;
    }
    call.took = Clock::now() - start;
}

// The request lines in the log file once it holds count of them, or what it holds after
// LinesWithinMs.
std::vector<std::string> AwaitLines(const std::string& path, std::size_t start_size, std::size_t count) {
    std::vector<std::string> lines;
    const auto deadline = Clock::now() + std::chrono::milliseconds(LinesWithinMs);
    do {
        const std::string text = support::ReadFile(path);
        lines = text.size() < start_size ? std::vector<std::string>{} : LinesAfter(text, start_size);
        if (lines.size() >= count) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    return lines;
}

double Ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

Clock::duration P99(std::vector<Clock::duration> times) {
    if (times.empty()) {
        return {};
    }
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, times.size() * 99 / 100)];
}

struct Started {
    support::TempDir dir;
    std::string log;
    Server server;
    std::size_t start_size = 0;
};

void Start(Started& started) {
    started.log = started.dir.File("log");
    support::SpawnOptions options;
    options.stdout_path = started.log;
    started.server = StartServer(PinnedClock(), options);
    started.start_size = StartText(std::to_string(started.server.port)).size();
}

// Silent callers at silent_per_second and new honest callers at HonestPerSecond, merged in
// time, for AttackSeconds; then every line checked against its call.
void Attack(int silent_per_second, bool v6) {
    const int seconds = SettingOr("VASKORA_ATTACK_SECONDS", DefaultAttackSeconds);
    Started started;
    Start(started);
    ASSERT_EQ(started.server.start_failure, "");

    // The schedule: call k of a stream of r a second is due at k / r s.
    struct Due {
        Clock::duration at;
        bool honest;
    };
    std::vector<Due> schedule;
    for (int k = 0; k < silent_per_second * seconds; ++k) {
        schedule.push_back({std::chrono::duration_cast<Clock::duration>(1s) * k / silent_per_second, false});
    }
    for (int k = 0; k < HonestPerSecond * seconds; ++k) {
        schedule.push_back({std::chrono::duration_cast<Clock::duration>(1s) * k / HonestPerSecond, true});
    }
    std::stable_sort(schedule.begin(), schedule.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
    ASSERT_LE(static_cast<std::size_t>(HonestPerSecond * seconds), testnet::HonestCallers);

    std::vector<Call> calls(schedule.size());
    std::size_t silent = 0;
    std::size_t honest = 0;
    const auto begin = Clock::now();
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        calls[i].honest = schedule[i].honest;
        calls[i].source = schedule[i].honest ? testnet::HonestCaller(honest++, v6)
                                             : testnet::SilentCaller(silent++ % testnet::SilentCallers, v6);
        std::this_thread::sleep_until(begin + schedule[i].at);
        Make(calls[i], started.server.port);
    }

    const std::vector<std::string> lines = AwaitLines(started.log, started.start_size, calls.size());
    ASSERT_EQ(lines.size(), calls.size()) << "one line for each call";

    const std::string tail = " - " + Pinned.text + " - OK." + std::string(Crlf);
    const std::string lead = "TCP: request from ";
    std::size_t honest_lines = 0;
    std::size_t unnamed = 0;
    std::size_t out_of_order = 0;
    std::size_t wrong = 0;
    std::size_t unanswered = 0;
    std::vector<Clock::duration> honest_times;
    std::vector<Clock::duration> silent_times;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& call = calls[i];
        const std::string& line = lines[i];
        unanswered += call.answered ? 0 : 1;
        (call.honest ? honest_times : silent_times).push_back(call.took);
        const std::string shown = " (" + ShownAddress(call.source) + ")";
        if (!line.starts_with(lead) || !line.ends_with(shown + tail)) {
            // Not this call's line: the address in its place tells the order was broken.
            if (++out_of_order <= 5) {
                ADD_FAILURE() << "line " << i << " is not the line of the call from " << call.source << ": " << line;
            }
            continue;
        }
        const std::string name = line.substr(lead.size(), line.size() - lead.size() - shown.size() - tail.size());
        const std::string derived = dns::DerivedName(call.source, v6 ? testnet::Honest6Domain : testnet::HonestDomain);
        if (call.honest) {
            ++honest_lines;
            unnamed += name == NotFound ? 1 : 0;
        }
        const bool right = name == NotFound || (call.honest && name == derived);
        if (!right) {
            if (++wrong <= 5) {
                ADD_FAILURE() << "line " << i << " names the call from " << call.source << " " << name;
            }
        }
    }

    const double unnamed_percent = honest_lines == 0 ? 100.0 : 100.0 * static_cast<double>(unnamed) / static_cast<double>(honest_lines);
    const double allowed_percent = silent_per_second <= 10 ? 1.0 : 5.0;
    const Clock::duration honest_p99 = P99(honest_times);
    const Clock::duration silent_p99 = P99(silent_times);
    std::printf("%s, %d silent a second and %d honest a second for %d s: %zu honest lines, %zu without their name "
                "(%.2f%%, at most %.0f%%); record p99 honest %.2f ms, silent %.2f ms; %zu of %zu lines out of "
                "order, %zu with a wrong name, %zu calls unanswered\n",
                v6 ? "IPv6" : "IPv4", silent_per_second, HonestPerSecond, seconds, honest_lines, unnamed,
                unnamed_percent, allowed_percent, Ms(honest_p99), Ms(silent_p99), out_of_order, lines.size(), wrong,
                unanswered);
    std::fflush(stdout);
    EXPECT_EQ(unanswered, 0u);
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(honest_lines, static_cast<std::size_t>(HonestPerSecond * seconds));
    EXPECT_LE(unnamed_percent, allowed_percent);
    EXPECT_LT(honest_p99, RecordWithin);
    EXPECT_LT(silent_p99, RecordWithin);
}

TEST_F(VaskoradAttack, OneSilentCallerASecondIpv4) { Attack(1, false); }
TEST_F(VaskoradAttack, TenSilentCallersASecondIpv4) { Attack(10, false); }
TEST_F(VaskoradAttack, FiftySilentCallersASecondIpv4) { Attack(50, false); }
TEST_F(VaskoradAttack, OneSilentCallerASecondIpv6) { Attack(1, true); }
TEST_F(VaskoradAttack, TenSilentCallersASecondIpv6) { Attack(10, true); }
TEST_F(VaskoradAttack, FiftySilentCallersASecondIpv6) { Attack(50, true); }

}  // namespace
