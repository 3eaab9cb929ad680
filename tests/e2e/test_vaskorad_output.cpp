// vaskorad with an output that cannot keep up, as an administrator meets one: a log reader
// slower than the callers, a reader that stops for long, a disk that fills and frees again.
// The service must answer every caller at once whatever the output does; every line must
// reach the output whole, in its place, or be counted in a count line in its place.
//
// In the test network (its hosts file names 10.0.0.7 with 250 characters, which makes the
// lines long and the bound quick to reach; a private mount namespace for the small disk).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/vaskorad_fixture.h"
#include "tests/netns/testnet.h"

namespace {

using namespace vaskorad_e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string ServerAt(testnet::ServerAddress);

// What the server holds for an output that does not take its lines, and what it then writes
// in their place.
constexpr std::size_t HeldBytes = 16u << 20;
constexpr std::string_view CountTail = " request lines not written - output full";

class VaskoradOutput : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(std::string(testnet::EnvironmentFlag).c_str()) == nullptr) {
            GTEST_SKIP() << "needs the test network (testnet)";
        }
    }
};

// The CPU time a process has used, user and system, in seconds; -1 when unknown.
double CpuSeconds(pid_t pid) {
    const std::string stat = support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // After the name: state, then fields 4 to 13, then utime and stime (14 and 15).
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = close + 2; i <= stat.size(); ++i) {
        if (i == stat.size() || stat[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += stat[i];
        }
    }
    if (fields.size() < 13) {
        return -1;
    }
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

double MsOf(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

std::string LongHost() {
    return testnet::LongName250().substr(0, 237) + " (010.000.000.007)";
}

// The count a count line stands for, or 0 when the line is none.
std::uint64_t CountOf(const std::string& line) {
    if (!line.ends_with(CountTail)) {
        return 0;
    }
    const std::string digits = line.substr(0, line.size() - CountTail.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return std::stoull(digits);
}

// A reader taking 100 lines a second while 500 callers a second connect for 10 s: every
// caller has its record within 1 s of connecting, the server's memory stays within what it
// may hold, and once the reader has caught up every line is there (or counted) in its place.
TEST_F(VaskoradOutput, ASlowReaderCostsNoCallerTheTime) {
    constexpr int CallersPerSecond = 500;
    constexpr int Seconds = 10;
    constexpr int ReaderLinesPerSecond = 100;
    Server server = StartServer(PinnedClock());
    ASSERT_EQ(server.start_failure, "");
    const std::size_t start = server.child.output.size();
    const std::int64_t rss_before = support::ResidentKiB(server.child.pid);

    // The reader: a pipe read a line at a time, 100 a second, as a slow terminal would.
    std::atomic<bool> reading{true};
    std::string taken = server.child.output.substr(start);
    std::thread reader([&] {
        const auto begin = Clock::now();
        std::size_t lines = 0;
        while (reading.load()) {
            char byte = 0;
            const ssize_t n = ::read(server.child.out, &byte, 1);
            if (n == 1) {
                taken += byte;
                if (byte == '\n') {
                    ++lines;
                    std::this_thread::sleep_until(begin + std::chrono::milliseconds(lines * 1000 / ReaderLinesPerSecond));
                }
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    });

    std::vector<Clock::duration> times;
    std::int64_t rss_most = rss_before;
    const auto begin = Clock::now();
    for (int k = 0; k < CallersPerSecond * Seconds; ++k) {
        std::this_thread::sleep_until(begin + std::chrono::microseconds(1000000LL * k / CallersPerSecond));
        const auto asked = Clock::now();
        const Answer answer = Request(server.port, ServerAt, testnet::LongNameAddress);
        times.push_back(Clock::now() - asked);
        EXPECT_EQ(answer.received.bytes, Pinned.record) << "caller " << k;
        if (k % 500 == 0) {
            rss_most = std::max(rss_most, support::ResidentKiB(server.child.pid));
        }
    }
    rss_most = std::max(rss_most, support::ResidentKiB(server.child.pid));
    reading = false;
    reader.join();
    // The rest at full speed.
    server.child.output = server.child.output.substr(0, start) + taken;
    const std::size_t total = static_cast<std::size_t>(CallersPerSecond * Seconds);
    ReadLines(server.child, start, total, 20000);
    const std::vector<std::string> lines = LinesWithoutEnds(server.child.output, start);
    std::uint64_t accounted = 0;
    std::size_t wrong = 0;
    for (const std::string& line : lines) {
        const std::uint64_t count = CountOf(line);
        if (count > 0) {
            accounted += count;
        } else if (line == "TCP: request from " + LongHost() + " - " + Pinned.text + " - OK.") {
            ++accounted;
        } else if (++wrong <= 3) {
            ADD_FAILURE() << "not a request line nor a count: " << line;
        }
    }
    const Clock::duration slowest = *std::max_element(times.begin(), times.end());
    std::sort(times.begin(), times.end());
    std::printf("%zu callers, 500 a second, reader 100 lines a second: records p99 %.2f ms, slowest %.2f ms; "
                "VmRSS %lld KiB before, at most %lld KiB; %zu lines, standing for %llu requests\n",
                total, MsOf(times[times.size() * 99 / 100]), MsOf(slowest), static_cast<long long>(rss_before),
                static_cast<long long>(rss_most), lines.size(), static_cast<unsigned long long>(accounted));
    std::fflush(stdout);
    EXPECT_LT(slowest, 1s);
#if defined(__SANITIZE_ADDRESS__)
    std::printf("VmRSS not compared: AddressSanitizer keeps freed memory in quarantine\n");
#else
    EXPECT_LE(rss_most - rss_before, static_cast<std::int64_t>(HeldBytes / 1024));
#endif
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(accounted, total);
}

// A reader that stops while more lines come than the server may hold: it goes on answering
// every caller at once, and once the reader reads again, the lines beyond the bound stand as
// one count line in their place, every other line whole and in order.
TEST_F(VaskoradOutput, LinesBeyondTheBoundAreCountedInTheirPlace) {
    const std::string line = "TCP: request from " + LongHost() + " - " + Pinned.text + " - OK.";
    // Enough to fill the bound twice over.
    const std::size_t total = 2 * HeldBytes / (line.size() + 2) + 1000;
    Server server = StartServer(PinnedClock());
    ASSERT_EQ(server.start_failure, "");
    const std::size_t start = server.child.output.size();
    // Nobody reads from here on: the pipe fills, then the server's memory.
    constexpr int Callers = 4;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> answered{0};
    std::atomic<std::int64_t> slowest_us{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < Callers; ++i) {
        callers.emplace_back([&] {
            while (next.fetch_add(1) < total) {
                const auto asked = Clock::now();
                const Answer answer = Request(server.port, ServerAt, testnet::LongNameAddress);
                const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - asked).count();
                std::int64_t seen = slowest_us.load();
                while (took > seen && !slowest_us.compare_exchange_weak(seen, took)) {
                }
                if (answer.received.bytes == Pinned.record && answer.received.eof) {
                    ++answered;
                }
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    const std::int64_t rss_full = support::ResidentKiB(server.child.pid);
    // The reader comes back and reads until the server has nothing more to write.
    for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
        if (support::ReadAvailable(server.child, 1000).empty()) {
            break;
        }
    }
    std::string rest;
    const std::vector<std::string> lines = LinesWithoutEnds(server.child.output, start, &rest);
    std::size_t request_lines = 0;
    std::uint64_t counted = 0;
    std::size_t count_lines = 0;
    std::size_t wrong = 0;
    for (const std::string& l : lines) {
        if (const std::uint64_t count = CountOf(l); count > 0) {
            counted += count;
            ++count_lines;
        } else if (l == line) {
            ++request_lines;
        } else if (++wrong <= 3) {
            ADD_FAILURE() << "torn or glued: " << l.substr(0, 120);
        }
    }
    std::printf("%zu callers, %zu answered (slowest %.2f ms), nobody reading: VmRSS %lld KiB; then %zu request "
                "lines and %zu count lines for %llu more\n",
                total, answered.load(), static_cast<double>(slowest_us.load()) / 1000.0,
                static_cast<long long>(rss_full), request_lines, count_lines,
                static_cast<unsigned long long>(counted));
    std::fflush(stdout);
    EXPECT_EQ(answered.load(), total);
    EXPECT_LT(slowest_us.load(), 1000000);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(rest, "") << "a line without its end";
    // Nobody read until the load had ended: one episode, told once the reader was back.
    EXPECT_EQ(count_lines, 1u);
    EXPECT_EQ(request_lines + counted, total);
    // The server counts a line only once the lines it holds and this one would pass the bound;
    // what the pipe took before it stalled comes on top.
    EXPECT_GE(request_lines * (line.size() + 2), HeldBytes - (line.size() + 2)) << "fewer lines kept than the bound holds";
}

// The log on a small disk that fills and frees again: every caller answered, and every line
// whole in the file, or counted in its place; none torn, none glued to the next.
TEST_F(VaskoradOutput, ADiskThatFillsAndFreesLosesNoLineUnsaid) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small disk needs root";
    }
    support::TempDir dir;
    const std::string disk = dir.File("disk");
    ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
    ASSERT_EQ(::mount("vaskora-test", disk.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    // All of the disk taken but one page, so that the log fills it after some 50 lines.
    const std::string filler = disk + "/filler";
    {
        const std::string block(4096, 'f');
        support::UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.valid());
        for (int i = 0; i < 15; ++i) {
            ASSERT_EQ(::write(fd.get(), block.data(), block.size()), static_cast<ssize_t>(block.size()));
        }
    }
    const std::string log = disk + "/log";
    support::SpawnOptions options;
    options.stdout_path = log;
    Server server = StartServer(PinnedClock(), options);
    ASSERT_EQ(server.start_failure, "");
    const std::string start_text = StartText(std::to_string(server.port));

    constexpr int Callers = 300;
    const std::string ok = "TCP: request from alpha (010.000.000.005) - " + Pinned.text + " - OK.";
    int answered = 0;
    double idle_cpu_s = -1;
    std::size_t full_size = 0;
    constexpr int PauseAfter = 200;
    for (int i = 0; i < Callers; ++i) {
        const Answer answer = Request(server.port, ServerAt, testnet::AlphaAddress);
        answered += answer.received.bytes == Pinned.record && answer.received.eof ? 1 : 0;
        if (i + 1 == PauseAfter) {
            // Full by now: a retry or two against it, at its pace, not in a busy loop.
            const double before = CpuSeconds(server.child.pid);
            std::this_thread::sleep_for(2000ms);
            idle_cpu_s = CpuSeconds(server.child.pid) - before;
            full_size = support::ReadFile(log).size();
        }
    }
    ::unlink(filler.c_str());
    const auto accounted = [&](const std::string& text) {
        std::uint64_t n = 0;
        for (const std::string& l : LinesWithoutEnds(text, std::min(start_text.size(), text.size()))) {
            n += CountOf(l) > 0 ? CountOf(l) : 1;
        }
        return n;
    };
    std::string text;
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
        text = support::ReadFile(log);
        if (accounted(text) >= static_cast<std::uint64_t>(Callers)) {
            break;
        }
    }
    ASSERT_EQ(text.substr(0, start_text.size()), start_text);
    std::string rest;
    const std::vector<std::string> lines = LinesWithoutEnds(text, start_text.size(), &rest);
    std::size_t whole = 0;
    std::uint64_t counted = 0;
    std::size_t wrong = 0;
    for (const std::string& l : lines) {
        if (const std::uint64_t count = CountOf(l); count > 0) {
            counted += count;
        } else if (l == ok) {
            ++whole;
        } else if (++wrong <= 3) {
            ADD_FAILURE() << "torn or glued: " << l;
        }
    }
    std::printf("%d callers, %d answered; the log held %zu bytes after %d when the disk was full, then %zu whole lines "
                "and %llu counted; %.3f s of CPU in 2 s against the full disk\n",
                Callers, answered, full_size, PauseAfter, whole, static_cast<unsigned long long>(counted), idle_cpu_s);
    std::fflush(stdout);
    EXPECT_GE(idle_cpu_s, 0.0);
    EXPECT_LT(idle_cpu_s, 0.1) << "the full disk was tried in a busy loop";
    EXPECT_LT(full_size, start_text.size() + PauseAfter * (ok.size() + Crlf.size())) << "the disk never filled";
    EXPECT_EQ(answered, Callers);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(whole + counted, static_cast<std::uint64_t>(Callers));
}

}  // namespace
