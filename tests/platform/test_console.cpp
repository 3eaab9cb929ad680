// The console through a probe process, since what is observed is where the bytes are while
// the probe runs and after it ends.
#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "probe_common.h"
#include "tests/support/support.h"

namespace {

constexpr int ReadyMs = 5000;
constexpr int EndMs = 10000;
constexpr std::size_t BlockBytes = 4096;

ChildOptions ToPipe(std::vector<std::string> steps) {
    ChildOptions options;
    options.argv.push_back(CONSOLE_PROBE_PATH);
    options.argv.insert(options.argv.end(), steps.begin(), steps.end());
    return options;
}

ChildOptions ToFile(const std::string& file, std::vector<std::string> steps) {
    ChildOptions options = ToPipe(std::move(steps));
    options.stdout_file = file;
    return options;
}

bool IsPrefix(const std::string& prefix, const std::string& text) {
    return text.compare(0, prefix.size(), prefix) == 0 && prefix.size() <= text.size();
}

// Moves at past lines 0, 1, 2, ... of a numbered run, each whole with its CR LF, as far as
// they stand in written; how many there were.
std::size_t SkipNumberedLines(const std::string& written, std::size_t& at) {
    std::size_t count = 0;
    while (at < written.size()) {
        const std::string line = NumberedLine(static_cast<int>(count)) + "\r\n";
        if (written.compare(at, line.size(), line) != 0) {
            break;
        }
        at += line.size();
        ++count;
    }
    return count;
}

}  // namespace

TEST(ConsoleToPipe, EveryWriteIsReadableAtOnce) {
    struct Case {
        std::vector<std::string> steps;
        std::string arrives;
    };
    const Case cases[] = {
        {{"write:partial"}, "partial"},
        {{"line:abc"}, "abc\r\n"},
        {{"write:a", "write:b", "line:", "write:c"}, "ab\r\nc"},
        {{"lpat:600"}, Pattern(600) + "\r\n"},  // longer than a short line
    };
    for (const Case& c : cases) {
        std::vector<std::string> steps = c.steps;
        steps.insert(steps.end(), {"sync", "exit:0"});
        Child probe(ToPipe(steps));
        ASSERT_TRUE(probe.started());
        ASSERT_TRUE(probe.AwaitReady(ReadyMs));
        // The probe now waits for us: what it wrote must already be there.
        EXPECT_EQ(probe.ReadOutput(c.arrives.size(), 2000), c.arrives) << c.steps[0];
        EXPECT_TRUE(probe.Running());
        probe.Release();
        const auto end = probe.Wait(EndMs);
        ASSERT_TRUE(end && end->exited && end->code == 0) << ToString(end);
        EXPECT_EQ(probe.ReadAllOutput(1000), "") << c.steps[0];
    }
}

// A log reader that goes away costs the output written after it, not the process.
TEST(ConsoleToPipe, AReaderThatGoesAwayLosesTheOutputNotTheProcess) {
    Child probe(ToPipe({"line:before", "sync", "line:after", "lpat:20000", "write:tail", "exit:7"}));
    ASSERT_TRUE(probe.started());
    ASSERT_EQ(probe.ReadOutput(8, ReadyMs), "before\r\n");
    ASSERT_TRUE(probe.AwaitReady(ReadyMs));
    probe.CloseOutput();
    probe.Release();
    const auto end = probe.Wait(EndMs);
    ASSERT_TRUE(end && end->exited && end->code == 7) << ToString(end);
}

// Held output goes out when the program says it is about to wait, not only at its end.
TEST(ConsoleToFile, AFlushPassesOnEverythingHeld) {
    TempDir dir;
    const std::string out = dir.File("out");
    Child probe(ToFile(out, {"line:hello", "write:rule", "flush", "sync", "line:later", "exit:0"}));
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.AwaitReady(ReadyMs));
    EXPECT_EQ(FileContent(out), "hello\r\nrule");
    probe.Release();
    const auto end = probe.Wait(EndMs);
    ASSERT_TRUE(end && end->exited && end->code == 0) << ToString(end);
    EXPECT_EQ(FileContent(out), "hello\r\nrulelater\r\n");
}

TEST(ConsoleToFile, OutputIsHeldUntilTheProcessEnds) {
    TempDir dir;
    const std::string out = dir.File("out");
    Child probe(ToFile(out, {"line:hello", "write:tail", "sync", "exit:3"}));
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.AwaitReady(ReadyMs));
    EXPECT_EQ(FileContent(out), "");
    probe.Release();
    const auto end = probe.Wait(EndMs);
    ASSERT_TRUE(end && end->exited && end->code == 3) << ToString(end);
    EXPECT_EQ(FileContent(out), "hello\r\ntail");
}

TEST(ConsoleToFile, AFullBlockIsWrittenOutWhileRunning) {
    TempDir dir;
    const std::string out = dir.File("out");
    const std::string all = Pattern(3000) + "\r\n" + Pattern(3000) + "\r\n";
    Child probe(ToFile(out, {"lpat:3000", "lpat:3000", "sync", "exit:0"}));
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.AwaitReady(ReadyMs));
    const std::string so_far = FileContent(out);
    EXPECT_GT(so_far.size(), 0u);
    EXPECT_LE(so_far.size(), BlockBytes);
    EXPECT_TRUE(IsPrefix(so_far, all));
    probe.Release();
    const auto end = probe.Wait(EndMs);
    ASSERT_TRUE(end && end->exited && end->code == 0) << ToString(end);
    EXPECT_EQ(FileContent(out), all);
}

TEST(ConsoleToFile, AllIsWrittenOutAtEveryNormalEnd) {
    // DosExit is how the programs end; returning from main is an end of the process too.
    for (const std::string end_step : {"exit:0", "exit:99", "return:0"}) {
        TempDir dir;
        const std::string out = dir.File("out");
        Child probe(ToFile(out, {"line:one", "write:two", end_step}));
        ASSERT_TRUE(probe.started());
        const auto end = probe.Wait(EndMs);
        ASSERT_TRUE(end && end->exited) << ToString(end);
        EXPECT_EQ(FileContent(out), "one\r\ntwo") << end_step;
    }
}

TEST(Console, TextsLargerThanABlockArriveWholeAndInOrder) {
    const std::string expected = "first\r\n" + Pattern(20000) + Pattern(5000) + "\r\nlast\r\n";
    const std::vector<std::string> steps = {"line:first", "wpat:20000", "lpat:5000", "line:last", "exit:0"};
    {
        Child probe(ToPipe(steps));
        ASSERT_TRUE(probe.started());
        EXPECT_EQ(probe.ReadAllOutput(EndMs), expected);
        const auto end = probe.Wait(EndMs);
        EXPECT_TRUE(end && end->exited && end->code == 0) << ToString(end);
    }
    {
        TempDir dir;
        const std::string out = dir.File("out");
        Child probe(ToFile(out, steps));
        ASSERT_TRUE(probe.started());
        const auto end = probe.Wait(EndMs);
        ASSERT_TRUE(end && end->exited && end->code == 0) << ToString(end);
        EXPECT_EQ(FileContent(out), expected);
    }
}

TEST(ConsoleToFile, AStopSignalWritesOutEverythingAndStillStops) {
    struct Case {
        const char* name;
        bool from_outside;  // sent by the test while the probe waits, or by the probe itself
    };
    const Case cases[] = {{"TERM", true}, {"INT", true}, {"HUP", true},
                          {"TERM", false}, {"INT", false}, {"HUP", false}};
    // More than a block, so part of it is out already and the rest held when the signal comes.
    const std::string expected = "one\r\n" + Pattern(5000) + "\r\nthree\r\n";
    for (const Case& c : cases) {
        const int signal_number = StopSignalNamed(c.name);
        // A signal the probe sends itself is taken by the watching thread while the probe
        // waits; nothing after it is ever written.
        const std::string step = c.from_outside ? "sync" : std::string("kill:") + c.name;
        TempDir dir;
        const std::string out = dir.File("out");
        Child probe(ToFile(out, {"line:one", "lpat:5000", "line:three", step, "pause", "line:never", "exit:0"}));
        ASSERT_TRUE(probe.started());
        if (c.from_outside) {
            ASSERT_TRUE(probe.AwaitReady(ReadyMs));
            ASSERT_EQ(kill(probe.pid(), signal_number), 0);
        }
        const auto end = probe.Wait(EndMs);
        ASSERT_TRUE(end) << c.name;
        EXPECT_FALSE(end->exited) << c.name << ": " << ToString(end);
        EXPECT_EQ(end->code, signal_number) << c.name << ": " << ToString(end);
        EXPECT_EQ(FileContent(out), expected) << c.name << (c.from_outside ? " from outside" : " from itself");
    }
}

// Stop signals of every kind fired together from several threads at a probe that writes
// all the while: the process ends by one of them, and every line it wrote is in the file.
TEST(ConsoleToFile, SeveralStopSignalsAtOnceLoseNoWrittenLine) {
    const std::uint64_t seed = support::TestSeed();
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    constexpr int Lines = 300000;
    for (int round = 0; round < 20; ++round) {
        TempDir dir;
        const std::string out = dir.File("out");
        Child probe(ToFile(out, {"line:first", "sync", "lines:" + std::to_string(Lines), "pause", "exit:0"}));
        ASSERT_TRUE(probe.started());
        // Ready means the probe watches its stop signals; before that they act by default.
        ASSERT_TRUE(probe.AwaitReady(ReadyMs));
        probe.Release();
        const timespec pause{0, delay_us(random) * 1000L};
        nanosleep(&pause, nullptr);
        std::vector<std::thread> senders;
        for (const int signal_number : {SIGTERM, SIGTERM, SIGINT, SIGHUP, SIGTERM, SIGHUP}) {
            senders.emplace_back([&probe, signal_number] { kill(probe.pid(), signal_number); });
        }
        for (std::thread& sender : senders) {
            sender.join();
        }
        const auto end = probe.Wait(EndMs);
        ASSERT_TRUE(end && !end->exited) << ToString(end) << ", VASKORA_SEED=" << seed;
        EXPECT_TRUE(end->code == SIGTERM || end->code == SIGINT || end->code == SIGHUP) << ToString(end);
        const std::string written = FileContent(out);
        ASSERT_EQ(written.substr(0, 7), "first\r\n") << "round " << round << ", VASKORA_SEED=" << seed;
        std::size_t at = 7;
        const std::size_t count = SkipNumberedLines(written, at);
        EXPECT_EQ(at, written.size()) << "round " << round << ", VASKORA_SEED=" << seed << ": after " << count
                                      << " whole lines comes \"" << written.substr(at, 40) << "\"";
    }
}

TEST(ConsoleToFile, AStopSignalAtAnyMomentLeavesOnlyWholeLinesInOrder) {
    const std::uint64_t seed = support::TestSeed();
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 30000);
    constexpr int Lines = 300000;
    for (int round = 0; round < 30; ++round) {
        TempDir dir;
        const std::string out = dir.File("out");
        Child probe(ToFile(out, {"lines:" + std::to_string(Lines), "sync", "exit:0"}));
        ASSERT_TRUE(probe.started());
        const int delay = delay_us(random);
        const timespec pause{0, delay * 1000L};
        nanosleep(&pause, nullptr);
        ASSERT_EQ(kill(probe.pid(), SIGTERM), 0);
        const auto end = probe.Wait(EndMs);
        ASSERT_TRUE(end && !end->exited && end->code == SIGTERM) << ToString(end) << ", VASKORA_SEED=" << seed;
        const std::string written = FileContent(out);
        // Whatever got out is lines 0, 1, 2, ... each with its CR LF, and nothing torn.
        std::size_t at = 0;
        const std::size_t count = SkipNumberedLines(written, at);
        EXPECT_EQ(at, written.size()) << "round " << round << ", delay " << delay << " us, VASKORA_SEED=" << seed
                                      << ": after " << count << " whole lines comes \""
                                      << written.substr(at, 40) << "\"";
    }
}

TEST(ConsoleToFile, AStopSignalIgnoredByTheParentStaysIgnored) {
    for (const char* name : {"HUP", "TERM", "INT"}) {
        const int signal_number = StopSignalNamed(name);
        TempDir dir;
        const std::string out = dir.File("out");
        ChildOptions options = ToFile(out, {"line:before", "sync", "line:after", "exit:0"});
        options.ignored_signals = {signal_number};
        Child probe(options);
        ASSERT_TRUE(probe.started());
        ASSERT_TRUE(probe.AwaitReady(ReadyMs));
        // The console has set itself up for the file by now; an ignored signal is dropped
        // as it is sent, so the probe must simply go on.
        ASSERT_EQ(kill(probe.pid(), signal_number), 0);
        probe.Release();
        const auto end = probe.Wait(EndMs);
        ASSERT_TRUE(end && end->exited && end->code == 0) << name << ": " << ToString(end);
        EXPECT_EQ(FileContent(out), "before\r\nafter\r\n") << name;
    }
}
