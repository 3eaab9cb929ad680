// The kernel services. The zone's conversion and the sleep and thread calls run here; every
// call that reads or sets the clock runs in a probe process with the seam preloaded, each
// case with its own zone and seam settings.
#include "platform/doscalls.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "u_datetime/u_datetime.h"

namespace {

// Two routes test the date, clock, sleep, thread and exit calls. Zone conversion, sleeping and a
// plain thread start run inside the test process, which puts back the zone or signal handler it
// changed. The other tests start the probe program, gather its output, error text and way of
// ending in a ProbeRun, and parse the printed line. Clock readings are rebuilt into a TimeRecord
// and compared as text through Show; clock settings are also checked against the events the seam
// logged. A probe's output is read before its end is awaited, and its log only after that.
constexpr int EndMs = 10000;
// These are POSIX TZ rules, whose sign is the reverse of the everyday one: the offset is what
// local time needs added to give UTC, so CET-1 is UTC+1 and EST5 is UTC-5. Spelling out the rules
// keeps the expected values independent of the zone files installed.
constexpr const char* Utc = "UTC0";
// Summer time runs from the last Sunday in March, at 02:00 by default, to the last Sunday in
// October at 03:00 local time.
constexpr const char* Berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* BerlinNoDst = "CET-1";
constexpr const char* NewYork = "EST5EDT,M3.2.0,M11.1.0";
// The angle brackets let the zone's name hold a sign and digits. The offset -5:45 means UTC+5:45,
// which a record shows as timezone -345.
constexpr const char* Kathmandu = "<+0545>-5:45";

// Narrows plain ints to the record's field types, so a case can be written as one row. The
// timezone is in minutes to add to local time for UTC, -120 for Berlin in summer, and weekday 0 is
// Sunday.
TimeRecord Record(int year, int month, int day, int hours, int minutes, int seconds, int hundredths, int zone,
                  int weekday = 0) {
    TimeRecord record{};
    record.hours = static_cast<std::uint8_t>(hours);
    record.minutes = static_cast<std::uint8_t>(minutes);
    record.seconds = static_cast<std::uint8_t>(seconds);
    record.hundredths = static_cast<std::uint8_t>(hundredths);
    record.day = static_cast<std::uint8_t>(day);
    record.month = static_cast<std::uint8_t>(month);
    record.year = static_cast<std::uint16_t>(year);
    record.timezone = static_cast<std::int16_t>(zone);
    record.weekday = static_cast<std::uint8_t>(weekday);
    return record;
}

// One text for the whole record lets a single comparison cover all nine fields and print both
// sides when they differ. Even the largest field values need only 53 characters and the
// terminator, so 80 bytes hold any record.
std::string Show(const TimeRecord& r) {
    char text[80];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%02u zone %d weekday %u", r.year, r.month,
                  r.day, r.hours, r.minutes, r.seconds, r.hundredths, r.timezone, r.weekday);
    return text;
}

// Sets this process's zone for the conversion; the previous one comes back at the end.
class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ"); tz != nullptr) {
            // Copied, because the pointer from getenv may no longer be valid once setenv has
            // changed the variable.
            saved_ = tz;
        }
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            // A variable that was absent is removed again: an empty TZ would select UTC, not the
            // machine's default zone.
            unsetenv("TZ");
        }
        tzset();
    }
    static void UseZone(const char* zone) {
        ASSERT_EQ(setenv("TZ", zone, 1), 0);
        // The C library keeps the zone it last parsed, and localtime_r need not look at TZ again,
        // so the change is made to count here.
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

// A probe run with the seam in front of the clock calls; "" for an environment value
// leaves the variable out.
struct ProbeRun {
    // Empty when the probe did not start or did not end in time, so a check of the exit code has
    // to test for a value first.
    std::optional<ChildEnd> end;
    std::string output;
    std::string errors;
    std::vector<std::string> log;  // the seam's events, one per line

    // How the probe ended and what it said, for a failure message.
    std::string Story() const { return ToString(end) + "; output \"" + output + "\"; errors \"" + errors + "\""; }
};

ProbeRun RunClockProbe(const std::vector<std::string>& arguments, const char* zone,
                       std::vector<std::pair<std::string, std::string>> seam_settings) {
    // Declared before the probe and so destroyed after it: the directory outlives the process that
    // writes its log there.
    TempDir dir;
    const std::string log_path = dir.File("seam.log");
    ChildOptions options;
    options.argv.push_back(DOSCALLS_PROBE_PATH);
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.setenv = {{"LD_PRELOAD", SEAM_LIBRARY_PATH}, {"SEAM_LOG", log_path}, {"TZ", zone}};
    // Seam settings the test itself was started with must not reach the probe. A case names the
    // ones it wants in seam_settings.
    options.unsetenv = {"SEAM_NOW", "SEAM_SETTIME_ERRNO", "SEAM_SKIP_SLEEP", "SEAM_FAIL", "SEAM_DELAY", "SEAM_TRUE_TIME"};
    // Preloading puts the seam ahead of the AddressSanitizer runtime, which otherwise refuses to
    // start when it is not first. Options already set are kept and the new one is joined with a
    // colon: "a=1" becomes "a=1:verify_asan_link_order=0".
    std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
    options.setenv.emplace_back("ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0");
    options.setenv.insert(options.setenv.end(), seam_settings.begin(), seam_settings.end());
    ProbeRun run;
    Child probe(options);
    if (!probe.started()) {
        return run;
    }
    // Read before waiting, since a pipe holds a limited amount: a probe that filled it would block
    // in its write and not reach its end. Reading and waiting each have their own limit of 10 s.
    run.output = probe.ReadAllOutput(EndMs);
    run.end = probe.Wait(EndMs);
    run.errors = probe.ReadAllErrors(1000);
    // Read after the probe's end, when no more events can come. A log that was not created reads
    // as empty and gives no events.
    std::istringstream log(FileContent(log_path));
    for (std::string line; std::getline(log, line);) {
        run.log.push_back(line);
    }
    return run;
}

// Keeps the attempts to set the clock in their order and drops other events. The prefix also
// matches "settime-failed", so refused attempts are included.
std::vector<std::string> SettimeEvents(const std::vector<std::string>& log) {
    std::vector<std::string> events;
    for (const std::string& line : log) {
        if (line.rfind("settime", 0) == 0) {
            events.push_back(line);
        }
    }
    return events;
}

// Runs the probe without preloading the seam, for the modes that do not require it; the log stays
// empty. With a stdout_file the output member stays empty too, and the caller reads the file.
ProbeRun RunPlainProbe(const std::vector<std::string>& arguments, const std::string& stdout_file = "") {
    ChildOptions options;
    options.argv.push_back(DOSCALLS_PROBE_PATH);
    options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
    options.stdout_file = stdout_file;
    ProbeRun run;
    Child probe(options);
    if (!probe.started()) {
        return run;
    }
    if (stdout_file.empty()) {
        run.output = probe.ReadAllOutput(EndMs);
    }
    run.end = probe.Wait(EndMs);
    run.errors = probe.ReadAllErrors(1000);
    return run;
}

// False for a probe that never started or was killed for taking too long, and for one ended by a
// signal, so a signal number cannot pass for an exit code.
bool ExitedWith(const std::optional<ChildEnd>& end, int code) {
    return end && end->exited && end->code == code;
}

}  // namespace

// ---- Local time in this machine's zone ------------------------------------------------------

using UtcOfLocalTimeTest = ZoneTest;

// For example, 09:05:07 in Berlin on 13 October is 845197507 - 7200 = 845190307, but with the rule
// that has no summer time only 3600 is taken off. The same reading in Kathmandu loses 345 * 60 =
// 20700 seconds. New York lies west of UTC, so there the offset is added.
TEST_F(UtcOfLocalTimeTest, PlacesALocalDateAndTimeByTheZonesRulesForThatDate) {
    // 13 October 1996 09:05:07 read as UTC; Berlin is on summer time then (UTC+2).
    constexpr std::int64_t OctoberAsUtc = 845197507;
    // 15 January 2024 10:00:00 read as UTC; Berlin on winter time (UTC+1).
    constexpr std::int64_t JanuaryAsUtc = 1705312800;
    struct Case {
        const char* zone;
        TimeRecord record;
        std::int64_t seconds;
    };
    // Only the date and time are read: hundredths, timezone and weekday may be anything.
    const Case cases[] = {
        {Utc, Record(1996, 10, 13, 9, 5, 7, 42, -1), OctoberAsUtc},
        {Berlin, Record(1996, 10, 13, 9, 5, 7, 42, -1), OctoberAsUtc - 2 * 3600},
        {Berlin, Record(2024, 1, 15, 10, 0, 0, 99, 7, 5), JanuaryAsUtc - 3600},
        {NewYork, Record(2024, 1, 15, 10, 0, 0, 0, 300), JanuaryAsUtc + 5 * 3600},
        {Kathmandu, Record(1996, 10, 13, 9, 5, 7, 0, 0), OctoberAsUtc - 345 * 60},
        {BerlinNoDst, Record(1996, 10, 13, 9, 5, 7, 0, 32767), OctoberAsUtc - 3600},
        // -1 seconds is a real instant, not a failure.
        {Utc, Record(1969, 12, 31, 23, 59, 59, 0, -1), -1},
        {Utc, Record(2099, 12, 31, 23, 59, 59, 99, -1), 4102444799},
    };
    for (const Case& c : cases) {
        UseZone(c.zone);
        const std::optional<std::int64_t> seconds = UtcOfLocalTime(c.record);
        // Success is judged by the presence of a value, because -1 is a valid result; reading an
        // empty optional would be undefined.
        ASSERT_TRUE(seconds.has_value()) << c.zone << ", " << Show(c.record);
        EXPECT_EQ(*seconds, c.seconds) << c.zone << ", " << Show(c.record);
    }
}

// ---- Reading the clock ---------------------------------------------------------------------

TEST(DosGetDateTime, FillsEveryFieldFromTheClockInThisMachinesZone) {
    struct Case {
        const char* zone;
        const char* now;  // the instant the seam pins the clock to
        std::int64_t seconds;
        // What is left after the record's cut to hundredths: 987654321 ns is stored as 98 and
        // comes back as 980000000.
        std::int32_t nanoseconds;
        TimeRecord record;
    };
    // Saturday 31 August 2024 23:30:00.987654321 UTC, and one nanosecond before 2024 in UTC.
    const Case cases[] = {
        {Utc, "1725147000.987654321", 1725147000, 980000000, Record(2024, 8, 31, 23, 30, 0, 98, 0, 6)},
        {Berlin, "1725147000.987654321", 1725147000, 980000000, Record(2024, 9, 1, 1, 30, 0, 98, -120, 0)},
        {NewYork, "1725147000.987654321", 1725147000, 980000000, Record(2024, 8, 31, 19, 30, 0, 98, 240, 6)},
        {Kathmandu, "1725147000.000000000", 1725147000, 0, Record(2024, 9, 1, 5, 15, 0, 0, -345, 0)},
        {Berlin, "1704067199.999999999", 1704067199, 990000000, Record(2024, 1, 1, 0, 59, 59, 99, -60, 1)},
        {NewYork, "1704067199.999999999", 1704067199, 990000000, Record(2023, 12, 31, 18, 59, 59, 99, 300, 0)},
        {BerlinNoDst, "845193907.420000000", 845193907, 420000000, Record(1996, 10, 13, 9, 5, 7, 42, -60, 0)},
    };
    // At 23:30 UTC on Saturday 31 August, Berlin is two hours ahead, so hour, day, month and
    // weekday must all turn together: 01:30 on 1 September, weekday 0. In the last second of 2023
    // UTC, Berlin is already in 2024 while New York is still in 2023.
    for (const Case& c : cases) {
        const ProbeRun run = RunClockProbe({"get"}, c.zone, {{"SEAM_NOW", c.now}});
        ASSERT_TRUE(ExitedWith(run.end, 0)) << run.Story();
        TimeRecord got{};
        // The return code starts at 1, so a value that was not parsed cannot look like success.
        unsigned rc = 1, hours = 0, minutes = 0, seconds = 0, hundredths = 0, day = 0, month = 0, year = 0;
        unsigned weekday = 0;
        int zone = 0;
        ASSERT_EQ(std::sscanf(run.output.c_str(), "rc %u %u %u %u %u %u %u %u %d %u", &rc, &hours, &minutes,
                              &seconds, &hundredths, &day, &month, &year, &zone, &weekday),
                  10)
            << run.output;
        ASSERT_EQ(rc, 0u) << c.zone << " " << c.now;
        got = Record(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                     static_cast<int>(hours), static_cast<int>(minutes), static_cast<int>(seconds),
                     static_cast<int>(hundredths), zone, static_cast<int>(weekday));
        EXPECT_EQ(Show(got), Show(c.record)) << c.zone << " at " << c.now;

        // The record names the instant read, to the hundredth, wherever it is converted.
        const std::optional<UtcInstant> instant = UtcOfRecord(got, UtcOfLocalTime);
        ASSERT_TRUE(instant.has_value());
        // This process stays in its own zone while the record comes from c.zone, so the match has
        // to rest on the record's timezone: 01:30:00 with -120 is 23:30:00 UTC, or 1725147000.
        EXPECT_EQ(instant->seconds, c.seconds) << c.zone << " at " << c.now;
        EXPECT_EQ(instant->nanoseconds, c.nanoseconds) << c.zone << " at " << c.now;
    }
}

// Read again and again on the clock as it runs, over more than two seconds: every reading is
// the date and time of its own second, also after the first of a second was converted.
TEST(DosGetDateTime, EveryReadingIsOfItsOwnSecondOnTheRunningClock) {
    // The 24 pauses between 25 readings last at least 2.4 s, so at least two turns of a second are
    // crossed wherever in a second the first reading falls.
    constexpr int Readings = 25;  // 100 ms apart
    // Without SEAM_NOW the clock is not pinned, but the seam is still preloaded because the probe
    // refuses its clock modes without it.
    const ProbeRun run = RunClockProbe({"get-running", std::to_string(Readings)}, Utc, {});
    ASSERT_TRUE(ExitedWith(run.end, 0)) << run.Story();
    std::istringstream lines(run.output);
    int read = 0;
    int checked = 0;
    long long first_second = -1;
    long long last_second = -1;
    // The count goes up in the loop header, so readings skipped by the continue below are counted
    // as well.
    for (std::string line; std::getline(lines, line); ++read) {
        unsigned rc = 1, hours = 0, minutes = 0, seconds = 0, hundredths = 0, day = 0, month = 0, year = 0;
        unsigned weekday = 0;
        int zone = 1;
        long long before = 0, after = 0;
        long before_ns = 0, after_ns = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "rc %u %u %u %u %u %u %u %u %d %u %lld %ld %lld %ld", &rc, &hours,
                              &minutes, &seconds, &hundredths, &day, &month, &year, &zone, &weekday, &before,
                              &before_ns, &after, &after_ns),
                  14)
            << line;
        ASSERT_EQ(rc, 0u) << line;
        if (before != after) {
            continue;  // read across a second's turn: either second would be right
        }
        ++checked;
        first_second = first_second < 0 ? before : first_second;
        last_second = before;
        const time_t instant = static_cast<time_t>(before);
        tm utc{};
        ASSERT_NE(gmtime_r(&instant, &utc), nullptr);
        // The expected date and time come from gmtime_r on the bracketing second, independent of
        // the call under test. The hundredths are copied from the reading, so this comparison says
        // nothing about them; the two bounds below check them.
        const TimeRecord expected =
            Record(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, std::min(utc.tm_sec, 59),
                   static_cast<int>(hundredths), 0, utc.tm_wday);
        const TimeRecord got = Record(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                                      static_cast<int>(hours), static_cast<int>(minutes), static_cast<int>(seconds),
                                      static_cast<int>(hundredths), zone, static_cast<int>(weekday));
        EXPECT_EQ(Show(got), Show(expected)) << line;
        // A hundredth is 10000000 ns, and both bounds are cut the same way as the reading. With
        // 123456789 ns before and 139999999 ns after, 12 and 13 are accepted. This works only
        // because both clock readings lie in the same second.
        EXPECT_GE(hundredths, static_cast<unsigned>(before_ns / 10000000)) << line;
        EXPECT_LE(hundredths, static_cast<unsigned>(after_ns / 10000000)) << line;
    }
    EXPECT_EQ(read, Readings);
    // Some 2.4 s hold two or three turns of a second, and each turn can spoil at most one reading.
    EXPECT_GE(checked, Readings - 3);
    EXPECT_GE(last_second - first_second, 2) << "the readings did not span two turns of a second";
}

// The probe still exits with 0, since it reports the error in its output. Only the code is parsed,
// as the other fields mean nothing after a failed reading.
TEST(DosGetDateTime, AClockThatCannotBeReadGivesAPositiveErrorCode) {
    const ProbeRun run = RunClockProbe({"get"}, Utc, {{"SEAM_FAIL", "clock_gettime:EINVAL"}});
    ASSERT_TRUE(ExitedWith(run.end, 0)) << run.Story();
    unsigned rc = 0;
    ASSERT_EQ(std::sscanf(run.output.c_str(), "rc %u", &rc), 1) << run.output;
    EXPECT_NE(rc, 0u);
}

// ---- Setting the clock ---------------------------------------------------------------------

TEST(DosSetDateTime, SetsTheInstantToTheNanosecondOrSaysWhyNot) {
    struct Case {
        const char* what;
        std::int64_t seconds;
        std::int32_t nanoseconds;
        int settime_errno;  // 0: the seam lets the setting succeed
        std::uint32_t rc;
        std::vector<std::string> events;
    };
    // In a failed event the last number is the errno, 1 for EPERM and 22 for EINVAL. The last
    // three rows inject no error, yet expect an event with 22: such instants are passed on to the
    // clock call and its refusal is translated, not filtered out beforehand.
    const Case cases[] = {
        {"an instant", 845193907, 420000000, 0, 0, {"settime 845193907 420000000"}},
        {"to the nanosecond", 1735689600, 6234567, 0, 0, {"settime 1735689600 6234567"}},
        {"1970 itself", 0, 0, 0, 0, {"settime 0 0"}},
        {"beyond 32-bit seconds", 4102444799, 999999999, 0, 0, {"settime 4102444799 999999999"}},
        {"no right to set the clock", 845193907, 420000000, EPERM, 5, {"settime-failed 845193907 420000000 1"}},
        {"refused by the kernel", 845193907, 420000000, EINVAL, 1340, {"settime-failed 845193907 420000000 22"}},
        {"an instant before 1970", -1, 990000000, 0, 1340, {"settime-failed -1 990000000 22"}},
        {"long before 1970", -2208988800, 0, 0, 1340, {"settime-failed -2208988800 0 22"}},
        {"nanoseconds out of range", 845193907, 1000000000, 0, 1340, {"settime-failed 845193907 1000000000 22"}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> seam;
        if (c.settime_errno != 0) {
            seam.emplace_back("SEAM_SETTIME_ERRNO", std::to_string(c.settime_errno));
        }
        const ProbeRun run =
            RunClockProbe({"set", std::to_string(c.seconds), std::to_string(c.nanoseconds)}, Utc, seam);
        ASSERT_TRUE(ExitedWith(run.end, 0)) << c.what << ": " << run.Story();
        EXPECT_EQ(run.output, "rc " + std::to_string(c.rc) + "\n") << c.what;
        // Comparing the whole list also proves that there was exactly one attempt; a second try
        // after a refusal would add an event.
        EXPECT_EQ(SettimeEvents(run.log), c.events) << c.what;
    }
}

// ---- Sleeping ------------------------------------------------------------------------------

namespace {

// Atomic because a signal handler changes it; a lock-free atomic is among the few things a handler
// may touch.
std::atomic<int> interruptions{0};

void CountInterruption(int) {
    interruptions.fetch_add(1);
}

}  // namespace

TEST(DosSleep, SleepsTheFullTimeAcrossInterruptions) {
    ASSERT_EQ(std::getenv("SEAM_SKIP_SLEEP"), nullptr) << "this test needs real sleeps";
    struct sigaction action {};
    action.sa_handler = CountInterruption;
    action.sa_flags = 0;  // no SA_RESTART: every signal cuts the sleep short
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    // The handler must be in place before the interrupting thread starts, since SIGUSR1 ends the
    // process by default.
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // Signals are aimed at this very thread. One sent to the process as a whole could be delivered
    // to another thread and leave the sleep undisturbed.
    const pthread_t sleeper = pthread_self();
    std::atomic<bool> awake{false};
    std::thread interrupter([&] {
        // Every 20 ms while the sleep lasts, 3 s at most.
        for (int sent = 0; sent < 150 && !awake.load(); ++sent) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!awake.load()) {
                pthread_kill(sleeper, SIGUSR1);
            }
        }
    });
    // The steady clock is used so that a change of the system time during the test cannot distort
    // the measured length.
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t rc = DosSleep(300);
    const auto slept = std::chrono::steady_clock::now() - start;
    awake.store(true);
    // Joined before the old handler comes back: a signal sent just as the sleep ended would
    // otherwise meet the default action and end the test process.
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(rc, 0u);
    // A 300 ms sleep with a signal about every 20 ms should see around 15 of them; asking for 5
    // leaves room for a slow machine.
    EXPECT_GE(interruptions.load(), 5) << "the sleep was hardly interrupted; the test proves nothing";
    EXPECT_GE(slept, std::chrono::milliseconds(300));
    // Each interrupted sleep goes on with what was left, not with the whole time again.
    EXPECT_LT(slept, std::chrono::milliseconds(1500));
}

TEST(DosSleep, ReturnsAtOnceForZero) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DosSleep(0), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

// ---- Threads -------------------------------------------------------------------------------

namespace {

struct ThreadReport {
    int parameter_seen = 0;
    pthread_t thread{};
    std::size_t stack_bytes = 0;
    std::atomic<bool> done{false};  // the thread's last touch of the report
};

// Runs on the new thread and writes its findings through the pointer it was given, so the marker
// 4711 shows up only if the right parameter arrived. The stack size is asked of the running thread
// and is what it really got, not what was requested; if the query fails it stays 0 and the size
// check fails.
void Report(void* parameter) {
    auto* report = static_cast<ThreadReport*>(parameter);
    report->parameter_seen = 4711;
    report->thread = pthread_self();
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &report->stack_bytes);
        pthread_attr_destroy(&attributes);
    }
    // Stored last: once the test sees true, the plain fields written before it can be read without
    // a data race.
    report->done.store(true);
}

// Must return true before the other fields of the report are read. It polls every millisecond for
// about 5 s, and the final load still counts a thread that finished at the limit.
bool AwaitDone(const ThreadReport& report) {
    for (int waited_ms = 0; waited_ms < 5000 && !report.done.load(); ++waited_ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return report.done.load();
}

}  // namespace

TEST(DosCreateThread, RunsTheProcedureWithItsParameterOnANewThread) {
    ThreadReport first;
    ThreadReport second;
    std::uint32_t first_id = 0;
    std::uint32_t second_id = 0;
    // 16 KiB is what the server asks for.
    ASSERT_EQ(DosCreateThread(first_id, Report, &first, 0, 16384), 0u);
    ASSERT_EQ(DosCreateThread(second_id, Report, &second, 0, 16384), 0u);
    ASSERT_TRUE(AwaitDone(first));
    ASSERT_TRUE(AwaitDone(second));
    EXPECT_EQ(first.parameter_seen, 4711);
    EXPECT_EQ(second.parameter_seen, 4711);
    EXPECT_FALSE(pthread_equal(first.thread, pthread_self()));
    EXPECT_NE(first_id, second_id);
    // Only 16 KiB were asked for, so this shows that the call raises a small request to at least
    // 256 KiB.
    EXPECT_GE(first.stack_bytes, 256u * 1024);
}

// The probe's thread asks for 16384 bytes and then writes to 192 * 1024 = 196608 bytes of its
// stack. It runs in a process of its own because an overflow would end that process by a signal,
// which ExitedWith reports as a failure.
TEST(DosCreateThread, AThreadHasRoomForMoreThan128KiBOfStack) {
    const ProbeRun run = RunPlainProbe({"stack", "192"});
    ASSERT_TRUE(ExitedWith(run.end, 0)) << run.Story();
    EXPECT_EQ(run.output, "used 192\n");
}

// After a failed start the probe still waits 300 ms before it prints "ran 0", so a procedure that
// started in spite of the error would be noticed.
TEST(DosCreateThread, AFailedStartReportsAnErrorAndRunsNothing) {
    // Injected into the probe's thread creation; the probe sets no clock.
    const ProbeRun run = RunClockProbe({"thread"}, Utc, {{"SEAM_FAIL", "pthread_create:EAGAIN"}});
    ASSERT_TRUE(ExitedWith(run.end, 0)) << run.Story();
    unsigned rc = 0;
    int ran = -1;
    ASSERT_EQ(std::sscanf(run.output.c_str(), "rc %u ran %d", &rc, &ran), 2) << run.output;
    EXPECT_NE(rc, 0u);
    EXPECT_EQ(ran, 0);

    // The same run without the injected failure has to succeed; otherwise the error above could
    // come from something other than the injection.
    const ProbeRun control = RunClockProbe({"thread"}, Utc, {});
    EXPECT_EQ(control.output, "rc 0 ran 1\n");
}

// ---- Ending the process --------------------------------------------------------------------

TEST(DosExit, FromASecondThreadEndsTheProcessWhileMainSleeps) {
    // If main woke up, the probe would end with 42, which is not among these codes, so that ending
    // cannot pass for the second thread's exit.
    for (const int code : {99, 0, 1}) {
        TempDir dir;
        const std::string out = dir.File("out");
        const auto start = std::chrono::steady_clock::now();
        // Output goes to a file because the console holds it back there until a block is full, a
        // flush or the end. Through a pipe the line would arrive at once and prove nothing about
        // the exit.
        const ProbeRun run = RunPlainProbe({"exit-thread", std::to_string(code)}, out);
        // Main sleeps 20 s; the end comes long before that, with the code asked for.
        EXPECT_TRUE(ExitedWith(run.end, code)) << code << ": " << run.Story();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        // The line was held in the file's block; the exit wrote it out.
        EXPECT_EQ(FileContent(out), "written before the exit\r\n") << code;
    }
}
