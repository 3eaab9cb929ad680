// Both programs as an administrator starts them in a hostile world: standard descriptors
// closed, a log reader that goes away, a system short of descriptors, stop signals from
// several hands at once, a log reader that stops reading, a log file read while the program
// waits, a server that never completes the handshake.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <cstdio>
#include <chrono>
#include <random>
#include <thread>

#include "tests/e2e/orvend_harness.h"
#include "tests/e2e/vaskorad_fixture.h"

namespace {

using namespace vaskorad_e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string SampleWire = orvend_e2e::WireRecord(orvend_e2e::SampleRecord);

// The server started as usual, but with its output to a file.
Server StartServerToFile(const std::string& path, Env env = {}) {
    support::SpawnOptions options;
    options.stdout_path = path;
    return StartServer(std::move(env), options);
}


// ---- Standard descriptors ------------------------------------------------------------------

TEST(ClosedStandardDescriptors, ServerCallersGetTheirElevenBytesAndNothingElse) {
    support::SpawnOptions options;
    options.close_standard = true;
    const std::uint16_t port = support::FreeLoopbackPort();
    Env env = PinnedClock();
    env.emplace_back("Vaskora2", std::to_string(port));
    support::ChildProcess child = support::Spawn({support::VaskoradPath()}, env, options);
    ASSERT_TRUE(child.ok()) << child.error;
    // Its start line is written nowhere we can see: ready is when it answers.
    support::UniqueFd first;
    for (const auto until = Clock::now() + 5s; !first.valid() && Clock::now() < until;) {
        first = support::ConnectLoopback(port, 200);
        if (!first.valid()) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(first.valid()) << "never listened";
    const support::Received received = support::ReceiveAll(first.get(), RequestTimeoutMs);
    EXPECT_EQ(Hex(received.bytes), Hex(Pinned.record));
    EXPECT_TRUE(received.eof);
    for (int i = 0; i < 3; ++i) {
        ExpectAnswered(Request(port), Pinned.record);
    }
    EXPECT_TRUE(support::IsRunning(child));
}

TEST(ClosedStandardDescriptors, ClientSetsTheClockAndSendsTheServerNothing) {
    ASSERT_EQ(orvend_e2e::StartRefusal(), "");
    support::TestServer server({{support::ServerAction::Send(SampleWire), support::ServerAction::Sleep(200)}});
    ASSERT_TRUE(server.ok());
    orvend_e2e::RunOptions options;
    options.close_standard = true;
    options.env = {{"Vaskora2", std::to_string(server.port())}};
    const orvend_e2e::Outcome run = orvend_e2e::RunOrvend({"127.0.0.1"}, options);
    EXPECT_EQ(run.status, support::ExitStatus::Code(0));
    EXPECT_EQ(run.trace, std::vector<std::string>{"settime"});
    EXPECT_EQ(server.received(), "") << "the client's messages went to the server";
}

// ---- A log reader that goes away -------------------------------------------------------

TEST(LogReaderGone, ServerKeepsAnswering) {
    Server server = StartServer(PinnedClock());
    ASSERT_EQ(server.start_failure, "");
    ExpectAnswered(Request(server.port), Pinned.record);
    ASSERT_TRUE(support::ReadUntil(server.child, LoopbackOkLine(), RequestTimeoutMs));
    close(server.child.out);
    server.child.out = -1;
    for (int i = 0; i < 10; ++i) {
        ExpectAnswered(Request(server.port), Pinned.record);
    }
    EXPECT_TRUE(support::IsRunning(server.child)) << "ended by its log reader";
}

TEST(LogReaderGone, RepeatingClientKeepsItsCycle) {
    ASSERT_EQ(orvend_e2e::StartRefusal(), "");
    support::TestServer server({{support::ServerAction::Send(SampleWire)}});
    ASSERT_TRUE(server.ok());
    support::TempDir dir;
    orvend_e2e::RunOptions options;
    options.env = {{"Vaskora2", std::to_string(server.port())}};
    support::ChildProcess child = orvend_e2e::StartOrvend({"127.0.0.1", "60"}, dir.File("seam.log"), options);
    ASSERT_TRUE(child.ok()) << child.error;
    // Gone before the banner is read, as with `orvend host 60 | true`.
    close(child.out);
    child.out = -1;
    EXPECT_TRUE(server.WaitConnections(5, 10000)) << "only " << server.connections() << " attempts";
    EXPECT_TRUE(support::IsRunning(child)) << "ended by its log reader";
    EXPECT_GE(support::ReadSeamLog(dir.File("seam.log")).settimes.size(), 4u);
}

// ---- A log reader that stops reading -----------------------------------------------------

// The smallest pipe the system makes (a page): a few dozen lines fill it.
constexpr int PipeBytes = 4096;

// Shrinks the pipe the server's log goes to, so that a test fills it quickly.
bool ShrinkLogPipe(Server& server) { return fcntl(server.child.out, F_SETPIPE_SZ, PipeBytes) == PipeBytes; }

// The log has put into a pipe nobody reads all it will once it has not grown for this long:
// many times the 10 ms the log gathers lines for.
constexpr auto PipeSettled = 300ms;

// The stop waits 5 s for a log reader that has stopped reading, and no longer.
constexpr auto StopDeadline = 5000ms;
// What the stop may take beyond its deadline: ending the process and reaping it.
constexpr auto StopEndSlack = 500ms;

// The log pipe is full (a pager held, a reader stopped) and is never read again: the service
// goes on answering, a stop then ends the server by its signal at its deadline, and what did
// get into the pipe is whole lines.
TEST(LogReaderStalled, AStopSignalEndsTheServerAtItsDeadline) {
    constexpr int Requests = 150;  // more lines than the pipe holds
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        Server server = StartServer(PinnedClock());
        ASSERT_EQ(server.start_failure, "");
        ASSERT_TRUE(ShrinkLogPipe(server));
        for (int i = 0; i < Requests; ++i) {
            ExpectAnswered(Request(server.port), Pinned.record);
        }
        // The log puts lines into the pipe in pieces of whole lines, each of which it takes whole
        // or not at all: once the pipe has not grown for a while, the next piece does not fit
        // (with the batches a few lines of room may be left).
        int waiting = 0;
        int seen = -1;
        auto unchanged_since = Clock::now();
        for (const auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
            ASSERT_EQ(ioctl(server.child.out, FIONREAD, &waiting), 0);
            if (waiting != seen) {
                seen = waiting;
                unchanged_since = Clock::now();
            } else if (waiting > 0 && Clock::now() - unchanged_since >= PipeSettled) {
                break;
            }
        }
        ASSERT_GT(waiting, 0) << "no line reached the pipe";
        ASSERT_GE(Clock::now() - unchanged_since, PipeSettled) << "the pipe kept filling";
        ASSERT_LT(waiting / static_cast<int>(LoopbackOkLine().size()), Requests) << "the pipe took every line";

        const auto stop = Clock::now();
        ASSERT_TRUE(support::SendSignal(server.child, sig));
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(StopDeadline + StopEndSlack);
        EXPECT_EQ(support::WaitExit(server.child, static_cast<int>(limit.count())), support::ExitStatus::Signal(sig));
        const auto took = Clock::now() - stop;
        std::printf("%s with the log's reader stalled: ended after %.3f s\n", strsignal(sig),
                    std::chrono::duration<double>(took).count());
        std::fflush(stdout);
        // The deadline runs from when the signal was taken, after it was sent.
        EXPECT_GE(took, StopDeadline) << "ended before its lines were out or its deadline had come";
        EXPECT_LE(took, StopDeadline + StopEndSlack);

        support::ReadToEnd(server.child, RequestTimeoutMs);
        const std::string& out = server.child.output;
        const std::string start = StartText(std::to_string(server.port));
        ASSERT_EQ(out.substr(0, start.size()), start);
        const std::vector<std::string> lines = LinesAfter(out, start.size());
        EXPECT_EQ(lines, std::vector<std::string>(lines.size(), LoopbackOkLine()));
        EXPECT_EQ(out.size(), start.size() + lines.size() * LoopbackOkLine().size()) << "a torn line at the end";
        EXPECT_GT(lines.size(), 0u);
        EXPECT_LT(lines.size(), static_cast<std::size_t>(Requests));
    }
}

// With the pipe full the service goes on answering, each caller at once, and the log holds
// the lines. A stop then answers nobody, and once the reader reads again, at any moment
// before the stop's deadline, every answered caller has its line.
TEST(LogReaderStalled, AfterAStopNoFurtherCallerIsAnsweredAndEveryAnsweredOneHasItsLine) {
    constexpr int Requests = 2000;  // many more lines than the pipe holds
    constexpr int ReaderBackFromMs = 1000;
    constexpr int ReaderBackToMs = 4500;  // the stop's own deadline is 5 s
    const std::uint64_t seed = support::TestSeed();
    std::mt19937_64 random(seed);
    const int reader_back_ms = std::uniform_int_distribution<int>(ReaderBackFromMs, ReaderBackToMs)(random);
    SCOPED_TRACE("reader back after " + std::to_string(reader_back_ms) + " ms");

    // The server tells a service manager when its stop has begun.
    support::TempDir dir;
    const NotifySocket notify = BindNotifySocket(dir.File("notify"));
    ASSERT_TRUE(notify.fd.valid()) << std::strerror(errno);
    Env env = PinnedClock();
    env.emplace_back("NOTIFY_SOCKET", notify.name);
    Server server = StartServer(env);
    ASSERT_EQ(server.start_failure, "");
    const std::optional<Message> ready = NextMessage(notify, StartTimeoutMs);
    ASSERT_TRUE(ready && ready->text == "READY=1");
    ASSERT_TRUE(ShrinkLogPipe(server));
    const std::size_t start = server.child.output.size();
    Clock::duration slowest{};
    for (int i = 0; i < Requests; ++i) {
        const auto asked = Clock::now();
        ExpectAnswered(Request(server.port), Pinned.record);
        slowest = std::max(slowest, Clock::now() - asked);
    }
    EXPECT_LT(slowest, 1s) << "a caller waited for the log";

    ASSERT_TRUE(support::SendSignal(server.child, SIGTERM));
    // Callers once the stop has begun wait in the system's queue and are never answered.
    const std::optional<Message> stopping = NextMessage(notify, StartTimeoutMs);
    ASSERT_TRUE(stopping && stopping->text == "STOPPING=1");
    std::vector<support::UniqueFd> later;
    for (int i = 0; i < 3; ++i) {
        later.push_back(support::ConnectIPv4("127.0.0.1", server.port, RequestTimeoutMs));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(reader_back_ms));
    EXPECT_TRUE(support::ReadToEnd(server.child, 9000));
    EXPECT_EQ(support::WaitExit(server.child, 9000), support::ExitStatus::Signal(SIGTERM));
    const std::vector<std::string> lines = LinesAfter(server.child.output, start);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(Requests)) << "not one line for each answered caller";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), LoopbackOkLine()), static_cast<long>(lines.size()));
    for (const support::UniqueFd& fd : later) {
        if (fd.valid()) {
            EXPECT_EQ(support::ReceiveAll(fd.get(), 1000).bytes, "") << "answered after the stop";
        }
    }
}

// Standard output inherited non-blocking: a full pipe must make the log wait, not drop lines.
TEST(LogReaderStalled, ANonBlockingPipeLosesNoLine) {
    constexpr int Requests = 150;  // more lines than the pipe holds
    support::SpawnOptions options;
    options.stdout_nonblocking = true;
    Server server = StartServer(PinnedClock(), options);
    ASSERT_EQ(server.start_failure, "");
    ASSERT_TRUE(ShrinkLogPipe(server));
    const std::size_t start = server.child.output.size();
    for (int i = 0; i < Requests; ++i) {
        ExpectAnswered(Request(server.port), Pinned.record);
    }
    EXPECT_TRUE(ReadLines(server.child, start, Requests, 10000));
    const std::vector<std::string> lines = LinesAfter(server.child.output, start);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(Requests));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), LoopbackOkLine()), static_cast<long>(lines.size()));
}

// ---- Short of resources ------------------------------------------------------------------

std::string AcceptLine(int error) {
    return "TCP accept rc:           -1  errno: " + std::to_string(error) + " - trying again\r\n";
}

// One service thread: the episode's line stands between the requests it held up.
TEST(AcceptShortOfResources, PausesWritesOneLinePerEpisodeAndServesAgain) {
    struct Case {
        const char* fail;  // from the second accept on, so the start text stands alone
        int error;
    };
    const Case cases[] = {
        {"accept:EMFILE:2:6", EMFILE}, {"accept:ENFILE:2:6", ENFILE}, {"accept:ENOBUFS:2:6", ENOBUFS},
        {"accept:ENOMEM:2:6", ENOMEM}, {"accept:EPERM:2:2", EPERM},   {"accept:ETIMEDOUT:2:1", ETIMEDOUT},
    };
    support::SpawnOptions options;
    options.cpus = FirstCpus(1);
    ASSERT_FALSE(options.cpus.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        Env env = PinnedClock();
        env.emplace_back("SEAM_FAIL", c.fail);
        Server server = StartServer(env, options);
        ASSERT_EQ(server.start_failure, "");
        ExpectAnswered(Request(server.port), Pinned.record);
        std::string expected = LoopbackOkLine();
        ExpectAnswered(Request(server.port), Pinned.record);
        expected += AcceptLine(c.error) + LoopbackOkLine();
        ExpectAnswered(Request(server.port), Pinned.record);
        expected += LoopbackOkLine();
        const std::size_t start = StartText(std::to_string(server.port)).size();
        EXPECT_TRUE(ReadLines(server.child, start, 4, RequestTimeoutMs));
        support::ReadAvailable(server.child, 100);
        EXPECT_EQ(server.child.output.substr(start), expected);
    }
}

// Several service threads short of descriptors at once, each pausing and trying again: one
// line for the episode, whichever thread met it first, and every caller answered once it is
// over.
TEST(AcceptShortOfResources, SeveralServiceThreadsWriteOneLineForTheirEpisode) {
    const std::vector<int> cpus = SeveralCpus();
    if (cpus.empty()) {
        GTEST_SKIP() << "one CPU only: a single service thread";
    }
    support::SpawnOptions options;
    options.cpus = cpus;
    Env env = PinnedClock();
    // The first accepts of every thread, and some of their tries again: some 6 each.
    env.emplace_back("SEAM_FAIL", "accept:EMFILE:1:" + std::to_string(6 * ServiceThreadsOn(cpus.size())));
    Server server = StartServer(env, options);
    ASSERT_EQ(server.start_failure, "");
    const std::size_t start = server.child.output.size();
    ASSERT_TRUE(ReadLines(server.child, start, 1, RequestTimeoutMs));
    constexpr int Requests = 3;
    for (int i = 0; i < Requests; ++i) {
        ExpectAnswered(Request(server.port), Pinned.record);
    }
    EXPECT_TRUE(ReadLines(server.child, start, 1 + Requests, RequestTimeoutMs));
    support::ReadAvailable(server.child, 100);
    EXPECT_EQ(server.child.output.substr(start), AcceptLine(EMFILE) + LoopbackOkLine() + LoopbackOkLine() + LoopbackOkLine());
}

TEST(AcceptShortOfResources, ADescriptorLimitLoweredForAMomentCostsOnlyThatMoment) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's runtime in the server needs descriptors of its own, which the lowered limit takes";
#endif
    Server server = StartServer(PinnedClock());
    ASSERT_EQ(server.start_failure, "");
    rlimit before{};
    ASSERT_EQ(prlimit(server.child.pid, RLIMIT_NOFILE, nullptr, &before), 0) << std::strerror(errno);
    // 0, 1, 2 and the listening socket are open: beyond the descriptor that the accept under
    // way holds already, no connection fits.
    const rlimit tight{4, before.rlim_max};
    ASSERT_EQ(prlimit(server.child.pid, RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);
    // An accept already waiting may hold a descriptor from before and answer one of these
    // at once; the other waits for the limit to rise.
    std::vector<support::UniqueFd> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.push_back(support::ConnectLoopback(server.port, RequestTimeoutMs));
        ASSERT_TRUE(waiting.back().valid()) << std::strerror(errno);
    }
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(prlimit(server.child.pid, RLIMIT_NOFILE, &before, nullptr), 0) << std::strerror(errno);

    const auto restored = Clock::now();
    for (support::UniqueFd& fd : waiting) {
        const support::Received received = support::ReceiveAll(fd.get(), RequestTimeoutMs);
        EXPECT_EQ(Hex(received.bytes), Hex(Pinned.record));
        EXPECT_TRUE(received.eof);
    }
    EXPECT_LT(Clock::now() - restored, 2500ms) << "the pauses grew past a second";
    ExpectAnswered(Request(server.port), Pinned.record);

    const std::size_t start = StartText(std::to_string(server.port)).size();
    ASSERT_TRUE(ReadLines(server.child, start, 4, RequestTimeoutMs));
    support::ReadAvailable(server.child, 100);
    const std::vector<std::string> lines = LinesAfter(server.child.output, start);
    ASSERT_EQ(lines.size(), 4u) << server.child.output.substr(start);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), AcceptLine(EMFILE)), 1) << "one line for the episode";
    // Names looked up while no file could be opened are missing; the one asked after is not.
    for (const std::string& line : lines) {
        EXPECT_TRUE(line == AcceptLine(EMFILE) || line == LoopbackOkLine() ||
                    line == OkLine("hostname not found (127.000.000.001)", Pinned.text))
            << line;
    }
    EXPECT_EQ(lines.back(), LoopbackOkLine()) << "a failure of the moment was kept as the caller's name";
}

// ---- Stop signals --------------------------------------------------------------------------

TEST(StopSignalsTogether, LeaveEveryWrittenLineInTheFile) {
    const std::uint64_t seed = support::TestSeed();
    std::mt19937_64 random(seed);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", VASKORA_SEED=" + std::to_string(seed));
        support::TempDir dir;
        const std::string log = dir.File("log");
        Server server = StartServerToFile(log, PinnedClock());
        ASSERT_EQ(server.start_failure, "");
        const int requests = std::uniform_int_distribution<int>(1, 30)(random);
        for (int i = 0; i < requests; ++i) {
            ExpectAnswered(Request(server.port), Pinned.record);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
        // Three threads of this process and two kill commands, all at once.
        const pid_t pid = server.child.pid;
        std::vector<std::thread> hands;
        for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
            hands.emplace_back([pid, signal_number] { kill(pid, signal_number); });
        }
        std::vector<support::ChildProcess> kills;
        for (const char* signal_name : {"-TERM", "-HUP"}) {
            support::SpawnOptions quiet;
            quiet.preload_seam = false;
            quiet.stderr_path = "/dev/null";  // the later ones find the server gone
            kills.push_back(support::Spawn({"kill", signal_name, std::to_string(pid)}, {}, quiet));
        }
        for (std::thread& hand : hands) {
            hand.join();
        }
        const auto end = support::WaitExit(server.child, StartTimeoutMs);
        ASSERT_TRUE(end && end->signaled) << (end ? "ended by exit" : "did not end");
        // A name still being looked up when the stop came is written as not found.
        const std::string text = support::ReadFile(log);
        const std::string start_text = StartText(std::to_string(server.port));
        ASSERT_EQ(text.substr(0, start_text.size()), start_text);
        const std::vector<std::string> lines = LinesAfter(text, start_text.size());
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(requests));
        std::size_t whole = start_text.size();
        for (const std::string& line : lines) {
            whole += line.size();
            EXPECT_TRUE(line == LoopbackOkLine() ||
                        line == OkLine("hostname not found (127.000.000.001)", Pinned.text))
                << line;
        }
        EXPECT_EQ(whole, text.size()) << "torn or stray bytes at the end";
        for (support::ChildProcess& k : kills) {
            support::WaitExit(k, StartTimeoutMs);
        }
    }
}

// ---- A quiet log -------------------------------------------------------------------------

TEST(QuietLog, AnIdleServersFileHoldsEveryLineAtOnce) {
    support::TempDir dir;
    const std::string log = dir.File("log");
    Server server = StartServerToFile(log, PinnedClock());
    ASSERT_EQ(server.start_failure, "");
    EXPECT_TRUE(support::WaitFileContains(log, StartText(std::to_string(server.port)), 1000))
        << support::ReadFile(log);
    ExpectAnswered(Request(server.port), Pinned.record);
    EXPECT_TRUE(support::WaitFileContains(log, LoopbackOkLine(), 1000)) << support::ReadFile(log);
}

TEST(QuietLog, ARepeatingClientsFileHoldsItsLinesWhileItPauses) {
    ASSERT_EQ(orvend_e2e::StartRefusal(), "");
    support::TestServer server({{support::ServerAction::Send(SampleWire)}});
    ASSERT_TRUE(server.ok());
    support::TempDir dir;
    const std::string out = dir.File("out");
    support::SpawnOptions options;
    options.stdout_path = out;
    options.env_unset = {"LANG", "SEAM_SKIP_SLEEP", "SEAM_FAIL", "SEAM_DELAY", "SEAM_NOW"};
    // A real pause: ten minutes, of which the test waits only a moment.
    support::ChildProcess child = support::Spawn(
        {support::OrvendPath(), "127.0.0.1", "10"},
        {{"Vaskora2", std::to_string(server.port())}, {"SEAM_LOG", dir.File("seam.log")}, {"TZ", "UTC0"}},
        options);
    ASSERT_TRUE(child.ok()) << child.error;
    const std::string expected =
        orvend_e2e::Banner(server.port(), "127.0.0.1", 10) + orvend_e2e::SampleLine + "\r\n";
    EXPECT_TRUE(support::WaitFileContains(out, expected, 3000)) << support::ReadFile(out);
    EXPECT_TRUE(support::IsRunning(child));
    EXPECT_EQ(support::ReadSeamLog(dir.File("seam.log")).settimes.size(), 1u);
}

// ---- A server that never completes the handshake -------------------------------------------

TEST(ConnectDeadline, AFullListenQueueEndsInNotResponding) {
    ASSERT_EQ(orvend_e2e::StartRefusal(), "");
    // A listener nobody accepts from, its queue filled: the system drops further handshakes.
    support::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.valid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener.get(), 0), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);
    std::vector<support::UniqueFd> fillers;
    for (int i = 0; i < 16; ++i) {
        support::UniqueFd filler = support::ConnectLoopback(port, 300);
        if (!filler.valid()) {
            break;
        }
        fillers.push_back(std::move(filler));
    }
    ASSERT_FALSE(fillers.empty());

    orvend_e2e::RunOptions options;
    options.env = {{"Vaskora2", std::to_string(port)}, {"SEAM_SNDTIMEO_MS", "400"}};
    const auto started = Clock::now();
    const orvend_e2e::Outcome run = orvend_e2e::RunOrvend({"127.0.0.1"}, options);
    const auto spent = Clock::now() - started;
    EXPECT_EQ(run.out, "server 127.0.0.1 not responding\r\n");
    EXPECT_EQ(run.status, support::ExitStatus::Code(0));
    EXPECT_GE(spent, 350ms);
    EXPECT_LT(spent, 5s);
    ASSERT_EQ(run.log.sndtimeos.size(), 1u) << "no connect deadline set";
    EXPECT_EQ(run.log.sndtimeos[0].asked_ms, 60000);
}

}  // namespace
