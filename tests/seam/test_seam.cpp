// The interposer does what the end-to-end tests rely on: shown by running a probe program
// under it and reading both the probe's own results and the interposer's event log.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <netdb.h>
#include <sstream>
#include <sys/timex.h>

#include "tests/support/support.h"

namespace support {
namespace {

// Has to equal the constant of the same name in the probe: the tests compare the printed errno
// with it to show that a successful call left errno alone.
constexpr int ProbeErrnoSentinel = 9999;  // errno the probe sets before each call
constexpr int ProbeTimeoutMs = 30000;
// Exit code by which the tests tell a process stopped over its settings from one that the probe
// itself ended with 2 or 3.
constexpr int BadConfigExitCode = 125;

using Fields = std::map<std::string, std::string>;
using Env = std::vector<std::pair<std::string, std::string>>;

// Everything one probe run left behind, copied into memory so that it stays usable after the run's
// temporary directory is gone. status stays empty when the probe could not be started, and an
// empty status equals no exit code, so the first assertion of a test then fails.
struct ProbeRun {
    std::optional<ExitStatus> status;
    std::string output;
    std::string errors;
    std::vector<Fields> lines;  // "cmd" plus every key=value
    SeamLog log;

    // The occurrence-th line (from 0) of the command.
    Fields Line(const std::string& command, int occurrence = 0) const {
        for (const auto& line : lines) {
            // The counter goes down only on lines of the wanted command, because && skips the
            // decrement for others. With occurrence 1 the first match compares 1 with 0 and lowers
            // it, and the second match compares 0 with 0 and is returned.
            if (line.at("cmd") == command && occurrence-- == 0) {
                return line;
            }
        }
        ADD_FAILURE() << "no line " << command << " #" << occurrence << " in:\n" << output;
        return {};
    }
};

// A missing field records a test failure by itself; the odd return value only lets the caller go
// on. A value that does not start with a number makes stoll throw, so fields such as an instant
// that may read "fail" are fetched with Text.
long long Number(const Fields& fields, const std::string& key) {
    const auto it = fields.find(key);
    if (it == fields.end()) {
        ADD_FAILURE() << "no field " << key;
        return -12345;
    }
    return std::stoll(it->second);
}

// Returns a marker instead of failing, so a comparison with an expected value shows "<missing>" in
// its message.
std::string Text(const Fields& fields, const std::string& key) {
    const auto it = fields.find(key);
    return it == fields.end() ? "<missing>" : it->second;
}

// Runs the probe with the given commands and settings and gathers its output, its error text and
// the event log. The log goes to a file in a fresh directory unless the case names its own
// SEAM_LOG, so runs never share events. Pass preload as false to run the bare probe with the same
// settings.
ProbeRun RunProbe(std::vector<std::string> args, Env env, bool preload = true) {
    TempDir dir;
    bool log_given = false;
    for (const auto& entry : env) {
        log_given = log_given || entry.first == "SEAM_LOG";
    }
    if (!log_given) {
        env.emplace_back("SEAM_LOG", dir.File("seam.log"));
    }
    // The program path becomes the first argument; the probe starts reading commands after it.
    args.insert(args.begin(), SEAM_PROBE_PATH);
    SpawnOptions options;
    options.stdout_pipe = true;
    options.stderr_path = dir.File("stderr");
    options.preload_seam = preload;
    // The probe's own settings come only from the case.
    options.env_unset = {"SEAM_NOW",         "SEAM_SKIP_SLEEP",   "SEAM_FAIL", "SEAM_DELAY",
                         "SEAM_RCVTIMEO_MS", "SEAM_SNDTIMEO_MS", "SEAM_SETTIME_ERRNO", "SEAM_TRUE_TIME"};
    ChildProcess child = Spawn(args, env, options);
    ProbeRun run;
    if (!child.ok()) {
        ADD_FAILURE() << child.error;
        return run;
    }
    // The output is drained before the exit is awaited. The other order could block both sides,
    // with the probe stuck on a full pipe and the test waiting for it to end.
    EXPECT_TRUE(ReadToEnd(child, ProbeTimeoutMs)) << "probe output did not end";
    run.status = WaitExit(child, ProbeTimeoutMs);
    run.output = child.output;
    run.errors = ReadFile(dir.File("stderr"));
    run.log = ReadSeamLog(dir.File("seam.log"));
    std::istringstream in(run.output);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Fields fields;
        // Creates the "cmd" key even for an empty line, which is what lets ProbeRun::Line use at()
        // without a check.
        words >> fields["cmd"];
        std::string word;
        while (words >> word) {
            // Splits at the first '=', so "rc=-1" gives the key rc and the value -1. Words without
            // '=' are dropped.
            const auto eq = word.find('=');
            if (eq != std::string::npos) {
                fields[word.substr(0, eq)] = word.substr(eq + 1);
            }
        }
        run.lines.push_back(fields);
    }
    return run;
}

// Probes that call clock-setting functions run only where the real call would be refused:
// there a result of 0 can only have come from the interposer.
class SeamClockSetting : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string problem = ClockGuardProblem();
        // A fatal failure in SetUp keeps googletest from running the test body, so no
        // clock-setting command starts when the guard reports a problem.
        if (!problem.empty()) {
            GTEST_FAIL() << problem;
        }
    }
};

// One probe run goes through each way of setting the clock that the probe knows, including the raw
// system calls. The results show success with errno kept, and the log shows that every call was
// seen, in order and with its value.
TEST_F(SeamClockSetting, EveryEntryPointSucceedsWithoutReachingTheSystemAndIsRecorded) {
    const ProbeRun run = RunProbe({"settime", "1700000000", "123456789", "settimeofday", "1700000001", "250000",
                                   "stime", "1700000002", "syscall-settime", "1700000003", "5",
                                   "syscall-settimeofday", "1700000004", "1", "adjtime", "adjtimex", "ntp_adjtime",
                                   "clock_adjtime", "syscall-adjtimex"},
                                  {});
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    for (const char* command : {"settime", "settimeofday", "stime", "syscall-settime", "syscall-settimeofday",
                                "adjtime", "adjtimex", "ntp_adjtime", "clock_adjtime", "syscall-adjtimex"}) {
        const Fields line = run.Line(command);
        EXPECT_EQ(Number(line, "rc"), 0) << command;
        EXPECT_EQ(Number(line, "errno"), ProbeErrnoSentinel) << command << ": errno not kept";
    }
    // The log gives the modes word of the timex calls as a decimal number; adjtime has no such
    // word and is logged with 0.
    const std::string setoffset = std::to_string(ADJ_SETOFFSET);
    // Settings are logged in nanoseconds whatever unit the caller used: 250000 microseconds appear
    // as 250000000, and 1 microsecond as 1000. The raw adjtimex call is logged under the same name
    // as the library one, so the line occurs twice.
    EXPECT_EQ(run.log.lines, (std::vector<std::string>{
                                 "settime 1700000000 123456789",
                                 "settime 1700000001 250000000",
                                 "settime 1700000002 0",
                                 "settime 1700000003 5",
                                 "settime 1700000004 1000",
                                 "adjtime adjtime 0",
                                 "adjtime adjtimex " + setoffset,
                                 "adjtime ntp_adjtime " + setoffset,
                                 "adjtime clock_adjtime " + setoffset,
                                 "adjtime adjtimex " + setoffset,
                             }));
}

TEST_F(SeamClockSetting, ConfiguredErrnoFailsEveryEntryPointAndIsRecorded) {
    // The setting may be a number or a name; one case covers each form, and both have to give the
    // same kind of failure.
    const std::pair<int, std::string> settings[] = {{EPERM, std::to_string(EPERM)}, {EINVAL, "EINVAL"}};
    for (const auto& [error, setting] : settings) {
        SCOPED_TRACE(setting);
        const ProbeRun run = RunProbe({"settime", "1700000000", "7", "settimeofday", "1700000001", "2", "adjtimex"},
                                      {{"SEAM_SETTIME_ERRNO", setting}});
        ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
        for (const char* command : {"settime", "settimeofday", "adjtimex"}) {
            EXPECT_EQ(Number(run.Line(command), "rc"), -1) << command;
            EXPECT_EQ(Number(run.Line(command), "errno"), error) << command;
        }
        const std::string e = std::to_string(error);
        // A refused setting is still logged with the value asked for, under a -failed word and
        // with the error at the end. The 2 microseconds of settimeofday appear as 2000
        // nanoseconds.
        EXPECT_EQ(run.log.lines, (std::vector<std::string>{"settime-failed 1700000000 7 " + e,
                                                           "settime-failed 1700000001 2000 " + e,
                                                           "adjtime-failed adjtimex " +
                                                               std::to_string(ADJ_SETOFFSET) + " " + e}));
    }
}

// The true time beside a setting is the machine's real clock at that moment, never the
// pinned one: it is what the error of the instant set is measured against. The monotonic
// stamps of the setting and of the connect before it bound the exchange that led to it, so
// each must fall where it happened: a connect of its own, then its setting.
TEST_F(SeamClockSetting, TrueTimeRecordsTheRealClockAtEachSetting) {
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
    timespec before{};
    timespec monotonic_before{};
    clock_gettime(CLOCK_REALTIME, &before);
    clock_gettime(CLOCK_MONOTONIC, &monotonic_before);
    const ProbeRun run = RunProbe({"session", "settime", "1700000000", "123456789", "session", "settimeofday",
                                   "1700000001", "250000"},
                                  {{"SEAM_TRUE_TIME", "1"}, {"SEAM_NOW", "1500000000"}});
    timespec after{};
    timespec monotonic_after{};
    clock_gettime(CLOCK_MONOTONIC, &monotonic_after);
    clock_gettime(CLOCK_REALTIME, &after);
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    ASSERT_EQ(run.log.settimes.size(), 2u) << run.output;
    EXPECT_TRUE(run.log.unknown.empty());
    const std::int64_t set_seconds[] = {1700000000, 1700000001};
    const std::int64_t set_nanoseconds[] = {123456789, 250000000};
    std::int64_t earliest_connect_ns = ns(monotonic_before);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Number(run.Line("session.connect", static_cast<int>(i)), "rc"), 0);
        const auto& event = run.log.settimes[i];
        EXPECT_EQ(event.seconds, set_seconds[i]);
        EXPECT_EQ(event.nanoseconds, set_nanoseconds[i]);
        ASSERT_TRUE(event.has_true_time);
        const timespec true_time{static_cast<time_t>(event.true_seconds), static_cast<long>(event.true_nanoseconds)};
        EXPECT_GE(ns(true_time), ns(before));
        EXPECT_LE(ns(true_time), ns(after));
        // Its own connect, after the setting before it, and the setting after that connect.
        EXPECT_GE(event.connect_monotonic_ns, earliest_connect_ns);
        EXPECT_LE(event.connect_monotonic_ns, event.monotonic_ns);
        EXPECT_LE(event.monotonic_ns, ns(monotonic_after));
        earliest_connect_ns = event.monotonic_ns;
    }
}

// Each value is just outside the valid range: 1000000000 ns and 1000000 microseconds are one more
// than the largest fraction of a second, and -1 s lies before the epoch. The interposer has to
// answer EINVAL itself, because these calls do not reach the system.
TEST_F(SeamClockSetting, InstantsTheKernelRefusesAreRefused) {
    const ProbeRun run =
        RunProbe({"settime", "5", "1000000000", "settime", "-1", "0", "settimeofday", "5", "1000000"}, {});
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Number(run.Line("settime", i), "rc"), -1);
        EXPECT_EQ(Number(run.Line("settime", i), "errno"), EINVAL);
    }
    EXPECT_EQ(Number(run.Line("settimeofday"), "errno"), EINVAL);
    ASSERT_EQ(run.log.settimes.size(), 3u);
    for (const auto& event : run.log.settimes) {
        EXPECT_TRUE(event.failed);
        EXPECT_EQ(event.error, EINVAL);
    }
}

// One pinned instant and the text each kind of read must give for it. They differ by resolution:
// nanoseconds, microseconds and whole seconds.
struct NowCase {
    const char* setting;
    const char* realtime;
    const char* gettimeofday;
    const char* time;
};

// Coarser reads cut the pinned instant off and do not round it: .123456789 becomes .123456, and
// 999 ns become 0 microseconds. Reading twice with a sleep between shows that the pinned clock
// stands still.
TEST(SeamNow, PinsEveryRealtimeReadAndLeavesMonotonicRunning) {
    const NowCase cases[] = {
        {"1700000000", "1700000000.000000000", "1700000000.000000", "1700000000"},
        {"1700000000.123456789", "1700000000.123456789", "1700000000.123456", "1700000000"},
        {"86400.5", "86400.500000000", "86400.500000", "86400"},
        {"0.000000999", "0.000000999", "0.000000", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const ProbeRun run = RunProbe({"now", "nanosleep", "20000000", "now"}, {{"SEAM_NOW", c.setting}});
        ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
        for (int i = 0; i < 2; ++i) {
            const Fields now = run.Line("now", i);
            EXPECT_EQ(Number(now, "rc"), 0);
            EXPECT_EQ(Text(now, "realtime"), c.realtime);
            EXPECT_EQ(Text(now, "coarse"), c.realtime);
            EXPECT_EQ(Text(now, "timespec_get"), c.realtime);
            EXPECT_EQ(Text(now, "gettimeofday"), c.gettimeofday);
            EXPECT_EQ(Text(now, "time"), c.time);
            EXPECT_EQ(Text(now, "time_ptr"), c.time);
        }
        // The probe slept a real 20 ms between the two reads, since SEAM_SKIP_SLEEP is not set.
        // The bound of 19 ms leaves room for the rounding of instants held as double.
        EXPECT_GE(std::stod(Text(run.Line("now", 1), "monotonic")) - std::stod(Text(run.Line("now", 0), "monotonic")),
                  0.019);
    }
}

TEST(SeamNow, WithoutItRealtimeReadsPassThrough) {
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    const ProbeRun run = RunProbe({"now"}, {});
    timespec after{};
    clock_gettime(CLOCK_REALTIME, &after);
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    const double realtime = std::stod(Text(run.Line("now"), "realtime"));
    EXPECT_GE(realtime, static_cast<double>(before.tv_sec));
    // The upper bound drops the nanoseconds of after and adds a second instead, so it can only be
    // later than the true end of the run.
    EXPECT_LE(realtime, static_cast<double>(after.tv_sec + 1));
    EXPECT_GE(Number(run.Line("now"), "time"), before.tv_sec);
}

// The lengths asked for add up to 19.5 seconds, yet each call must return within one. The log has
// to hold them in call order and in nanoseconds, converted from the microseconds of usleep and the
// seconds of sleep.
TEST(SeamSleep, SkipsEveryKindOfSleepAndLogsItsLength) {
    const ProbeRun run = RunProbe({"nanosleep", "5000000000", "clock_nanosleep", "monotonic", "rel", "3000000000",
                                   "clock_nanosleep", "monotonic", "abs", "2000000000", "clock_nanosleep", "realtime",
                                   "abs", "4000000000", "usleep", "1500000", "sleep", "4"},
                                  {{"SEAM_SKIP_SLEEP", "1"}, {"SEAM_NOW", "1700000000.5"}});
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    for (const auto& line : run.lines) {
        EXPECT_EQ(Number(line, "rc"), 0) << line.at("cmd");
        EXPECT_EQ(Number(line, "errno"), ProbeErrnoSentinel) << line.at("cmd");
        EXPECT_LT(Number(line, "ms"), 1000) << line.at("cmd") << " was not skipped";
    }
    // Fatal on purpose, as the six entries are indexed below.
    ASSERT_EQ(run.log.sleeps_ns.size(), 6u) << run.output;
    EXPECT_EQ(run.log.sleeps_ns[0], 5000000000u);
    EXPECT_EQ(run.log.sleeps_ns[1], 3000000000u);
    // Absolute on the running clock: the target less what passed before the call.
    EXPECT_LE(run.log.sleeps_ns[2], 2000000000u);
    EXPECT_GT(run.log.sleeps_ns[2], 1000000000u);
    // Absolute on the pinned clock: exactly the distance from the pinned instant.
    EXPECT_EQ(run.log.sleeps_ns[3], 4000000000u);
    EXPECT_EQ(run.log.sleeps_ns[4], 1500000000u);
    EXPECT_EQ(run.log.sleeps_ns[5], 4000000000u);
}

// The lower bounds prove that the sleeps took place. No upper bound is set, since a busy machine
// may sleep longer.
TEST(SeamSleep, WithoutItSleepsAreRealAndUnlogged) {
    const ProbeRun run = RunProbe({"nanosleep", "200000000", "usleep", "100000"}, {});
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    EXPECT_GE(Number(run.Line("nanosleep"), "ms"), 200);
    EXPECT_GE(Number(run.Line("usleep"), "ms"), 100);
    EXPECT_TRUE(run.log.lines.empty());
}

// What one printed line must show. occurrence counts lines of the same command from 0, as
// ProbeRun::Line does.
struct Expect {
    const char* command;
    int occurrence;
    long long rc;
    int error;  // checked when rc is -1
};

// One SEAM_FAIL value, the commands to run under it, the lines to check and the number of logged
// failures per call name. The logged map is compared whole, so a call that fails without being
// expected breaks the case even if its line is not listed.
struct FailCase {
    const char* rule;
    std::vector<std::string> args;
    std::vector<Expect> expect;
    std::map<std::string, int> logged;  // fail events per call
};

// The cases show the form of a rule: call, error, first failing call counted from 1, and how many
// fail. "socket:EMFILE:2:2" fails calls 2 and 3 of five. Without a count every call from the first
// number on fails, and without either number all of them do. Rules are joined by commas and keep
// their own numbers. The session-alt cases show that accept4, sendto and recvfrom fall under the
// accept, send and recv rules.
TEST(SeamFail, FailsExactlyTheNumberedCalls) {
    // A descriptor number cannot be foretold, so a call that should pass is marked with a value no
    // real result has, and the check below only asks for 0 or more.
    const int ok = -2;  // any result but -1
    const std::vector<FailCase> cases = {
        {"socket:EMFILE:2:2",
         {"socket", "socket", "socket", "socket", "socket"},
         {{"socket", 0, ok, 0}, {"socket", 1, -1, EMFILE}, {"socket", 2, -1, EMFILE}, {"socket", 3, ok, 0},
          {"socket", 4, ok, 0}},
         {{"socket", 2}}},
        {"socket:24", {"socket", "socket", "socket"}, {{"socket", 0, -1, 24}, {"socket", 2, -1, 24}}, {{"socket", 3}}},
        {"socket:ENOBUFS:3",
         {"socket", "socket", "socket", "socket"},
         {{"socket", 1, ok, 0}, {"socket", 2, -1, ENOBUFS}, {"socket", 3, -1, ENOBUFS}},
         {{"socket", 2}}},
        {"socket:EMFILE:1:1,socket:EACCES:3:1",
         {"socket", "socket", "socket", "socket"},
         {{"socket", 0, -1, EMFILE}, {"socket", 1, ok, 0}, {"socket", 2, -1, EACCES}, {"socket", 3, ok, 0}},
         {{"socket", 2}}},
        // socket6 fails IPv6 sockets only, counting them apart; what it fails, socket does not count.
        {"socket6:EAFNOSUPPORT",
         {"socket6", "socket", "socket6", "socket"},
         {{"socket6", 0, -1, EAFNOSUPPORT}, {"socket", 0, ok, 0}, {"socket6", 1, -1, EAFNOSUPPORT},
          {"socket", 1, ok, 0}},
         {{"socket6", 2}}},
        {"socket6:EAFNOSUPPORT:2:1",
         {"socket", "socket6", "socket", "socket6", "socket6"},
         {{"socket", 0, ok, 0}, {"socket6", 0, ok, 0}, {"socket", 1, ok, 0}, {"socket6", 1, -1, EAFNOSUPPORT},
          {"socket6", 2, ok, 0}},
         {{"socket6", 1}}},
        {"socket:EMFILE:2:1,socket6:EAFNOSUPPORT:1:1",
         {"socket6", "socket", "socket", "socket6"},
         {{"socket6", 0, -1, EAFNOSUPPORT}, {"socket", 0, ok, 0}, {"socket", 1, -1, EMFILE}, {"socket6", 1, ok, 0}},
         {{"socket", 1}, {"socket6", 1}}},
        {"pthread_create:EAGAIN:1:1", {"pthread", "pthread"}, {{"pthread", 0, EAGAIN, 0}, {"pthread", 1, 0, 0}},
         {{"pthread_create", 1}}},
        {"bind:EADDRINUSE,listen:EACCES,shutdown:ENOTCONN",
         {"session"},
         {{"session.bind", 0, -1, EADDRINUSE}, {"session.listen", 0, -1, EACCES}, {"session.shutdown", 0, -1, ENOTCONN}},
         {{"bind", 1}, {"listen", 1}, {"shutdown", 1}}},
        {"connect:ECONNREFUSED:1:1", {"session"}, {{"session.connect", 0, -1, ECONNREFUSED}}, {{"connect", 1}}},
        {"accept:EINTR:1:1", {"session-alt"}, {{"session-alt.accept", 0, -1, EINTR}}, {{"accept", 1}}},
        {"send:ENOBUFS:1:1,recv:ECONNRESET:1:1",
         {"session-alt"},
         {{"session-alt.send", 0, -1, ENOBUFS}, {"session-alt.recv", 0, -1, ECONNRESET}},
         {{"send", 1}, {"recv", 1}}},
        {"send:EPIPE:2,recv:ETIMEDOUT:2", {"session"}, {{"session.send", 0, 1, 0}, {"session.recv", 0, 1, 0}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        const ProbeRun run = RunProbe(c.args, {{"SEAM_FAIL", c.rule}});
        ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
        for (const auto& e : c.expect) {
            const Fields line = run.Line(e.command, e.occurrence);
            SCOPED_TRACE(std::string(e.command) + " #" + std::to_string(e.occurrence));
            const long long rc = Number(line, "rc");
            if (e.rc == ok) {
                EXPECT_GE(rc, 0);
            } else {
                EXPECT_EQ(rc, e.rc);
            }
            // errno is compared only for results of -1. pthread_create returns its error as the
            // result, so its case puts EAGAIN in rc and leaves errno unchecked.
            if (e.rc == -1 && e.error >= 0) {
                EXPECT_EQ(Number(line, "errno"), e.error);
            }
        }
        std::map<std::string, int> logged;
        for (const auto& fail : run.log.fails) {
            ++logged[fail.call];
        }
        EXPECT_EQ(logged, c.logged);
        EXPECT_TRUE(run.log.unknown.empty());
    }
}

// Both resolver calls share one count. The probe asks with an address one byte short, so
// that a call let through fails its own way (NETDB_INTERNAL) on every machine, apart from
// the seam's HOST_NOT_FOUND, whatever the machine's name files hold.
TEST(SeamFail, ResolverCallsShareOneCount) {
    struct Case {
        const char* rule;
        std::vector<std::string> args;
        std::vector<bool> failed;  // per call, in order
    };
    // The name printed by the probe tells the two calls apart, while a single rule name,
    // gethostbyaddr, governs both.
    const std::string plain = "gethostbyaddr-short";
    const std::string reentrant = "gethostbyaddr_r-short";
    // In the third case the rule fails call 2 of plain, reentrant, plain, reentrant. With one
    // shared count that is the first reentrant call. With a count for each function it would be
    // the second plain call and the second reentrant call, so the expected pattern false, true,
    // false, false tells the two apart.
    const std::vector<Case> cases = {
        {"gethostbyaddr:0:1:1", {plain, plain}, {true, false}},
        {"gethostbyaddr:0:1:1", {reentrant, reentrant}, {true, false}},
        {"gethostbyaddr:0:2:1", {plain, reentrant, plain, reentrant}, {false, true, false, false}},
        {"gethostbyaddr:0:3:2", {reentrant, plain, reentrant, plain, plain}, {false, false, true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        const ProbeRun run = RunProbe(c.args, {{"SEAM_FAIL", c.rule}});
        ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
        std::map<std::string, int> occurrence;
        int failures = 0;
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            const std::string& command = c.args[i];
            SCOPED_TRACE("call " + std::to_string(i + 1) + ": " + command);
            // Calls are numbered over all args, but printed lines are found per command, so each
            // command keeps its own running occurrence.
            const Fields line = run.Line(command, occurrence[command]++);
            // rc is -1 in both outcomes, so only h_errno shows whether the interposer or the C
            // library made the call fail.
            EXPECT_EQ(Number(line, "rc"), -1);
            if (c.failed[i]) {
                ++failures;
                EXPECT_EQ(Number(line, "h_errno"), HOST_NOT_FOUND);
            } else {
                EXPECT_EQ(Number(line, "h_errno"), NETDB_INTERNAL);
            }
        }
        EXPECT_EQ(run.log.FailCount("gethostbyaddr"), failures);
        EXPECT_EQ(run.log.fails.size(), static_cast<std::size_t>(failures));
    }
}

// Every errno name the settings take stands for its own number: the n-th socket call fails
// with the n-th name's error.
TEST(SeamFail, EveryErrnoNameIsItsNumber) {
    const std::pair<const char*, int> names[] = {
        {"EPERM", EPERM},         {"EINTR", EINTR},           {"EAGAIN", EAGAIN},
        {"ENOMEM", ENOMEM},       {"EINVAL", EINVAL},         {"EBADF", EBADF},
        {"EMFILE", EMFILE},       {"ENOBUFS", ENOBUFS},       {"EADDRINUSE", EADDRINUSE},
        {"ECONNREFUSED", ECONNREFUSED}, {"ECONNRESET", ECONNRESET}, {"EPIPE", EPIPE},
        {"ETIMEDOUT", ETIMEDOUT}, {"ENOTCONN", ENOTCONN},     {"EACCES", EACCES},
        {"ENFILE", ENFILE},       {"EAFNOSUPPORT", EAFNOSUPPORT}, {"EPROTO", EPROTO},
        {"ECONNABORTED", ECONNABORTED}, {"EHOSTUNREACH", EHOSTUNREACH}, {"ENOTSOCK", ENOTSOCK},
        {"EFAULT", EFAULT},       {"EINPROGRESS", EINPROGRESS},
    };
    std::string rules;
    std::vector<std::string> args;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        // Gives each name a rule for exactly one call: "socket:EPERM:1:1,socket:EINTR:2:1" and so
        // on. The number is i + 1 because rules count calls from 1 while Line counts from 0.
        rules += (i == 0 ? "" : ",") + std::string("socket:") + names[i].first + ":" + std::to_string(i + 1) + ":1";
        args.emplace_back("socket");
    }
    const ProbeRun run = RunProbe(args, {{"SEAM_FAIL", rules}});
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const Fields line = run.Line("socket", static_cast<int>(i));
        EXPECT_EQ(Number(line, "rc"), -1) << names[i].first;
        EXPECT_EQ(Number(line, "errno"), names[i].second) << names[i].first;
    }
    EXPECT_EQ(run.log.FailCount("socket"), static_cast<int>(std::size(names)));
}

// The rule asks for EPERM, yet both resolver calls report HOST_NOT_FOUND, and the log records that
// value too: for these calls the error in the rule does not choose the result.
TEST(SeamFail, ResolverFailureSaysHostNotFound) {
    for (const char* command : {"gethostbyaddr", "gethostbyaddr_r"}) {
        SCOPED_TRACE(command);
        const ProbeRun run = RunProbe({command}, {{"SEAM_FAIL", "gethostbyaddr:EPERM"}});
        ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
        EXPECT_EQ(Number(run.Line(command), "rc"), -1);
        EXPECT_EQ(Number(run.Line(command), "h_errno"), HOST_NOT_FOUND);
        ASSERT_EQ(run.log.fails.size(), 1u);
        EXPECT_EQ(run.log.fails[0].call, "gethostbyaddr");
        EXPECT_EQ(run.log.fails[0].error, HOST_NOT_FOUND);
    }
    // The reentrant call says "not found" as the C library does: result 0, no entry.
    const ProbeRun run = RunProbe({"gethostbyaddr_r"}, {{"SEAM_FAIL", "gethostbyaddr:EPERM"}});
    // The probe prints the result of gethostbyaddr_r in the errno column, so 0 here is the
    // function's return value.
    EXPECT_EQ(Number(run.Line("gethostbyaddr_r"), "errno"), 0);
}

TEST(SeamFail, OnlyRealtimeClockReadsAreCounted) {
    // Each "now" reads CLOCK_REALTIME, CLOCK_REALTIME_COARSE, then CLOCK_MONOTONIC; read 3 is
    // the second "now"'s realtime read only if monotonic reads are left out of the count.
    const ProbeRun run = RunProbe({"now", "now", "now"}, {{"SEAM_FAIL", "clock_gettime:EINVAL:3:1"}});
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    EXPECT_EQ(Number(run.Line("now", 0), "rc"), 0);
    const Fields second = run.Line("now", 1);
    EXPECT_EQ(Number(second, "rc"), -1);
    EXPECT_EQ(Number(second, "errno"), EINVAL);
    EXPECT_EQ(Text(second, "realtime"), "fail");
    // The coarse read is number 4 and thus past the single failing one, which shows that the rule
    // ends after its count.
    EXPECT_NE(Text(second, "coarse"), "fail");
    EXPECT_NE(Text(second, "monotonic"), "fail");
    EXPECT_EQ(Number(run.Line("now", 2), "rc"), 0);
    EXPECT_EQ(run.log.FailCount("clock_gettime"), 1);
}

// Eight threads make 50 calls each, 400 in all, and the rule fails numbers 101 to 200. Which
// thread gets a failure is open, but the totals are fixed at 100 failed and 300 passed; a number
// given to two calls or skipped would shift them.
TEST(SeamFail, CountsCallsFromConcurrentThreadsExactlyOnce) {
    const ProbeRun run = RunProbe({"threads-socket", "8", "50"}, {{"SEAM_FAIL", "socket:EMFILE:101:100"}});
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    const Fields line = run.Line("threads-socket");
    EXPECT_EQ(Number(line, "failed"), 100);
    EXPECT_EQ(Number(line, "ok"), 300);
    EXPECT_EQ(Number(line, "other"), 0);
    // Lines from the threads arrive whole.
    EXPECT_EQ(run.log.FailCount("socket"), 100);
    // Counting all lines, and not only parsed failures, also rules out fragments left by threads
    // writing into each other's lines.
    EXPECT_EQ(run.log.lines.size(), 100u);
    EXPECT_TRUE(run.log.unknown.empty());
}

// A close that reports EINTR on Linux has already freed the descriptor, and the injected failure
// has to behave the same way. Otherwise a program that rightly does not retry would leak
// descriptors under test only.
TEST(SeamFail, FailedCloseStillReleasesTheDescriptor) {
    const ProbeRun run = RunProbe({"close-socket", "close-socket"}, {{"SEAM_FAIL", "close:EINTR:1:1"}});
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    const Fields failed = run.Line("close-socket", 0);
    EXPECT_EQ(Number(failed, "rc"), -1);
    EXPECT_EQ(Number(failed, "errno"), EINTR);
    EXPECT_EQ(Number(failed, "open_after"), 0);
    EXPECT_EQ(Number(failed, "released"), 1);
    const Fields passed = run.Line("close-socket", 1);
    EXPECT_EQ(Number(passed, "rc"), 0);
    EXPECT_EQ(Number(passed, "released"), 1);
    // The log gives the error as a number, and EINTR is 4 on Linux. The second close passes and
    // leaves no line.
    EXPECT_EQ(run.log.lines, std::vector<std::string>{"fail close 4"});
}

// setting is the name used in SEAM_DELAY, command what the probe runs, step the printed line that
// must show the wait, and call the name expected in the log.
struct DelayCase {
    const char* setting;
    const char* command;
    const char* step;
    const char* call;
};

TEST(SeamDelay, SleepsBeforeTheRealCallAndLogsIt) {
    constexpr int DelayMs = 250;
    const DelayCase cases[] = {
        {"listen", "session", "session.listen", "listen"},
        {"connect", "session", "session.connect", "connect"},
        {"accept", "session", "session.accept", "accept"},
        {"accept", "session-alt", "session-alt.accept", "accept"},
        {"send", "session-alt", "session-alt.send", "send"},
        {"recv", "session", "session.recv", "recv"},
        {"gethostbyaddr", "gethostbyaddr", "gethostbyaddr", "gethostbyaddr"},
        {"gethostbyaddr", "gethostbyaddr_r", "gethostbyaddr_r", "gethostbyaddr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " " + c.step);
        const ProbeRun run = RunProbe({c.command}, {{"SEAM_DELAY", std::string(c.setting) + ":" + std::to_string(DelayMs)}});
        ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
        const Fields line = run.Line(c.step);
        EXPECT_GE(Number(line, "ms"), DelayMs);
        if (std::string(c.call) != "gethostbyaddr") {
            EXPECT_GE(Number(line, "rc"), 0) << "the real call must still happen";
        }
        EXPECT_EQ(run.log.lines, std::vector<std::string>{"delay " + std::string(c.call) + " " + std::to_string(DelayMs)});
    }
}

TEST(SeamDelay, SeveralCallsAtOnceAndOthersUndelayed) {
    const ProbeRun run = RunProbe({"session"}, {{"SEAM_DELAY", "connect:150,recv:200"}});
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    EXPECT_GE(Number(run.Line("session.connect"), "ms"), 150);
    EXPECT_GE(Number(run.Line("session.recv"), "ms"), 200);
    // The accept limit is the smaller of the two delays, so an accept delayed by either setting
    // would exceed it.
    EXPECT_LT(Number(run.Line("session.accept"), "ms"), 150);
    ASSERT_EQ(run.log.delays.size(), 2u);
}

// The probe asks for 30 s and must get 200 ms. The value read back from the socket and the time
// recv really waited are checked apart, and the log must hold both the asked and the given
// timeout.
TEST(SeamRcvtimeo, ReplacesTheAskedReceiveTimeout) {
    const ProbeRun run = RunProbe({"rcvtimeo", "30000"}, {{"SEAM_RCVTIMEO_MS", "200"}});
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    const Fields line = run.Line("rcvtimeo");
    EXPECT_EQ(Number(line, "rc"), 0);
    // The kernel keeps the timeout in clock ticks, so the value read back may differ a little from
    // the one given.
    EXPECT_NEAR(Number(line, "effective_ms"), 200, 10);
    EXPECT_EQ(Number(line, "recv_rc"), -1);
    // EAGAIN is how Linux reports a receive that ran into its timeout.
    EXPECT_EQ(Number(line, "recv_errno"), EAGAIN);
    EXPECT_GE(Number(line, "recv_ms"), 190);
    // Far above 200 ms to allow for a slow machine, yet far below the 30 s asked for, so an
    // unreplaced timeout cannot pass.
    EXPECT_LT(Number(line, "recv_ms"), 5000);
    ASSERT_EQ(run.log.rcvtimeos.size(), 1u);
    EXPECT_EQ(run.log.rcvtimeos[0].asked_ms, 30000);
    EXPECT_EQ(run.log.rcvtimeos[0].given_ms, 200);
}

TEST(SeamRcvtimeo, WithoutItTheAskedTimeoutHolds) {
    const ProbeRun run = RunProbe({"rcvtimeo", "300"}, {});
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    EXPECT_NEAR(Number(run.Line("rcvtimeo"), "effective_ms"), 300, 10);
    EXPECT_GE(Number(run.Line("rcvtimeo"), "recv_ms"), 290);
    EXPECT_TRUE(run.log.lines.empty());
}

// The probe connects to a listener whose queue is full: only the send timeout ends the wait.
TEST(SeamSndtimeo, ReplacesTheAskedSendTimeoutWhichEndsAConnect) {
    const ProbeRun run = RunProbe({"sndtimeo", "30000"}, {{"SEAM_SNDTIMEO_MS", "200"}});
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    const Fields line = run.Line("sndtimeo");
    EXPECT_EQ(Number(line, "rc"), 0);
    EXPECT_NEAR(Number(line, "effective_ms"), 200, 10);
    EXPECT_EQ(Number(line, "connect_rc"), -1);
    // A connect cut short by the send timeout reports EINPROGRESS on Linux, not ETIMEDOUT, which
    // tells this end apart from the kernel giving up on the connection.
    EXPECT_EQ(Number(line, "connect_errno"), EINPROGRESS);
    EXPECT_GE(Number(line, "connect_ms"), 190);
    EXPECT_LT(Number(line, "connect_ms"), 5000);
    ASSERT_EQ(run.log.sndtimeos.size(), 1u);
    EXPECT_EQ(run.log.sndtimeos[0].asked_ms, 30000);
    EXPECT_EQ(run.log.sndtimeos[0].given_ms, 200);
    EXPECT_TRUE(run.log.rcvtimeos.empty());
    EXPECT_TRUE(run.log.unknown.empty());
}

// Each setting changes its own option only.
TEST(SeamSndtimeo, WithoutItTheAskedTimeoutHoldsWhateverTheReceiveSetting) {
    // The other option is set to 100 ms, so a mix-up of the two would show as an effective 100
    // instead of 300. The second run checks the opposite direction.
    const ProbeRun run = RunProbe({"sndtimeo", "300"}, {{"SEAM_RCVTIMEO_MS", "100"}});
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    const Fields line = run.Line("sndtimeo");
    EXPECT_NEAR(Number(line, "effective_ms"), 300, 10);
    EXPECT_EQ(Number(line, "connect_errno"), EINPROGRESS);
    EXPECT_GE(Number(line, "connect_ms"), 290);
    EXPECT_TRUE(run.log.lines.empty());

    const ProbeRun receive = RunProbe({"rcvtimeo", "300"}, {{"SEAM_SNDTIMEO_MS", "100"}});
    ASSERT_EQ(receive.status, ExitStatus::Code(0)) << receive.output << receive.errors;
    EXPECT_NEAR(Number(receive.Line("rcvtimeo"), "effective_ms"), 300, 10);
    EXPECT_TRUE(receive.log.lines.empty());
}

// A mistyped setting must stop the run, since otherwise a test would go on without the fault it
// asked for. The values cover unknown names, missing or surplus parts, a call number or count of
// 0, a trailing comma, ten fractional digits and 2147483648, one more than a 32-bit int holds.
// socket and socket6 can be failed but not delayed, and a log that cannot be opened counts as
// unusable too.
TEST(SeamConfig, UnusableSettingsStopTheProcessLoudly) {
    const std::pair<const char*, const char*> cases[] = {
        {"SEAM_FAIL", "sockets:EMFILE"},   {"SEAM_FAIL", "socket"},        {"SEAM_FAIL", "socket:ENOSUCH"},
        {"SEAM_FAIL", "socket:24:0"},      {"SEAM_FAIL", "socket:24:1:0"}, {"SEAM_FAIL", "socket:24,"},
        {"SEAM_FAIL", "socket:24:1:1:1"},  {"SEAM_DELAY", "socket:100"},   {"SEAM_DELAY", "connect:soon"},
        {"SEAM_NOW", "noon"},              {"SEAM_NOW", "1.1234567890"},   {"SEAM_NOW", "1."},
        {"SEAM_SKIP_SLEEP", "yes"},        {"SEAM_RCVTIMEO_MS", "-1"},     {"SEAM_SETTIME_ERRNO", "ENOSUCH"},
        {"SEAM_SNDTIMEO_MS", "-1"},        {"SEAM_SNDTIMEO_MS", "2147483648"}, {"SEAM_DELAY", "socket6:100"},
        {"SEAM_FAIL", "socket7:EAFNOSUPPORT"},
        {"SEAM_LOG", "/nonexistent-dir/seam.log"},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(std::string(name) + "=" + value);
        // fds needs no operands and would print a line if it ran, so the empty output checked
        // below shows that the process stopped before the first command.
        const ProbeRun run = RunProbe({"fds"}, {{name, value}});
        EXPECT_EQ(run.status, ExitStatus::Code(BadConfigExitCode)) << run.output;
        EXPECT_NE(run.errors.find(std::string("seam: unusable ") + name), std::string::npos) << run.errors;
        EXPECT_EQ(run.output, "");
    }
}

// Control for the other tests: with the same variables set but no preloading, the socket opens and
// the clock is not pinned, so the effects seen elsewhere come from the interposer and not from the
// probe.
TEST(SeamConfig, NotPreloadedNothingIsIntercepted) {
    const ProbeRun run = RunProbe({"socket", "now"}, {{"SEAM_FAIL", "socket:EMFILE"}, {"SEAM_NOW", "5"}}, false);
    ASSERT_EQ(run.status, ExitStatus::Code(0)) << run.output << run.errors;
    EXPECT_GE(Number(run.Line("socket"), "rc"), 0);
    EXPECT_NE(Text(run.Line("now"), "realtime"), "5.000000000");
}

}  // namespace
}  // namespace support
