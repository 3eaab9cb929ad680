// vaskorad in the test network while many reverse zones never answer: silent callers at a
// steady rate, from 250 addresses of one silent zone, of 250 zones of their own, or each from
// a network never seen before, and honest callers 10 a second, each from an address never
// seen before whose name comes at once (or 3 s late). Honest callers must keep their names,
// every record must come at once, every line must stand in accept order, the server may
// start no thread after its start, and its memory and descriptors stay flat (the flat-memory
// case).
//
// Each case runs AttackSeconds (20 s; VASKORA_ATTACK_SECONDS=60 for the full measure). The
// flat-memory case makes FlatConnections connections (VASKORA_FLAT_CONNECTIONS to change it).
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <atomic>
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
// The server's heap settles once its caches have filled and its book holds the 5 s of lines
// that wait for the silent callers' names: the honest callers come back after
// FlatHonestCallers of each family, and at about 6,000 calls a second all that is reached by
// 60,000 calls (measured: VmRSS flat from 50,000 on).
constexpr std::size_t FlatBaselineConnections = 60000;
constexpr std::size_t FlatHonestCallers = 8000;
constexpr std::int64_t FlatLeakKiB = 384;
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
    return AwaitFileLines(path, start_size, count, LinesWithinMs);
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
    std::string seam_log;
    Server server;
    std::size_t start_size = 0;
    // Every thread the server starts after its start fails, and shows in its seam log.
    int LateThreadStarts() const { return support::ReadSeamLog(seam_log).FailCount("pthread_create"); }
};

// The server under attack. Its threads are all started at its start (counted on a server
// started alike): any thread started later, for a look-up however short-lived, is refused
// and counted, where sampling the thread count could miss it.
void Start(Started& started) {
    started.log = started.dir.File("log");
    started.seam_log = started.dir.File("seam.log");
    support::SpawnOptions options;
    options.stdout_path = started.dir.File("probe-log");
    int start_threads = 0;
    {
        Server probe = StartServer(PinnedClock(), options);
        start_threads = probe.start_failure.empty() ? support::ThreadCount(probe.child.pid) - 1 : 0;  // but main
        if (start_threads <= 0) {
            started.server.start_failure = "the probe server did not start: " + probe.start_failure;
            return;
        }
    }
    Env env = PinnedClock();
    env.emplace_back("SEAM_LOG", started.seam_log);
    env.emplace_back("SEAM_FAIL", "pthread_create:EAGAIN:" + std::to_string(start_threads + 1) + ":1000000");
    options.stdout_path = started.log;
    started.server = StartServer(env, options);
    started.start_size = StartText(std::to_string(started.server.port)).size();
}

struct AttackCase {
    const char* what;
    int silent_per_second;
    std::function<std::string(std::size_t)> silent;  // the k-th silent caller
    std::function<std::string(std::size_t)> honest;  // the k-th honest caller
    std::string_view honest_domain;
};

// Silent callers at silent_per_second and new honest callers at HonestPerSecond, merged in
// time, for AttackSeconds; then every line checked against its call.
void Attack(const AttackCase& c) {
    const int seconds = SettingOr("VASKORA_ATTACK_SECONDS", DefaultAttackSeconds);
    Started started;
    Start(started);
    ASSERT_EQ(started.server.start_failure, "");
    const pid_t pid = started.server.child.pid;
    std::this_thread::sleep_for(100ms);
    const int threads_before = support::ThreadCount(pid);
    const std::int64_t rss_before = support::ResidentKiB(pid);

    // The schedule: call k of a stream of r a second is due at k / r s.
    struct Due {
        Clock::duration at;
        bool honest;
    };
    std::vector<Due> schedule;
    for (int k = 0; k < c.silent_per_second * seconds; ++k) {
        schedule.push_back({std::chrono::duration_cast<Clock::duration>(1s) * k / c.silent_per_second, false});
    }
    for (int k = 0; k < HonestPerSecond * seconds; ++k) {
        schedule.push_back({std::chrono::duration_cast<Clock::duration>(1s) * k / HonestPerSecond, true});
    }
    std::stable_sort(schedule.begin(), schedule.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
    ASSERT_LE(static_cast<std::size_t>(HonestPerSecond * seconds), testnet::HonestCallers);

    std::vector<Call> calls(schedule.size());
    std::size_t silent = 0;
    std::size_t honest = 0;
    int threads_most = threads_before;
    auto next_sample = Clock::now();
    const auto begin = Clock::now();
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        calls[i].honest = schedule[i].honest;
        calls[i].source = schedule[i].honest ? c.honest(honest++) : c.silent(silent++);
        std::this_thread::sleep_until(begin + schedule[i].at);
        Make(calls[i], started.server.port);
        if (Clock::now() >= next_sample) {
            threads_most = std::max(threads_most, support::ThreadCount(pid));
            next_sample += 1s;
        }
    }

    const std::vector<std::string> lines = AwaitLines(started.log, started.start_size, calls.size());
    const std::int64_t rss_after = support::ResidentKiB(pid);
    threads_most = std::max(threads_most, support::ThreadCount(pid));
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
        const std::string derived = dns::DerivedName(call.source, c.honest_domain);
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
    constexpr double AllowedPercent = 1.0;
    const Clock::duration honest_p99 = P99(honest_times);
    const Clock::duration silent_p99 = P99(silent_times);
    std::printf("%s, %d silent a second and %d honest a second for %d s: %zu honest lines, %zu without their name "
                "(%.2f%%, at most %.0f%%); record p99 honest %.2f ms, silent %.2f ms; %zu of %zu lines out of "
                "order, %zu with a wrong name, %zu calls unanswered; threads %d before, at most %d during; "
                "VmRSS %lld KiB before, %lld KiB after\n",
                c.what, c.silent_per_second, HonestPerSecond, seconds, honest_lines, unnamed, unnamed_percent,
                AllowedPercent, Ms(honest_p99), Ms(silent_p99), out_of_order, lines.size(), wrong, unanswered,
                threads_before, threads_most, static_cast<long long>(rss_before), static_cast<long long>(rss_after));
    std::fflush(stdout);
    EXPECT_EQ(unanswered, 0u);
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(honest_lines, static_cast<std::size_t>(HonestPerSecond * seconds));
    EXPECT_LE(unnamed_percent, AllowedPercent);
    EXPECT_LT(honest_p99, RecordWithin);
    if (!silent_times.empty()) {
        EXPECT_LT(silent_p99, RecordWithin);
    }
    EXPECT_EQ(threads_most, threads_before) << "threads started for the look-ups";
    EXPECT_EQ(started.LateThreadStarts(), 0) << "threads started after the start";
}

std::function<std::string(std::size_t)> OneZone(bool v6) {
    return [v6](std::size_t k) { return testnet::SilentCaller(k % testnet::SilentCallers, v6); };
}
std::function<std::string(std::size_t)> ZonesOfTheirOwn(bool v6) {
    return [v6](std::size_t k) { return testnet::SilentZoneCaller(k % testnet::SilentCallers, v6); };
}
std::function<std::string(std::size_t)> Honest(bool v6) {
    return [v6](std::size_t k) { return testnet::HonestCaller(k, v6); };
}

TEST_F(VaskoradAttack, OneSilentCallerASecondIpv4) {
    Attack({"IPv4, one zone", 1, OneZone(false), Honest(false), testnet::HonestDomain});
}
TEST_F(VaskoradAttack, TenSilentCallersASecondIpv4) {
    Attack({"IPv4, one zone", 10, OneZone(false), Honest(false), testnet::HonestDomain});
}
TEST_F(VaskoradAttack, FiftySilentCallersASecondIpv4) {
    Attack({"IPv4, one zone", 50, OneZone(false), Honest(false), testnet::HonestDomain});
}
TEST_F(VaskoradAttack, OneSilentCallerASecondIpv6) {
    Attack({"IPv6, one zone", 1, OneZone(true), Honest(true), testnet::Honest6Domain});
}
TEST_F(VaskoradAttack, TenSilentCallersASecondIpv6) {
    Attack({"IPv6, one zone", 10, OneZone(true), Honest(true), testnet::Honest6Domain});
}
TEST_F(VaskoradAttack, FiftySilentCallersASecondIpv6) {
    Attack({"IPv6, one zone", 50, OneZone(true), Honest(true), testnet::Honest6Domain});
}
// 250 silent callers, each in a reverse zone of its own.
TEST_F(VaskoradAttack, TenSilentZonesASecondIpv4) {
    Attack({"IPv4, a /24 each", 10, ZonesOfTheirOwn(false), Honest(false), testnet::HonestDomain});
}
TEST_F(VaskoradAttack, FiftySilentZonesASecondIpv6) {
    Attack({"IPv6, a /48 each", 50, ZonesOfTheirOwn(true), Honest(true), testnet::Honest6Domain});
}
// Every silent caller from a /24 never seen before (1,000 of them in the full 100 s measure).
TEST_F(VaskoradAttack, TenNeverRepeatedNetworksASecond) {
    Attack({"IPv4, a new /24 each", 10, [](std::size_t k) { return testnet::SilentNetworkCaller(k); },
            Honest(false), testnet::HonestDomain});
}
// No silent callers, but the honest zone answers in 3 s, inside a line's 5 s wait.
TEST_F(VaskoradAttack, AnHonestZoneAnsweringIn3Seconds) {
    Attack({"IPv4, names in 3 s", 0, {}, [](std::size_t k) { return testnet::SlowHonestCaller(k); },
            testnet::SlowHonestDomain});
}

// Every thread of the process on cpu, and this process on the others; false when the
// system does not let it.
bool PinServer(pid_t pid, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        if (::sched_setaffinity(std::stoi(task.path().filename().string()), sizeof one, &one) != 0) {
            return false;
        }
    }
    cpu_set_t rest;
    if (error || ::sched_getaffinity(0, sizeof rest, &rest) != 0) {
        return false;
    }
    CPU_CLR(cpu, &rest);
    return CPU_COUNT(&rest) == 0 || ::sched_setaffinity(0, sizeof rest, &rest) == 0;
}

// The name a line gives its caller and the caller's address as the line shows it, or false
// for a line that is no request line.
bool NameAndAddressOf(const std::string& line, std::string& name, std::string& address) {
    const std::string lead = "TCP: request from ";
    const std::size_t open = line.rfind(" (", line.find(") - "));
    const std::size_t close = line.find(") - ");
    if (!line.starts_with(lead) || open == std::string::npos || close == std::string::npos || open < lead.size()) {
        return false;
    }
    name = line.substr(lead.size(), open - lead.size());
    address = line.substr(open + 2, close - open - 2);
    return true;
}

// 10.077.001.002 as 10.77.1.2.
std::string Dotted(const std::string& shown) {
    std::string dotted;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t end = std::min(shown.find('.', at), shown.size());
        dotted += std::to_string(std::stoi(shown.substr(at, end - at))) + (part < 3 ? "." : "");
        at = end + 1;
    }
    return dotted;
}

// 10,000 callers whose names come at once, 100,000 requests twice, with the server on one
// CPU: hardly a line without its name in either pass, the second pass about as fast as one
// caller who comes again and again, and no thread more than at the start.
TEST_F(VaskoradAttack, TenThousandCallersKeepTheirNames) {
    constexpr std::size_t Callers = 10000;
    constexpr int Threads = 4;
    const auto requests = static_cast<std::size_t>(SettingOr("VASKORA_MANY_REQUESTS", 100000));
    Started started;
    Start(started);
    ASSERT_EQ(started.server.start_failure, "");
    const pid_t pid = started.server.child.pid;
    const std::vector<int> cpus = support::UsableCpus();
    const int cpu = cpus.size() > 1 ? cpus.back() : -1;
    if (cpu < 1 || !PinServer(pid, cpu)) {
        GTEST_SKIP() << "the server cannot have a CPU of its own here";
    }
    const int threads_before = support::ThreadCount(pid);
    int threads_most = threads_before;

    // A pass of `count` requests from Threads callers at once; source(j) is the j-th caller.
    const auto pass = [&](std::size_t count, const std::function<std::string(std::size_t)>& source) {
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> unanswered{0};
        std::vector<std::thread> threads;
        const auto begin = Clock::now();
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&] {
                for (std::size_t j = next.fetch_add(1); j < count; j = next.fetch_add(1)) {
                    Call call;
                    call.source = source(j);
                    Make(call, started.server.port);
                    unanswered += call.answered ? 0 : 1;
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        threads_most = std::max(threads_most, support::ThreadCount(pid));
        EXPECT_EQ(unanswered.load(), 0u);
        return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - begin).count();
    };
    // The second pass in rounds, each after a round of one caller, so that a load beside the
    // test weighs on both alike: the ratio is the median of the rounds'.
    constexpr std::size_t Rounds = 5;
    const std::size_t round_count = requests / Rounds;
    const std::size_t one_count = round_count / 4;
    const auto one = [](std::size_t) { return testnet::HonestCaller(Callers, false); };
    const auto many = [](std::size_t j) { return testnet::HonestCaller(j % Callers, false); };
    const double first_rate = pass(requests, many);
    std::vector<double> ratios;
    double one_rate = 0;
    double second_rate = 0;
    for (std::size_t round = 0; round < Rounds; ++round) {
        const double one_round = pass(one_count, one);
        const double many_round =
            pass(round_count, [&](std::size_t j) { return many(round * round_count + j); });
        ratios.push_back(many_round / one_round);
        one_rate += one_round / Rounds;
        second_rate += many_round / Rounds;
    }
    std::sort(ratios.begin(), ratios.end());
    const double second_ratio = ratios[Rounds / 2];

    const std::size_t total = Rounds * (one_count + round_count) + requests;
    const std::vector<std::string> lines = AwaitLines(started.log, started.start_size, total);
    ASSERT_EQ(lines.size(), total);
    // The lines of the first pass, of the one caller, and of the second pass.
    std::size_t unnamed[3] = {0, 0, 0};
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t in_round = (i - requests) % (one_count + round_count);
        const int which = i < requests ? 0 : in_round < one_count ? 1 : 2;
        std::string name;
        std::string address;
        if (!NameAndAddressOf(lines[i], name, address)) {
            ++wrong;
            continue;
        }
        if (name == NotFound) {
            ++unnamed[which];
        } else if (name != dns::DerivedName(Dotted(address), testnet::HonestDomain) && ++wrong <= 3) {
            ADD_FAILURE() << "line " << i << " names its caller wrong: " << lines[i];
        }
    }
    const double first_percent = 100.0 * static_cast<double>(unnamed[0]) / static_cast<double>(requests);
    const double second_percent = 100.0 * static_cast<double>(unnamed[2]) / static_cast<double>(requests);
    std::printf("server on CPU %d: one caller %.0f requests a second; %zu callers, %zu requests a pass: first pass "
                "%.0f a second (%.3f of one caller's), %zu without their name (%.2f%%); second pass %.0f a second "
                "(%.3f of one caller's in the median round, %.3f to %.3f), %zu without (%.2f%%); threads %d before, "
                "at most %d\n",
                cpu, one_rate, Callers, requests, first_rate, first_rate / one_rate, unnamed[0], first_percent,
                second_rate, second_ratio, ratios.front(), ratios.back(), unnamed[2], second_percent, threads_before,
                threads_most);
    std::fflush(stdout);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(unnamed[1], 0u) << "the one caller lost its name";
    EXPECT_LE(first_percent, 1.0);
    EXPECT_LE(second_percent, 1.0);
    EXPECT_GE(second_ratio, 0.9);
    EXPECT_LE(threads_most, threads_before);
    EXPECT_EQ(started.LateThreadStarts(), 0) << "threads started after the start";
}

// What the server holds at one moment. A resolver's socket lives only while its look-up
// runs, so sockets that are not TCP are counted apart from every other descriptor; every
// TCP socket the server holds (listening, accepted, or one left open) is in the TCP tables.
struct Held {
    std::int64_t rss_kib = -1;
    int descriptors = -1;  // files and TCP sockets
    int other_sockets = -1;
    int threads = -1;
};

std::set<std::string> TcpInodes(pid_t pid) {
    std::set<std::string> inodes;
    for (const char* table : {"tcp", "tcp6"}) {
        const std::string text = support::ReadFile("/proc/" + std::to_string(pid) + "/net/" + table);
        std::size_t at = text.find('\n');  // the heading
        while (at != std::string::npos && at + 1 < text.size()) {
            const std::size_t end = std::min(text.find('\n', at + 1), text.size());
            std::vector<std::string> fields;
            std::string field;
            for (std::size_t i = at + 1; i < end; ++i) {
                if (text[i] == ' ') {
                    if (!field.empty()) {
                        fields.push_back(std::move(field));
                        field.clear();
                    }
                } else {
                    field += text[i];
                }
            }
            if (!field.empty()) {
                fields.push_back(std::move(field));
            }
            if (fields.size() > 9) {
                inodes.insert(fields[9]);
            }
            at = end == text.size() ? std::string::npos : end;
        }
    }
    return inodes;
}

Held Sample(pid_t pid) {
    Held held;
    held.rss_kib = support::ResidentKiB(pid);
    held.threads = support::ThreadCount(pid);
    const std::set<std::string> tcp = TcpInodes(pid);
    std::error_code error;
    held.descriptors = 0;
    held.other_sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        const bool other = target.starts_with("socket:[") && !tcp.contains(target.substr(8, target.size() - 9));
        ++(other ? held.other_sockets : held.descriptors);
    }
    if (error) {
        held.descriptors = -1;
    }
    return held;
}

// Calls as fast as one thread makes them (about 6,000 a second), from silent and honest
// addresses of both families in turn; what the server holds after the first
// FlatBaselineConnections (its caches full by then) must not grow to the end.
TEST_F(VaskoradAttack, MemoryAndDescriptorsStayFlat) {
    const auto count = static_cast<std::size_t>(
        SettingOr("VASKORA_FLAT_CONNECTIONS", static_cast<int>(DefaultFlatConnections)));
    ASSERT_GT(count, FlatBaselineConnections);
    Started started;
    Start(started);
    ASSERT_EQ(started.server.start_failure, "");
    const pid_t pid = started.server.child.pid;

    const auto give_up = Clock::now() + 180s;
    std::size_t made = 0;
    std::size_t unanswered = 0;
    Held baseline;
    std::string rss_series;  // every 10,000 calls, for the output
    const auto begin = Clock::now();
    for (; made < count && Clock::now() < give_up; ++made) {
        if (made == FlatBaselineConnections) {
            std::this_thread::sleep_for(300ms);
            baseline = Sample(pid);
        }
        if (made % 10000 == 0) {
            rss_series += std::to_string(support::ResidentKiB(pid)) + ' ';
        }
        const bool v6 = made % 4 >= 2;
        Call call;
        call.source = made % 2 == 0 ? testnet::SilentCaller(made / 4 % testnet::SilentCallers, v6)
                                    : testnet::HonestCaller(made / 4 % FlatHonestCallers, v6);
        Make(call, started.server.port);
        unanswered += call.answered ? 0 : 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::this_thread::sleep_for(300ms);
    const Held end = Sample(pid);
    const std::vector<std::string> lines = AwaitLines(started.log, started.start_size, made);
    std::printf("%zu calls in %.1f s (%zu unanswered), %zu lines; after %zu and at the end: VmRSS %lld and %lld KiB, "
                "descriptors %d and %d (other sockets %d and %d), threads %d and %d\n",
                made, seconds, unanswered, lines.size(), FlatBaselineConnections,
                static_cast<long long>(baseline.rss_kib), static_cast<long long>(end.rss_kib), baseline.descriptors,
                end.descriptors, baseline.other_sockets, end.other_sockets, baseline.threads, end.threads);
    std::printf("VmRSS every 10,000 calls, KiB: %s\n", rss_series.c_str());
    std::fflush(stdout);
    EXPECT_EQ(made, count) << "not made within 180 s";
    EXPECT_EQ(unanswered, 0u);
    EXPECT_EQ(lines.size(), made);
    ASSERT_GT(baseline.rss_kib, 0);
    ASSERT_GE(baseline.descriptors, 0);
    EXPECT_EQ(end.descriptors, baseline.descriptors);
    // No thread is started for the look-ups, and the resolver's sockets are a handful.
    EXPECT_LE(end.threads, baseline.threads);
    EXPECT_EQ(started.LateThreadStarts(), 0) << "threads started after the start";
    EXPECT_LE(end.other_sockets, 4);
    // Over the last 40,000 calls, FlatLeakKiB lets through no leak of one heap chunk (48
    // bytes with its header) on even a quarter of the calls (one kind of caller of one family).
#if defined(__SANITIZE_ADDRESS__)
    std::printf("VmRSS not compared: AddressSanitizer keeps freed memory in quarantine\n");
#else
    EXPECT_LE(end.rss_kib - baseline.rss_kib, FlatLeakKiB);
#endif
}

}  // namespace
