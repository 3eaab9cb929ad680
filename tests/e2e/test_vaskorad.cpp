// End-to-end tests of the vaskorad binary: start-up texts and failures, the record and the
// log line of a request, injected call failures, and load, signals and descriptors.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/e2e/vaskorad_fixture.h"

namespace {

using namespace vaskorad_e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Width12(long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%12ld", value);
    return text;
}


char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

bool WaitState(pid_t pid, char state, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (ProcessState(pid) != state) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ---- Start-up ----------------------------------------------------------------------------

TEST(VaskoradStart, WritesBannerStartLineAndRulesExactly) {
    Server server = StartServer();
    ASSERT_EQ(server.start_failure, "");
    // Nothing follows the last rule until a client comes.
    support::ReadAvailable(server.child, 200);
    EXPECT_EQ(server.child.output, StartText(std::to_string(server.port)));
    EXPECT_TRUE(support::IsRunning(server.child));
}

TEST(VaskoradStart, ValueAbove65535IsShownWhileItsLow16BitsAreServed) {
    // A free port p given as p + 65536: the same low 16 bits.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint16_t port = support::FreeLoopbackPort();
        ASSERT_NE(port, 0);
        const std::string value = std::to_string(port + 65536);
        support::SpawnOptions options;
        options.stdout_pipe = true;
        support::ChildProcess child = support::Spawn({support::VaskoradPath()}, {{"Vaskora2", value}}, options);
        ASSERT_TRUE(child.ok()) << child.error;
        const std::string expected = StartText(value);
        support::ReadUntil(child, [&](std::string_view out) { return out.size() >= expected.size(); },
                           StartTimeoutMs);
        if (child.output.find("bind   rc:") != std::string::npos) {
            continue;  // taken in the meantime by someone else
        }
        ASSERT_EQ(child.output, expected);
        const Answer answer = Request(port);
        ASSERT_TRUE(answer.connected) << std::strerror(answer.connect_error);
        EXPECT_EQ(answer.received.bytes.size(), 11u);
        EXPECT_TRUE(answer.received.eof);
        return;
    }
    FAIL() << "no free port could be held";
}

TEST(VaskoradStart, RejectedPortValueWritesOneLineAndExits99) {
    // 65536, $10000 and 131072 would mean TCP port 0, a port the system picks at random.
    for (const std::string value : {"abc", "   ", "0", "-80", "4711 ", "65536", "$10000", "131072"}) {
        SCOPED_TRACE("Vaskora2=[" + value + "]");
        support::SpawnOptions options;
        options.stdout_pipe = true;
        support::ChildProcess child = support::Spawn({support::VaskoradPath()}, {{"Vaskora2", value}}, options);
        ASSERT_TRUE(child.ok()) << child.error;
        EXPECT_TRUE(support::ReadToEnd(child, StartTimeoutMs));
        EXPECT_EQ(support::WaitExit(child, StartTimeoutMs), support::ExitStatus::Code(99));
        EXPECT_EQ(child.output, "vaskorad error - not a value " + value + "\r\n");
    }
}

// A listener of this test process on a port the kernel chose.
support::UniqueFd Listener(const char* address, bool reuse, std::uint16_t& port) {
    support::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (reuse) {
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in where{};
    where.sin_family = AF_INET;
    inet_pton(AF_INET, address, &where.sin_addr);
    socklen_t length = sizeof where;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(fd.get(), 4) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&where), &length) != 0) {
        return {};
    }
    port = ntohs(where.sin_port);
    return fd;
}

TEST(VaskoradStart, PortAnotherProcessListensOnGivesBindFailureAndExit99) {
    struct Case {
        const char* address;
        bool reuse;
    };
    for (const Case c : {Case{"0.0.0.0", false}, Case{"0.0.0.0", true}, Case{"127.0.0.1", false},
                         Case{"127.0.0.1", true}}) {
        SCOPED_TRACE(std::string("other listener on ") + c.address + (c.reuse ? " with" : " without") +
                     " address reuse");
        std::uint16_t port = 0;
        const support::UniqueFd other = Listener(c.address, c.reuse, port);
        ASSERT_TRUE(other.valid()) << std::strerror(errno);

        support::SpawnOptions options;
        options.stdout_pipe = true;
        support::ChildProcess child =
            support::Spawn({support::VaskoradPath()}, {{"Vaskora2", std::to_string(port)}}, options);
        ASSERT_TRUE(child.ok()) << child.error;
        EXPECT_TRUE(support::ReadToEnd(child, StartTimeoutMs));
        EXPECT_EQ(support::WaitExit(child, StartTimeoutMs), support::ExitStatus::Code(99));

        // The descriptor is the process's own business; its column is not.
        const std::string label = "TCP socket rc: ";
        const std::size_t at = child.output.find(label);
        ASSERT_NE(at, std::string::npos) << child.output;
        const long fd = std::strtol(child.output.substr(at + label.size(), 12).c_str(), nullptr, 10);
        EXPECT_GE(fd, 3);
        EXPECT_EQ(child.output, BannerText() + label + Width12(fd) + "\r\n" +
                                    "    bind   rc:           -1  errno: 98\r\n" + "\r\n" + "program aborted\r\n");
    }
}

// /proc/net/tcp or tcp6 has a TIME-WAIT (state 06) entry with this local port. An IPv4
// caller of the server's IPv6 socket leaves its entry in tcp6, as an IPv4-mapped address.
bool HasTimeWait(std::uint16_t port) {
    char local[16];
    std::snprintf(local, sizeof local, ":%04X ", port);
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream table(path);
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local_address, remote_address, state;
            fields >> slot >> local_address >> remote_address >> state;
            if ((local_address + " ").find(local) != std::string::npos && state == "06") {
                return true;
            }
        }
    }
    return false;
}

TEST(VaskoradStart, RestartWhileLastConnectionsAreInTimeWaitStillBinds) {
    Server first = StartServer();
    ASSERT_EQ(first.start_failure, "");
    const Answer answer = Request(first.port);
    ASSERT_TRUE(answer.connected) << std::strerror(answer.connect_error);
    ASSERT_EQ(answer.received.bytes.size(), 11u);
    ASSERT_TRUE(answer.received.eof);
    // The server closed first, so its side waits once the caller's end of the stream has
    // reached it, which the system may do a moment after the caller's close returned.
    bool time_wait = HasTimeWait(first.port);
    for (int tries = 0; tries < 100 && !time_wait; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        time_wait = HasTimeWait(first.port);
    }
    if (!time_wait) {
        // Its side waits, unless the system's table of
        // TIME-WAIT entries is full (net.ipv4.tcp_max_tw_buckets, after heavy load).
        GTEST_SKIP() << "the system kept no TIME-WAIT entry for the port (its table, "
                        "net.ipv4.tcp_max_tw_buckets, is full after heavy load); nothing to mend, "
                        "the test runs again once the load is over";
    }
    ASSERT_TRUE(support::SendSignal(first.child, SIGKILL));
    ASSERT_TRUE(support::WaitExit(first.child, StartTimeoutMs).has_value());

    support::SpawnOptions options;
    options.stdout_pipe = true;
    support::ChildProcess second =
        support::Spawn({support::VaskoradPath()}, {{"Vaskora2", std::to_string(first.port)}}, options);
    ASSERT_TRUE(second.ok()) << second.error;
    const std::string expected = StartText(std::to_string(first.port));
    support::ReadUntil(second, [&](std::string_view out) { return out.size() >= expected.size(); },
                       StartTimeoutMs);
    EXPECT_EQ(second.output, expected);
    EXPECT_EQ(Request(first.port).received.bytes.size(), 11u);
}

struct StartFault {
    const char* fail;   // SEAM_FAIL
    const char* call;   // the call the seam log must name
    std::string lines;  // after the banner; "<fd>" stands for the listening socket in width 12
};

TEST(VaskoradStart, FailedStartStepWritesItsLinesAndExits99) {
    const StartFault cases[] = {
        {"socket:EMFILE", "socket", "TCP socket rc:           -1  errno: 24\r\n\r\nprogram aborted\r\n"},
        {"bind:EACCES", "bind", "TCP socket rc: <fd>\r\n    bind   rc:           -1  errno: 13\r\n\r\nprogram aborted\r\n"},
        {"listen:95", "listen",
         "TCP socket rc: <fd>\r\n    listen rc:           -1  errno: 95\r\n\r\nprogram aborted\r\n"},
        {"pthread_create:EAGAIN", "pthread_create", "\r\ncan't start TCP-thread - program aborted\r\n"},
        // Each thread of the start in its turn: the stop's deadline and its watcher, the log,
        // the service. A start that cannot watch its stop signals is no start either.
        {"pthread_create:EAGAIN:1:1", "pthread_create", "\r\ncan't start TCP-thread - program aborted\r\n"},
        {"pthread_create:EAGAIN:2:1", "pthread_create", "\r\ncan't start TCP-thread - program aborted\r\n"},
        {"pthread_create:EAGAIN:3:1", "pthread_create", "\r\ncan't start TCP-thread - program aborted\r\n"},
        {"pthread_create:EAGAIN:4:1", "pthread_create", "\r\ncan't start TCP-thread - program aborted\r\n"},
    };
    for (const StartFault& c : cases) {
        SCOPED_TRACE(c.fail);
        support::TempDir dir;
        support::SpawnOptions options;
        options.stdout_pipe = true;
        const std::uint16_t port = support::FreeLoopbackPort();
        support::ChildProcess child = support::Spawn(
            {support::VaskoradPath()},
            {{"Vaskora2", std::to_string(port)}, {"SEAM_FAIL", c.fail}, {"SEAM_LOG", dir.File("seam.log")}},
            options);
        ASSERT_TRUE(child.ok()) << child.error;
        EXPECT_TRUE(support::ReadToEnd(child, StartTimeoutMs));
        EXPECT_EQ(support::WaitExit(child, StartTimeoutMs), support::ExitStatus::Code(99));
        EXPECT_GE(support::ReadSeamLog(dir.File("seam.log")).FailCount(c.call), 1);

        std::string expected = BannerText() + c.lines;
        if (const std::size_t at = expected.find("<fd>"); at != std::string::npos) {
            const std::size_t label = child.output.find("TCP socket rc: ");
            ASSERT_NE(label, std::string::npos) << child.output;
            const long fd = std::strtol(child.output.substr(label + 15, 12).c_str(), nullptr, 10);
            EXPECT_GE(fd, 3);
            expected.replace(at, 4, Width12(fd));
        }
        EXPECT_EQ(child.output, expected);
    }
}

// A service thread for each CPU the server may use, 8 at most, all serving the one port: a
// server on n CPUs has the threads of a one-CPU server and n - 1 more.
TEST(VaskoradStart, AServiceThreadForEachCpuItMayUseUpToEight) {
    const std::vector<int> usable = support::UsableCpus();
    if (usable.size() < 2) {
        GTEST_SKIP() << "one CPU only: a single service thread";
    }
    int one_cpu_threads = -1;
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{4}, usable.size()}) {
        if (n > usable.size()) {
            continue;
        }
        SCOPED_TRACE(std::to_string(n) + " CPUs");
        support::SpawnOptions options;
        options.cpus = FirstCpus(n);
        Server server = StartServer(PinnedClock(), options);
        ASSERT_EQ(server.start_failure, "");
        // Every thread is there before the start line.
        const int threads = support::ThreadCount(server.child.pid);
        if (n == 1) {
            one_cpu_threads = threads;
        } else {
            EXPECT_EQ(threads, one_cpu_threads + static_cast<int>(ServiceThreadsOn(n)) - 1);
        }
        const std::size_t start = server.child.output.size();
        const std::size_t requests = 2 * ServiceThreadsOn(n);
        for (std::size_t i = 0; i < requests; ++i) {
            ExpectAnswered(Request(server.port), Pinned.record);
        }
        EXPECT_TRUE(ReadLines(server.child, start, requests, RequestTimeoutMs));
        EXPECT_EQ(LinesAfter(server.child.output, start), std::vector<std::string>(requests, LoopbackOkLine()));
    }
}

// On two CPUs the second service thread cannot be started: the port is open, but the start
// ends as when the first cannot, before the start line.
TEST(VaskoradStart, AFurtherServiceThreadThatCannotStartEndsTheStartWith99) {
    const std::vector<int> cpus = FirstCpus(2);
    if (cpus.empty()) {
        GTEST_SKIP() << "one CPU only: a single service thread";
    }
    support::TempDir dir;
    support::SpawnOptions options;
    options.stdout_pipe = true;
    options.cpus = cpus;
    // The stop's deadline and its watcher, the log, the first service thread, the second.
    support::ChildProcess child = support::Spawn(
        {support::VaskoradPath()},
        {{"Vaskora2", std::to_string(support::FreeLoopbackPort())},
         {"SEAM_FAIL", "pthread_create:EAGAIN:5:1"},
         {"SEAM_LOG", dir.File("seam.log")}},
        options);
    ASSERT_TRUE(child.ok()) << child.error;
    EXPECT_TRUE(support::ReadToEnd(child, StartTimeoutMs));
    EXPECT_EQ(support::WaitExit(child, StartTimeoutMs), support::ExitStatus::Code(99));
    EXPECT_EQ(support::ReadSeamLog(dir.File("seam.log")).FailCount("pthread_create"), 1);
    EXPECT_EQ(child.output, BannerText() + "\r\ncan't start TCP-thread - program aborted\r\n");
}

// ---- One request -------------------------------------------------------------------------

struct PinCase {
    const char* now;   // SEAM_NOW
    const char* zone;  // TZ
    std::int64_t seconds;
    std::int64_t nanoseconds;
    std::int64_t east_seconds;
};

TEST(VaskoradRequest, ClientGetsTheClockRecordAndTheLogLineNamesIt) {
    // The worked example of the record, byte for byte, checks this test's own arithmetic.
    ASSERT_EQ(Hex(Pinned.record), "09 05 07 2A 0D 0A CC 07 C4 FF 00");
    ASSERT_EQ(Pinned.text, "Sun Oct 13  9:05:07 1996");

    const PinCase cases[] = {
        {"845193907.420000000", "CET-1", 845193907, 420000000, 3600},
        {"1709251199.999999999", "UTC0", 1709251199, 999999999, 0},       // leap day, last hundredth
        {"946702799.005000000", "EST5", 946702799, 5000000, -18000},      // behind UTC, into the old year
        {"2147483648.100000000", "<+0530>-5:30", 2147483648, 100000000, 19800},  // past 2^31 seconds
        {"852451389", "UTC0", 852451389, 0, 0},                           // single-digit day and hour
        {"4107542399.500000000", "<-12>12", 4107542399, 500000000, -43200},  // a century year, not leap
    };
    for (const PinCase& c : cases) {
        SCOPED_TRACE(std::string(c.now) + " TZ=" + c.zone);
        const Expected expected = ExpectedFor(c.seconds, c.nanoseconds, c.east_seconds);
        Server server = StartServer({{"SEAM_NOW", c.now}, {"TZ", c.zone}});
        ASSERT_EQ(server.start_failure, "");
        const std::size_t start = server.child.output.size();

        ExpectAnswered(Request(server.port), expected.record);
        const std::string line = OkLine(LoopbackHost(), expected.text);
        EXPECT_TRUE(support::ReadUntil(server.child, line, RequestTimeoutMs));
        support::ReadAvailable(server.child, 50);
        EXPECT_EQ(server.child.output.substr(start), line);
    }
}

TEST(VaskoradRequest, FailedClockReadIsLoggedAndTheNextRequestIsServed) {
    // Which clock read serves the first request depends on what else the process reads at
    // start; fail the n-th read for growing n until it is the first request's.
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE("failing clock read " + std::to_string(n));
        Env env = PinnedClock();
        env.emplace_back("SEAM_FAIL", "clock_gettime:EINVAL:" + std::to_string(n) + ":1");
        Server server = StartServer(env);
        ASSERT_EQ(server.start_failure, "");
        const std::size_t start = server.child.output.size();

        const Answer first = Request(server.port);
        ASSERT_TRUE(first.connected);
        ASSERT_TRUE(ReadLines(server.child, start, 1, RequestTimeoutMs));
        const std::string failed = "TCP: request from " + LoopbackHost() + " DosGetDateTime failed\r\n";
        if (server.child.output.substr(start) != failed) {
            // The failure fell on a read before the service began: this one went through.
            ASSERT_EQ(server.child.output.substr(start), LoopbackOkLine());
            continue;
        }
        EXPECT_EQ(first.received.bytes, "") << "nothing is sent without a clock reading";
        EXPECT_TRUE(first.received.eof);

        ExpectAnswered(Request(server.port), Pinned.record);
        EXPECT_TRUE(ReadLines(server.child, start, 2, RequestTimeoutMs));
        EXPECT_EQ(server.child.output.substr(start), failed + LoopbackOkLine());
        return;
    }
    FAIL() << "no clock read failure reached a request";
}

struct ConnectionFault {
    const char* fail;        // SEAM_FAIL, on the first request only
    bool record_arrives;     // the client still gets the record
    std::string lines;       // what the first request writes; <host> stands for the host text
};

TEST(VaskoradRequest, FailedSendOrShutdownIsLoggedAndServiceGoesOn) {
    const ConnectionFault cases[] = {
        {"send:ECONNRESET:1:1", false, "TCP: request from <host> - socket send rc: -1\r\n"},
        {"shutdown:ENOTCONN:1:1", true,
         "TCP: request from <host> - " + Pinned.text + " - OK.\r\nSocket shutdown failed - rc: -1\r\n"},
    };
    for (const ConnectionFault& c : cases) {
        SCOPED_TRACE(c.fail);
        Env env = PinnedClock();
        env.emplace_back("SEAM_FAIL", c.fail);
        Server server = StartServer(env);
        ASSERT_EQ(server.start_failure, "");
        const std::size_t start = server.child.output.size();

        const Answer first = Request(server.port);
        ASSERT_TRUE(first.connected);
        EXPECT_EQ(Hex(first.received.bytes), c.record_arrives ? Hex(Pinned.record) : "");
        EXPECT_TRUE(first.received.eof);

        // Two more, to see the service is not just alive but whole.
        ExpectAnswered(Request(server.port), Pinned.record);
        ExpectAnswered(Request(server.port), Pinned.record);
        std::string expected = c.lines + LoopbackOkLine() + LoopbackOkLine();
        expected.replace(expected.find("<host>"), 6, LoopbackHost());
        EXPECT_TRUE(support::ReadUntil(server.child, LoopbackOkLine() + LoopbackOkLine(), RequestTimeoutMs));
        support::ReadAvailable(server.child, 50);
        EXPECT_EQ(server.child.output.substr(start), expected);
        EXPECT_TRUE(support::IsRunning(server.child));
    }
}

// The threads of a process, once they number expected (threads end a moment after their
// work), or the last count after timeout_ms.
int ThreadCountReaching(pid_t pid, int expected, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int count = support::ThreadCount(pid);
    while (count != expected && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        count = support::ThreadCount(pid);
    }
    return count;
}

// A server on `cpus` whose accepts fail as `fail` says, its output on a pipe. The failing
// accept may come at once, so the start text is read with the rest.
support::ChildProcess SpawnWithFailingAccept(const char* fail, std::uint16_t port, const std::vector<int>& cpus) {
    Env env = PinnedClock();
    env.emplace_back("SEAM_FAIL", fail);
    env.emplace_back("Vaskora2", std::to_string(port));
    support::SpawnOptions options;
    options.stdout_pipe = true;
    options.cpus = cpus;
    return support::Spawn({support::VaskoradPath()}, env, options);
}

// After its failed accept the service has written exactly `expected` (closing with the
// close line), the process lives on, and the port refuses callers. With threads_left, the
// output is read once the process is down to that many threads, its service threads gone,
// and a line one of them posted last is out (within 50 ms); else 300 ms after the close line.
void ExpectServiceEndedWith(support::ChildProcess& child, std::uint16_t port, const std::string& expected,
                            std::optional<int> threads_left = std::nullopt) {
    EXPECT_TRUE(support::ReadUntil(child, "errno: 9\r\n", StartTimeoutMs));
    if (threads_left) {
        EXPECT_EQ(ThreadCountReaching(child.pid, *threads_left, 2000), *threads_left) << "service threads left over";
    }
    std::this_thread::sleep_for(threads_left ? 50ms : 300ms);
    support::ReadAvailable(child, 0);
    EXPECT_EQ(child.output, expected);
    EXPECT_TRUE(support::IsRunning(child)) << "the process must outlive its service";
    const support::UniqueFd late = support::ConnectLoopback(port, RequestTimeoutMs);
    const int late_error = errno;
    EXPECT_FALSE(late.valid()) << "the listening socket is closed";
    EXPECT_EQ(late_error, ECONNREFUSED) << std::strerror(late_error);
}

// The failed accept, one service thread: the line names whatever the client record holds.
TEST(VaskoradRequest, FailedAcceptEndsTheServiceButNotTheProcess) {
    struct Case {
        const char* fail;
        int answered_before;     // requests served before the failing accept
        const char* last_address;  // what the client record still holds then
    };
    const std::vector<int> one_cpu = FirstCpus(1);
    ASSERT_FALSE(one_cpu.empty());
    for (const Case c : {Case{"accept:EBADF:1:1", 0, "000.000.000.000"},
                         Case{"accept:EINVAL:2:1", 1, "127.000.000.001"}}) {
        SCOPED_TRACE(c.fail);
        const std::uint16_t port = support::FreeLoopbackPort();
        support::ChildProcess child = SpawnWithFailingAccept(c.fail, port, one_cpu);
        ASSERT_TRUE(child.ok()) << child.error;

        std::string expected = StartText(std::to_string(port));
        for (int i = 0; i < c.answered_before; ++i) {
            ASSERT_TRUE(support::ReadUntil(child, expected, StartTimeoutMs)) << child.output;
            ExpectAnswered(Request(port), Pinned.record);
            expected += LoopbackOkLine();
        }
        expected += "TCP: request from unknown host (" + std::string(c.last_address) +
                    ") - socket send rc: -1\r\n"
                    "Socket shutdown failed - rc: -1\r\n"
                    "TCP  close rc:            0  errno: 9\r\n";
        ExpectServiceEndedWith(child, port, expected);
        EXPECT_TRUE(support::IsRunning(child));
    }
}

// On several CPUs, one accept that fails for the listening socket ends every service thread:
// the failed accept's line and one close line, whichever thread met it; the socket is closed
// only once no thread is left to accept on it, and the process is left with the threads a
// one-CPU server runs beside its service thread.
TEST(VaskoradRequest, AFailedAcceptOnSeveralCpusEndsEveryServiceThreadWithOneCloseLine) {
    const std::vector<int> cpus = SeveralCpus();
    if (cpus.empty()) {
        GTEST_SKIP() << "one CPU only: a single service thread";
    }
    // What a one-CPU server runs beside its one service thread.
    int others = -1;
    {
        support::SpawnOptions options;
        options.cpus = FirstCpus(1);
        Server healthy = StartServer(PinnedClock(), options);
        ASSERT_EQ(healthy.start_failure, "");
        others = support::ThreadCount(healthy.child.pid) - 1;
        ASSERT_GT(others, 0);
    }
    for (const std::size_t n : {std::size_t{1}, cpus.size()}) {
        SCOPED_TRACE(std::to_string(n) + " CPUs");
        const std::uint16_t port = support::FreeLoopbackPort();
        support::ChildProcess child = SpawnWithFailingAccept(
            "accept:EBADF:1:1", port, std::vector<int>(cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(n)));
        ASSERT_TRUE(child.ok()) << child.error;

        const std::string expected = StartText(std::to_string(port)) +
                                     "TCP: request from unknown host (000.000.000.000) - socket send rc: -1\r\n"
                                     "Socket shutdown failed - rc: -1\r\n"
                                     "TCP  close rc:            0  errno: 9\r\n";
        ExpectServiceEndedWith(child, port, expected, others);
    }
}

// A connection that was aborted or carried a network error before it was taken fails the
// accept on Linux; that is a peer's doing, so the service takes the next one without a line.
TEST(VaskoradRequest, AcceptErrorsOfOnePendingConnectionDoNotEndTheService) {
    for (const int error : {ECONNABORTED, EPROTO, EHOSTUNREACH, EINTR}) {
        SCOPED_TRACE(std::strerror(error));
        support::TempDir dir;
        Env env = PinnedClock();
        env.emplace_back("SEAM_FAIL", "accept:" + std::to_string(error) + ":1:2");
        env.emplace_back("SEAM_LOG", dir.File("seam.log"));
        Server server = StartServer(env);
        ASSERT_EQ(server.start_failure, "");
        const std::size_t start = server.child.output.size();
        ExpectAnswered(Request(server.port), Pinned.record);
        ExpectAnswered(Request(server.port), Pinned.record);
        ASSERT_TRUE(ReadLines(server.child, start, 2, RequestTimeoutMs)) << server.child.output;
        EXPECT_EQ(server.child.output.substr(start), LoopbackOkLine() + LoopbackOkLine());
        EXPECT_TRUE(support::IsRunning(server.child));
        EXPECT_EQ(support::ReadSeamLog(dir.File("seam.log")).FailCount("accept"), 2);
    }
}

// ---- Hostile peers, load, descriptors, signals --------------------------------------------

TEST(VaskoradService, PeersThatResetAtOnceDoNotStopTheService) {
    // A pause before every send lets each reset arrive before the record goes out.
    Env env = PinnedClock();
    env.emplace_back("SEAM_DELAY", "send:50");
    Server server = StartServer(env);
    ASSERT_EQ(server.start_failure, "");
    const std::size_t start = server.child.output.size();

    constexpr int Resets = 20;
    for (int i = 0; i < Resets; ++i) {
        support::UniqueFd fd = support::ConnectLoopback(server.port, RequestTimeoutMs);
        ASSERT_TRUE(fd.valid()) << std::strerror(errno);
        const linger abort_close{1, 0};
        ASSERT_EQ(setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close), 0);
    }
    ExpectAnswered(Request(server.port), Pinned.record);
    // Every request's line: the resets' and the last one's. (Several service threads may take
    // the last caller before a reset's line, when they accept both at once.)
    const std::string send_failed = "TCP: request from " + LoopbackHost() + " - socket send rc: -1\r\n";
    const auto request_lines = [&](std::string_view out) {
        std::size_t count = 0;
        for (const std::string& line : LinesAfter(out, start)) {
            count += line == LoopbackOkLine() || line == send_failed ? 1 : 0;
        }
        return count;
    };
    EXPECT_TRUE(support::ReadUntil(
        server.child, [&](std::string_view out) { return request_lines(out) >= Resets + 1; }, StartTimeoutMs));
    support::ReadAvailable(server.child, 100);

    EXPECT_TRUE(support::IsRunning(server.child)) << "ended: " << *server.child.status;
    const std::vector<std::string> lines = LinesAfter(server.child.output, start);
    int failed_sends = 0;
    int answered = 0;
    for (const std::string& line : lines) {
        EXPECT_TRUE(line == LoopbackOkLine() || line == send_failed || line == "Socket shutdown failed - rc: -1\r\n")
            << line;
        failed_sends += line == send_failed ? 1 : 0;
        answered += line == LoopbackOkLine() ? 1 : 0;
    }
    // Every reset reached its send: else the test would show nothing.
    EXPECT_EQ(failed_sends, Resets);
    EXPECT_EQ(answered, 1);
}

TEST(VaskoradService, TwoHundredClientsAtOnceAreAllAnsweredAlsoWhileTheServerIsHeld) {
    constexpr int Clients = 200;
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "server stopped while they connect" : "server running");
        Server server = StartServer(PinnedClock());
        ASSERT_EQ(server.start_failure, "");
        const std::size_t start = server.child.output.size();
        if (held) {
            ASSERT_TRUE(support::SendSignal(server.child, SIGSTOP));
            ASSERT_TRUE(WaitState(server.child.pid, 'T', 5s));
        }

        // Every connection must be taken by the system's queue at once, held server or not.
        std::vector<support::UniqueFd> clients;
        const auto connect_deadline = Clock::now() + 5s;
        for (int i = 0; i < Clients; ++i) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connect_deadline - Clock::now());
            support::UniqueFd fd = support::ConnectLoopback(server.port, static_cast<int>(std::max<long>(left.count(), 1)));
            ASSERT_TRUE(fd.valid()) << "client " << i << ": " << std::strerror(errno);
            clients.push_back(std::move(fd));
        }
        if (held) {
            ASSERT_TRUE(support::SendSignal(server.child, SIGCONT));
        }

        const auto answer_deadline = Clock::now() + 20s;
        int answered = 0;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answer_deadline - Clock::now());
            const support::Received got = support::ReceiveAll(clients[i].get(), static_cast<int>(std::max<long>(left.count(), 1)));
            EXPECT_EQ(Hex(got.bytes), Hex(Pinned.record)) << "client " << i;
            answered += got.eof && got.bytes == Pinned.record ? 1 : 0;
        }
        EXPECT_EQ(answered, Clients);
        EXPECT_TRUE(ReadLines(server.child, start, Clients, RequestTimeoutMs));
        const std::vector<std::string> lines = LinesAfter(server.child.output, start);
        EXPECT_EQ(lines, std::vector<std::string>(Clients, LoopbackOkLine()));
    }
}

// A line once due is out within this long: the log gathers lines for 10 ms at most.
constexpr auto DueWithin = 50ms;

// The median time from a caller's record to its line, over `requests` sequential requests
// whose lines are all `line`; output_path names the server's output file, or is empty when
// it writes to its pipe.
std::chrono::steady_clock::duration MedianLineDelay(Server& server, const std::string& output_path,
                                                    const std::string& line, int requests) {
    std::string expected = StartText(std::to_string(server.port));
    std::vector<std::chrono::steady_clock::duration> waits;
    for (int i = 1; i <= requests; ++i) {
        ExpectAnswered(Request(server.port), Pinned.record);
        const auto answered = std::chrono::steady_clock::now();
        expected += line;
        const bool out = output_path.empty() ? support::ReadUntil(server.child, expected, RequestTimeoutMs)
                                             : support::WaitFileContains(output_path, expected, RequestTimeoutMs);
        if (!out) {
            ADD_FAILURE() << "line " << i << " never came";
            return std::chrono::steady_clock::duration::max();
        }
        waits.push_back(std::chrono::steady_clock::now() - answered);
    }
    std::sort(waits.begin(), waits.end());
    return waits[waits.size() / 2];
}

std::string MicrosecondsText(std::chrono::steady_clock::duration duration) {
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(duration).count()) + " us";
}

// Lines reach the log in batches, yet a line once due is out within 50 ms, to a pipe and to
// a file alike. The hosts file names 127.0.0.1 at once, so a line is due as soon as its
// record is out.
TEST(VaskoradService, ALineIsOutWithin50MsOfBeingDue) {
    for (const bool to_file : {false, true}) {
        SCOPED_TRACE(to_file ? "to a file" : "to a pipe");
        support::TempDir dir;
        support::SpawnOptions options;
        if (to_file) {
            options.stdout_path = dir.File("out.txt");
        }
        Server server = StartServer(PinnedClock(), options);
        ASSERT_EQ(server.start_failure, "");
        const auto median = MedianLineDelay(server, options.stdout_path, LoopbackOkLine(), 21);
        EXPECT_LE(median, DueWithin) << "median " << MicrosecondsText(median) << " from the record to its line";
    }
}

TEST(VaskoradService, DescriptorCountStaysFlatOverThousandsOfRequests) {
    Server server = StartServer(PinnedClock());
    ASSERT_EQ(server.start_failure, "");
    // A pipe reader that keeps up, so the server never blocks on its log.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            support::ReadAvailable(server.child, 20);
            server.child.output.clear();
        }
    });

    auto one = [&] {
        const Answer answer = Request(server.port);
        return answer.connected && answer.received.eof && answer.received.bytes == Pinned.record;
    };
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(one());
    }
    const int before = support::LowestOpenFdCount(server.child.pid, 200);
    ASSERT_GT(before, 0);

    constexpr int Requests = 3000;
    const auto deadline = Clock::now() + 60s;
    int served = 0;
    while (served < Requests && Clock::now() < deadline && one()) {
        ++served;
    }
    // A name look-up may still hold its socket for a moment.
    const int after = support::OpenFdCountReaching(server.child.pid, before, 2000);
    done = true;
    reader.join();
    EXPECT_EQ(served, Requests);
    EXPECT_EQ(after, before);
}

TEST(VaskoradService, StopSignalKeepsEveryWrittenLineInAFile) {
    constexpr int Requests = 25;
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        support::TempDir dir;
        support::SpawnOptions options;
        options.stdout_path = dir.File("out.txt");
        Server server = StartServer(PinnedClock(), options);
        ASSERT_EQ(server.start_failure, "");

        for (int i = 0; i < Requests; ++i) {
            ExpectAnswered(Request(server.port), Pinned.record);
        }

        ASSERT_TRUE(support::SendSignal(server.child, sig));
        EXPECT_EQ(support::WaitExit(server.child, StartTimeoutMs), support::ExitStatus::Signal(sig));
        const std::string out = support::ReadFile(options.stdout_path);
        const std::string start = StartText(std::to_string(server.port));
        ASSERT_EQ(out.substr(0, start.size()), start);
        // A stop writes a name not known yet as not found: the signal may come before the
        // last look-ups have ended.
        const std::string unnamed = OkLine("hostname not found (127.000.000.001)", Pinned.text);
        std::size_t at = start.size();
        for (int i = 0; i < Requests; ++i) {
            SCOPED_TRACE("line " + std::to_string(i));
            if (out.compare(at, LoopbackOkLine().size(), LoopbackOkLine()) == 0) {
                at += LoopbackOkLine().size();
            } else {
                ASSERT_EQ(out.substr(at, unnamed.size()), unnamed);
                at += unnamed.size();
            }
        }
        EXPECT_EQ(out.substr(at), "") << "more than the requests' lines";
    }
}

}  // namespace
