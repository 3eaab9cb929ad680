// The helpers the end-to-end tests stand on: if these are wrong, every verdict built on them is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "tests/support/support.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// The cast cuts to whole milliseconds, so 199.9 ms reads as 199 and a lower bound of 200 is never
// met by rounding up. The steady clock keeps the measure right even if the system time is set
// meanwhile.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The seam is off unless asked for, so a child sees no preload other than one inherited from the
// environment of the test run.
SpawnOptions Piped(bool preload = false) {
    SpawnOptions options;
    options.stdout_pipe = true;
    options.preload_seam = preload;
    return options;
}

struct ExitCase {
    const char* script;
    ExitStatus expected;
};

// In the last two scripts the shell signals its own pid, so the status must say signal 15 or 9 and
// not an exit code such as 143, the shell convention for a child killed by signal 15.
TEST(Spawn, ReportsHowTheChildEnded) {
    const ExitCase cases[] = {
        {"exit 0", ExitStatus::Code(0)},
        {"exit 99", ExitStatus::Code(99)},
        {"kill -TERM $$", ExitStatus::Signal(SIGTERM)},
        {"kill -KILL $$", ExitStatus::Signal(SIGKILL)},
    };
    for (const auto& c : cases) {
        ChildProcess child = Spawn({"sh", "-c", c.script}, {}, Piped());
        ASSERT_TRUE(child.ok()) << child.error;
        // WaitExit gives an optional, and nullopt equals no ExitStatus, so running out of the 10
        // seconds fails here too.
        EXPECT_EQ(WaitExit(child, 10000), c.expected) << c.script;
        // WaitExit has already reaped the child, so this answer has to come from the stored
        // status.
        EXPECT_FALSE(IsRunning(child));
    }
}

TEST(Spawn, BuildsTheEnvironmentFromParentSetAndUnset) {
    // These settings change the test process itself and stay in place after the test, hence names
    // that no other test uses.
    ASSERT_EQ(setenv("SUPPORT_TEST_INHERITED", "kept", 1), 0);
    ASSERT_EQ(setenv("SUPPORT_TEST_DROPPED", "present", 1), 0);
    ASSERT_EQ(setenv("SUPPORT_TEST_REPLACED", "old", 1), 0);
    SpawnOptions options = Piped();
    options.env_unset = {"SUPPORT_TEST_DROPPED"};
    // The form with a dash and a default prints the default only for a variable that is absent. A
    // dropped variable that was merely set to empty would print nothing between the bars and fail
    // the comparison.
    ChildProcess child = Spawn({"sh", "-c",
                                "printf '%s|%s|%s|%s' \"$SUPPORT_TEST_INHERITED\" \"${SUPPORT_TEST_DROPPED-unset}\" "
                                "\"$SUPPORT_TEST_REPLACED\" \"${LD_PRELOAD-none}\""},
                               {{"SUPPORT_TEST_REPLACED", "new"}}, options);
    ASSERT_TRUE(child.ok()) << child.error;
    ASSERT_TRUE(ReadToEnd(child, 10000));
    EXPECT_EQ(WaitExit(child, 10000), ExitStatus::Code(0));
    // The test run may itself have a preload. With the seam off, the child must show exactly that
    // value, or "none" when there is none.
    const std::string preload = std::getenv("LD_PRELOAD") != nullptr ? std::getenv("LD_PRELOAD") : "none";
    EXPECT_EQ(child.output, "kept|unset|new|" + preload);
}

// Both variables come in through env_set, which shows that Spawn extends the values left after
// env_set is applied rather than those of the parent. The seam goes in front of the list, and the
// sanitizer option is added behind a colon so that detect_leaks=1 survives. AddressSanitizer
// otherwise refuses to start when another library is loaded ahead of its runtime.
TEST(Spawn, PreloadsTheSeamFirstAndLetsSanitizersAcceptIt) {
    SpawnOptions options = Piped(true);
    ChildProcess child = Spawn({"sh", "-c", "printf '%s\\n%s' \"$LD_PRELOAD\" \"$ASAN_OPTIONS\""},
                               {{"LD_PRELOAD", "libm.so.6"}, {"ASAN_OPTIONS", "detect_leaks=1"}}, options);
    ASSERT_TRUE(child.ok()) << child.error;
    ASSERT_TRUE(ReadToEnd(child, 10000));
    // The output is complete at end of file, so this call only reaps the child and its status is
    // not judged.
    WaitExit(child, 10000);
    EXPECT_EQ(child.output, SeamPath() + ":libm.so.6\ndetect_leaks=1:verify_asan_link_order=0");
}

TEST(Spawn, SendsStdoutToAFileAndReadsStdinFromDevNull) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Built by hand rather than with Piped, since stdout goes to a file here and there is no pipe
    // to read.
    SpawnOptions options;
    options.preload_seam = false;
    options.stdout_path = dir.File("out.txt");
    options.stderr_path = dir.File("err.txt");
    // cat copies stdin: with /dev/null it ends at once and writes nothing.
    ChildProcess child = Spawn({"sh", "-c", "cat; printf 'line\\r\\n'; printf oops >&2"}, {}, options);
    ASSERT_TRUE(child.ok()) << child.error;
    // The wait comes before the files are read: only after the shell has ended is their content
    // sure to be complete.
    EXPECT_EQ(WaitExit(child, 10000), ExitStatus::Code(0));
    EXPECT_EQ(ReadFile(dir.File("out.txt")), "line\r\n");
    EXPECT_EQ(ReadFile(dir.File("err.txt")), "oops");
    EXPECT_TRUE(WaitFileContains(dir.File("out.txt"), "line", 100));
    // Text that never appears makes the poll use up its 50 ms and report false.
    EXPECT_FALSE(WaitFileContains(dir.File("out.txt"), "absent", 50));
}

// A failed exec has to reach the parent as a spawn error naming the program, not as a child that
// started and then exited with some code.
TEST(Spawn, FailsVisiblyForAMissingProgram) {
    ChildProcess child = Spawn({"/nonexistent/program"}, {}, Piped());
    EXPECT_FALSE(child.ok());
    EXPECT_NE(child.error.find("/nonexistent/program"), std::string::npos) << child.error;
}

// The pause of 0.3 s keeps the two writes apart. ReadUntil must return on the first one without
// waiting for the second, so the two checks after it rely on being reached within that pause.
TEST(Spawn, ReadsPipedOutputAsItArrives) {
    ChildProcess child = Spawn({"sh", "-c", "printf 'start\\n'; sleep 0.3; printf 'later\\n'"}, {}, Piped());
    ASSERT_TRUE(child.ok()) << child.error;
    ASSERT_TRUE(ReadUntil(child, "start\n", 10000));
    EXPECT_EQ(child.output.find("later"), std::string::npos);
    EXPECT_TRUE(IsRunning(child));
    EXPECT_TRUE(ReadUntil(child, "later\n", 10000));
    EXPECT_TRUE(ReadToEnd(child, 10000));
    EXPECT_EQ(child.output, "start\nlater\n");
    // ReadAvailable returns new bytes only. After end of file that is nothing, although
    // child.output still holds both lines.
    EXPECT_EQ(ReadAvailable(child, 10), "");
}

TEST(ChildProcess, WaitTimesOutThenSignalEndsItAndDestructionReaps) {
    // Kept outside the block because the process is looked up again after its owner is gone.
    pid_t pid = -1;
    {
        ChildProcess child = Spawn({"sleep", "30"}, {}, Piped());
        ASSERT_TRUE(child.ok()) << child.error;
        pid = child.pid;
        const auto start = Clock::now();
        EXPECT_EQ(WaitExit(child, 200), std::nullopt);
        // A wait that gave up early would also return nullopt, so the elapsed time is checked as
        // well.
        EXPECT_GE(MsSince(start), 200);
        EXPECT_TRUE(IsRunning(child));
        // The move must leave the source without a pid. Otherwise its destructor would kill the
        // process that the new owner still holds.
        ChildProcess moved = std::move(child);
        EXPECT_FALSE(child.ok());
        EXPECT_TRUE(IsRunning(moved));
    }
    // Killed and reaped: the pid no longer names a process or a zombie of ours.
    EXPECT_EQ(kill(pid, 0), -1);
    // Signal 0 delivers nothing and succeeds even for a zombie, so ESRCH is what tells a reaped
    // child from one that was only killed.
    EXPECT_EQ(errno, ESRCH);

    ChildProcess child = Spawn({"sleep", "30"}, {}, Piped());
    ASSERT_TRUE(child.ok());
    EXPECT_TRUE(SendSignal(child, SIGTERM));
    EXPECT_EQ(WaitExit(child, 10000), ExitStatus::Signal(SIGTERM));
    // After reaping, the kernel may give the pid to another process, so SendSignal has to refuse
    // instead of passing the number on to kill.
    EXPECT_FALSE(SendSignal(child, SIGTERM));
}

TEST(Proc, CountsDescriptorsAndThreads) {
    // Counts are compared as differences, since how many descriptors and threads the test process
    // starts with depends on its environment.
    const int before = OpenFdCount(getpid());
    ASSERT_GT(before, 0);
    {
        UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        EXPECT_EQ(OpenFdCount(getpid()), before + 1);
    }
    EXPECT_EQ(OpenFdCount(getpid()), before);
    const int threads = ThreadCount(getpid());
    ASSERT_GT(threads, 0);
    {
        // One script without actions is enough: the server's thread exists before anyone connects.
        TestServer server(std::vector<ServerScript>{ServerScript{}});
        EXPECT_EQ(ThreadCount(getpid()), threads + 1);
    }
    EXPECT_GT(ResidentKiB(getpid()), 0);
    // No process has a negative pid, so there is no entry under /proc to read and the helpers must
    // report unknown.
    EXPECT_EQ(OpenFdCount(-5), -1);
    EXPECT_EQ(ResidentKiB(-5), -1);
}

TEST(TempDir, RemovesItselfAndItsContent) {
    std::string path;
    {
        TempDir dir;
        path = dir.path();
        ASSERT_FALSE(path.empty());
        // A file inside a subdirectory makes the removal recursive; a plain rmdir fails on a
        // directory that is not empty.
        ASSERT_EQ(mkdir(dir.File("sub").c_str(), 0755), 0);
        // The temporary stream is destroyed at the end of the statement, which flushes the byte
        // before ReadFile looks for it.
        std::ofstream(dir.File("sub/file")) << "x";
        EXPECT_EQ(ReadFile(dir.File("sub/file")), "x");
    }
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST(Network, ConnectsFromAGivenSourceAndReportsRefusal) {
    // The port was just released and nothing listens on it, so the kernel refuses the connection
    // at once, well inside the 2 seconds.
    const std::uint16_t unused = FreeLoopbackPort();
    ASSERT_NE(unused, 0);
    UniqueFd refused = ConnectLoopback(unused, 2000);
    EXPECT_FALSE(refused.valid());
    // errno is part of the helper's result, so it is read before any further call can overwrite
    // it.
    EXPECT_EQ(errno, ECONNREFUSED);

    TestServer server({{ServerAction::Send("hi")}});
    ASSERT_TRUE(server.ok());
    UniqueFd fd = ConnectIPv4("127.0.0.1", server.port(), 2000, "127.0.0.2");
    ASSERT_TRUE(fd.valid()) << errno;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
    EXPECT_EQ(ntohl(local.sin_addr.s_addr), 0x7f000002u);
    const Received got = ReceiveAll(fd.get(), 5000);
    EXPECT_EQ(got.bytes, "hi");
    EXPECT_TRUE(got.eof);

    EXPECT_FALSE(ConnectIPv4("not-an-address", server.port(), 100).valid());
    EXPECT_EQ(errno, EINVAL);
}

// What the client must observe for one script. At most one of eof, a non-zero error and timed_out
// holds, and min_ms is a lower bound on the time from before the connect to the end of the
// receive.
struct ScriptCase {
    const char* name;
    ServerScript script;
    std::string bytes;
    bool eof;
    int error;
    bool timed_out;
    long long min_ms;
};

TEST(TestServer, RunsEachScriptAsTheClientSeesIt) {
    const ScriptCase cases[] = {
        {"send then close", {ServerAction::Send("abc"), ServerAction::Close()}, "abc", true, 0, false, 0},
        {"end of script closes", {ServerAction::Send("abc")}, "abc", true, 0, false, 0},
        {"sleep delays", {ServerAction::Sleep(300), ServerAction::Send("x")}, "x", true, 0, false, 300},
        {"reset", {ServerAction::Sleep(100), ServerAction::Reset()}, "", false, ECONNRESET, false, 100},
        {"hold sends nothing", {ServerAction::Hold()}, "", false, 0, true, 400},
        {"immediate close", {ServerAction::Close(), ServerAction::Send("never")}, "", true, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server({c.script});
        ASSERT_TRUE(server.ok());
        // Taken before the connect, because the server may accept and begin its sleep before
        // ConnectLoopback returns.
        const auto start = Clock::now();
        UniqueFd fd = ConnectLoopback(server.port(), 2000);
        ASSERT_TRUE(fd.valid());
        // The 400 ms must outlast the longest sleep in the table, 300 ms, yet they are also what
        // ends the receive in the hold case.
        const Received got = ReceiveAll(fd.get(), 400);
        EXPECT_EQ(got.bytes, c.bytes);
        EXPECT_EQ(got.eof, c.eof);
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.timed_out(), c.timed_out);
        EXPECT_GE(MsSince(start), c.min_ms);
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST(TestServer, RepeatsTheLastScriptAndTakesWhatPeersSend) {
    // Two scripts for three connections: the third has index 2, past the end, and runs the second
    // script again.
    TestServer server({{ServerAction::Send("1")}, {ServerAction::Sleep(200), ServerAction::Send("2")}});
    ASSERT_TRUE(server.ok());
    const char* expected[] = {"1", "2", "2"};
    for (const char* bytes : expected) {
        UniqueFd fd = ConnectLoopback(server.port(), 2000);
        ASSERT_TRUE(fd.valid());
        // Script 0 may already have closed its end. MSG_NOSIGNAL turns a write to a closed peer
        // into an error instead of a SIGPIPE that would kill the test program.
        ASSERT_EQ(send(fd.get(), "ping", 4, MSG_NOSIGNAL), 4);
        EXPECT_EQ(ReceiveAll(fd.get(), 5000).bytes, bytes);
    }
    EXPECT_TRUE(server.WaitConnections(3, 1000));
    EXPECT_FALSE(server.WaitConnections(4, 100));
    // The first connection closes at once; only the two that paused surely saw the bytes.
    EXPECT_NE(server.received().find("pingping"), std::string::npos) << server.received();
}

TEST(TestServer, HoldEndsWhenThePeerClosesOrTheServerStops) {
    TestServer server({{ServerAction::Hold()}});
    ASSERT_TRUE(server.ok());
    {
        UniqueFd first = ConnectLoopback(server.port(), 2000);
        ASSERT_TRUE(first.valid());
        // Wait for the accept, so that the close at the end of the block hits a connection the
        // server has already taken.
        ASSERT_TRUE(server.WaitConnections(1, 2000));
    }
    // The first hold ended with its peer, so a second connection is taken.
    UniqueFd second = ConnectLoopback(server.port(), 2000);
    ASSERT_TRUE(second.valid());
    // The kernel completes a connect from the listen queue before the server accepts it, so the
    // connect above proves nothing. Only the count shows that the first hold was left.
    EXPECT_TRUE(server.WaitConnections(2, 3000));
    const auto start = Clock::now();
    server.Stop();
    // The second client is still open, so Stop has to wake the holding thread itself; waiting for
    // the peer would never end.
    EXPECT_LT(MsSince(start), 3000);
    const Received got = ReceiveAll(second.get(), 2000);
    EXPECT_TRUE(got.eof);
}

TEST(SeamLog, ParsesEveryEventKindAndKeepsTheRest) {
    const SeamLog log = ParseSeamLog(
        "settime 1700000000 5\n"
        "settime-failed 12 999999999 1\n"
        "connect-at 5000\n"
        "connect-at 7000\n"
        "settime 1700000002 6 1700000001 999 9000\n"
        "adjtime adjtimex 256\n"
        "adjtime-failed ntp_adjtime 1 22\n"
        "sleep 300000000000\n"
        "fail accept 24\n"
        "fail accept 4\n"
        "fail close 9\n"
        "delay connect 250\n"
        "rcvtimeo 30000 200\n"
        "settime 1\n"
        "sleep -5\n"
        "\n"
        "whatever\n");
    // Seventeen lines go in and the blank one is not kept.
    ASSERT_EQ(log.lines.size(), 16u);
    // The line "settime 1" lacks its nanoseconds and must not add a fourth, half-filled entry.
    ASSERT_EQ(log.settimes.size(), 3u);
    EXPECT_FALSE(log.settimes[0].has_true_time);
    EXPECT_TRUE(log.settimes[2].has_true_time);
    EXPECT_EQ(log.settimes[2].seconds, 1700000002);
    EXPECT_EQ(log.settimes[2].true_seconds, 1700000001);
    EXPECT_EQ(log.settimes[2].true_nanoseconds, 999);
    EXPECT_EQ(log.settimes[2].monotonic_ns, 9000);
    EXPECT_EQ(log.settimes[2].connect_monotonic_ns, 7000);  // the latest connect before it
    // The short form carries no clock stamps, so the -1 for none stays.
    EXPECT_EQ(log.settimes[0].monotonic_ns, -1);
    EXPECT_EQ(log.settimes[0].seconds, 1700000000);
    EXPECT_EQ(log.settimes[0].nanoseconds, 5);
    EXPECT_FALSE(log.settimes[0].failed);
    EXPECT_EQ(log.settimes[1].seconds, 12);
    EXPECT_EQ(log.settimes[1].nanoseconds, 999999999);
    EXPECT_TRUE(log.settimes[1].failed);
    EXPECT_EQ(log.settimes[1].error, 1);
    ASSERT_EQ(log.adjtimes.size(), 2u);
    EXPECT_EQ(log.adjtimes[0].call, "adjtimex");
    EXPECT_EQ(log.adjtimes[0].modes, 256);
    EXPECT_TRUE(log.adjtimes[1].failed);
    EXPECT_EQ(log.adjtimes[1].error, 22);
    EXPECT_EQ(log.sleeps_ns, std::vector<std::uint64_t>{300000000000ull});
    ASSERT_EQ(log.fails.size(), 3u);
    EXPECT_EQ(log.fails[1].call, "accept");
    EXPECT_EQ(log.fails[1].error, 4);
    EXPECT_EQ(log.FailCount("accept"), 2);
    EXPECT_EQ(log.FailCount("close"), 1);
    EXPECT_EQ(log.FailCount("send"), 0);
    ASSERT_EQ(log.delays.size(), 1u);
    EXPECT_EQ(log.delays[0].call, "connect");
    EXPECT_EQ(log.delays[0].ms, 250u);
    ASSERT_EQ(log.rcvtimeos.size(), 1u);
    EXPECT_EQ(log.rcvtimeos[0].asked_ms, 30000);
    EXPECT_EQ(log.rcvtimeos[0].given_ms, 200);
    // A known first word is not enough: a missing field or a negative sleep sends the whole line
    // here. The connect-at lines are understood, so they do not appear.
    EXPECT_EQ(log.unknown, (std::vector<std::string>{"settime 1", "sleep -5", "whatever"}));
}

// The window a setting must fall in: 5 ms after the record at the least, and at most 5 ms
// plus the time from the start of its connect to the setting.
TEST(SeamLog, ASettingIsRightFromHalfAHundredthToHalfAHundredthAndTheExchangeAfterTheRecord) {
    constexpr std::int64_t Ms = 1000000;
    struct Case {
        std::int64_t set_ns;       // after the record's 100.0
        std::int64_t exchange_ns;  // from the connect's start to the setting
        bool right;
    };
    // With no exchange time both limits meet at exactly 5 ms. With 3 ms the window is 5 to 8 ms,
    // and one nanosecond outside either end is already wrong.
    const Case cases[] = {
        {5 * Ms, 0, true},
        {5 * Ms - 1, 3 * Ms, false},
        {8 * Ms, 3 * Ms, true},
        {8 * Ms + 1, 3 * Ms, false},
        {55 * Ms, 3 * Ms, false},  // a constant of 50 ms where 5 belong
    };
    for (const Case& c : cases) {
        SeamSettime set{};
        set.seconds = 100 + c.set_ns / 1000000000;
        set.nanoseconds = c.set_ns % 1000000000;
        set.has_true_time = true;
        // Any start other than -1 will do, since -1 stands for no connect seen; only the
        // difference to monotonic_ns counts.
        set.connect_monotonic_ns = 1000;
        set.monotonic_ns = 1000 + c.exchange_ns;
        EXPECT_EQ(SettingProblem(set, 100, 0).empty(), c.right) << c.set_ns << " " << c.exchange_ns;
    }
    // The 5 ms would be in the window of any exchange, so only the absent stamps can make this
    // setting a problem.
    SeamSettime unstamped{};
    unstamped.seconds = 100;
    unstamped.nanoseconds = 5 * Ms;
    EXPECT_NE(SettingProblem(unstamped, 100, 0), "") << "no stamps: nothing to hold it to";
}

}  // namespace
}  // namespace support
