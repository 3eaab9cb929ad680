// How exact the clock orvend sets is, over a link that delays every frame (tests/netns/
// delayed-link): each run's error is the instant set less the true time at the setting, both
// taken by the seam. Runs only on the client host of that link. VASKORA_DELAY_RUNS changes
// the number of runs (400); one "RESULT " line gives the figures, for the bench as well.
// Then the same error where the handshake needed a frame sent again: one lost on the way,
// and a server whose listen queue stays full for a while.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/orvend_harness.h"
#include "tests/support/support.h"

namespace {

// The record's cut hundredth spreads each error evenly over 10 ms, so the median of n runs
// strays by about 5 ms / sqrt(n) from the true one: 0.25 ms at 400, a quarter of the limit.
constexpr int DefaultRuns = 400;
constexpr double NsPerMs = 1e6;
// What the setting must reach on every path: the median within a millisecond of the truth,
// and 99 runs in 100 within 6 ms (the record's hundredth alone spreads it over +-5 ms).
constexpr double MedianLimitMs = 1.0;
constexpr double P99LimitMs = 6.0;
// Every single run where a handshake frame had to be sent again: the same 6 ms.
constexpr std::int64_t EveryRunLimitNs = 6000000;
constexpr std::int64_t NsPerMsWhole = 1000000;
// The system sends an unanswered handshake frame again after a second.
constexpr std::int64_t ResendNs = 1000 * NsPerMsWhole;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The value at fraction q of sorted values (nearest rank).
double Quantile(const std::vector<double>& sorted, double q) {
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

TEST(OrvendOverADelayedLink, SetsTheServersTimeAtArrivalWithinAMillisecondOnTheMedian) {
    const std::string server = Env("VASKORA_DELAYED_SERVER");
    if (server.empty()) {
        GTEST_SKIP() << "runs only on the client host of tests/netns/delayed-link";
    }
    const int runs = Env("VASKORA_DELAY_RUNS").empty() ? DefaultRuns : std::atoi(Env("VASKORA_DELAY_RUNS").c_str());
    ASSERT_GT(runs, 0);
    orvend_e2e::RunOptions options;
    options.env = {{"Vaskora2", Env("VASKORA_DELAYED_PORT")}};
    std::vector<double> errors_ms;
    // Runs one after the other would keep the server's clock read at the same place within
    // its hundredth, and the record's cut would then not average out: a random pause before
    // each spreads it over the whole hundredth.
    std::mt19937_64 random(support::TestSeed());
    std::uniform_int_distribution<int> pause_us(0, 9999);
    for (int i = 0; i < runs; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        const orvend_e2e::Outcome run = orvend_e2e::RunOrvend({server}, options);
        ASSERT_EQ(run.status, support::ExitStatus::Code(0)) << run.out;
        ASSERT_EQ(run.log.settimes.size(), 1u) << run.out;
        const support::SeamSettime& set = run.log.settimes[0];
        ASSERT_TRUE(set.has_true_time && !set.failed) << run.out;
        errors_ms.push_back(static_cast<double>(support::NsAfter(set, set.true_seconds, set.true_nanoseconds)) / NsPerMs);
    }
    std::vector<double> sorted = errors_ms;
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> absolute;
    for (const double e : errors_ms) {
        absolute.push_back(std::fabs(e));
    }
    std::sort(absolute.begin(), absolute.end());
    const double median = Quantile(sorted, 0.5);
    const double p99 = Quantile(absolute, 0.99);
    std::printf("RESULT delay_ms=%s runs=%d median_ms=%.3f p99_abs_ms=%.3f min_ms=%.3f max_ms=%.3f\n",
                Env("VASKORA_DELAYED_MS").c_str(), runs, median, p99, sorted.front(), sorted.back());
    EXPECT_LE(std::fabs(median), MedianLimitMs);
    EXPECT_LE(p99, P99LimitMs);
}

// The setting's error against the true time, and how long its exchange took, in ns.
struct Setting {
    std::int64_t error_ns = 0;
    std::int64_t exchange_ns = 0;
};

Setting SettingOf(const support::SeamSettime& set) {
    return {support::NsAfter(set, set.true_seconds, set.true_nanoseconds), set.monotonic_ns - set.connect_monotonic_ns};
}

// Runs a command, true when it exits 0.
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A rule on the server host that drops the first handshake frame to the service port that
// reaches it, and no later one (a quota of one frame's bytes), for as long as it lives.
class FirstHandshakeFrameLost {
public:
    FirstHandshakeFrameLost(std::string server_ns, const std::string& port) : ns_(std::move(server_ns)) {
        const std::string rule = "table inet vk_lost { chain input { type filter hook input priority 0; "
                                 "tcp dport " + port + " tcp flags & (syn | ack) == syn quota until 100 bytes drop; }; }";
        made_ = Run("echo '" + rule + "' | ip netns exec " + ns_ + " nft -f -");
    }
    ~FirstHandshakeFrameLost() {
        if (made_) {
            Run("ip netns exec " + ns_ + " nft delete table inet vk_lost");
        }
    }
    bool made() const { return made_; }

private:
    std::string ns_;
    bool made_ = false;
};

TEST(OrvendOverADelayedLink, AHandshakeFrameLostOnTheWayIsNoRoundTrip) {
    const std::string server = Env("VASKORA_DELAYED_SERVER");
    if (server.empty()) {
        GTEST_SKIP() << "runs only on the client host of tests/netns/delayed-link";
    }
    for (int i = 0; i < 3; ++i) {
        FirstHandshakeFrameLost lost(Env("VASKORA_DELAYED_SERVER_NS"), Env("VASKORA_DELAYED_PORT"));
        ASSERT_TRUE(lost.made()) << "no nft rule on the server host (nftables)";
        orvend_e2e::RunOptions options;
        options.env = {{"Vaskora2", Env("VASKORA_DELAYED_PORT")}};
        const orvend_e2e::Outcome run = orvend_e2e::RunOrvend({server}, options);
        ASSERT_EQ(run.status, support::ExitStatus::Code(0)) << run.out;
        ASSERT_EQ(run.log.settimes.size(), 1u) << run.out;
        const Setting setting = SettingOf(run.log.settimes[0]);
        std::printf("RESULT lost_handshake_frame run=%d error_ms=%.3f exchange_ms=%.1f\n", i,
                    static_cast<double>(setting.error_ns) / NsPerMs, static_cast<double>(setting.exchange_ns) / NsPerMs);
        EXPECT_GE(setting.exchange_ns, ResendNs) << "the frame was not lost: nothing shown";
        EXPECT_LE(std::llabs(setting.error_ns), EveryRunLimitNs);
    }
}

// Holds the server stopped, so that its listen queue fills, and lets it go on when it ends.
class StoppedServer {
public:
    explicit StoppedServer(pid_t pid) : pid_(pid) { stopped_ = kill(pid_, SIGSTOP) == 0; }
    ~StoppedServer() { Resume(); }
    bool stopped() const { return stopped_; }
    void Resume() {
        if (stopped_) {
            kill(pid_, SIGCONT);
            stopped_ = false;
        }
    }

private:
    pid_t pid_;
    bool stopped_ = false;
};

// Connections that complete their handshakes with the stopped server's system and fill its
// queue; the server answers them once it goes on.
std::vector<support::UniqueFd> FillQueue(const std::string& server, std::uint16_t port, int count) {
    std::vector<support::UniqueFd> fillers;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, server.c_str(), &address.sin_addr);
    for (int i = 0; i < count; ++i) {
        support::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        fillers.push_back(std::move(s));
    }
    return fillers;
}

TEST(OrvendOverADelayedLink, AServerWhoseQueueIsFullForAWhileCostsNoRoundTrip) {
    const std::string server = Env("VASKORA_DELAYED_SERVER");
    if (server.empty()) {
        GTEST_SKIP() << "runs only on the client host of tests/netns/delayed-link";
    }
    const pid_t pid = static_cast<pid_t>(std::atoi(Env("VASKORA_DELAYED_SERVER_PID").c_str()));
    ASSERT_EQ(support::ReadFile("/proc/" + std::to_string(pid) + "/comm"), "vaskorad\n");
    const int queue = std::atoi(Env("VASKORA_DELAYED_QUEUE").c_str());
    ASSERT_GT(queue, 0);
    const int delay_ms = std::atoi(Env("VASKORA_DELAYED_MS").c_str());
    for (const int hold_ms : {500, 1000, 2000}) {
        SCOPED_TRACE("queue full for " + std::to_string(hold_ms) + " ms");
        support::TempDir dir;
        StoppedServer stopped(pid);
        ASSERT_TRUE(stopped.stopped());
        // More than the queue holds; their handshakes are done after a round trip.
        const std::vector<support::UniqueFd> fillers =
            FillQueue(server, static_cast<std::uint16_t>(std::atoi(Env("VASKORA_DELAYED_PORT").c_str())), queue + 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(4 * delay_ms + 200));
        orvend_e2e::RunOptions options;
        options.env = {{"Vaskora2", Env("VASKORA_DELAYED_PORT")}};
        support::ChildProcess orvend = orvend_e2e::StartOrvend({server}, dir.File("seam.log"), options);
        ASSERT_TRUE(orvend.ok()) << orvend.error;
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        stopped.Resume();
        ASSERT_TRUE(support::ReadToEnd(orvend, 20000));
        ASSERT_EQ(support::WaitExit(orvend, 5000), support::ExitStatus::Code(0)) << orvend.output;
        const support::SeamLog log = support::ReadSeamLog(dir.File("seam.log"));
        ASSERT_EQ(log.settimes.size(), 1u) << orvend.output;
        const Setting setting = SettingOf(log.settimes[0]);
        std::printf("RESULT full_queue hold_ms=%d error_ms=%.3f exchange_ms=%.1f\n", hold_ms,
                    static_cast<double>(setting.error_ns) / NsPerMs, static_cast<double>(setting.exchange_ns) / NsPerMs);
        // A full queue drops orvend's handshake until the first resend after the server goes on
        // (a queue with room would have let it wait for the record from the start).
        EXPECT_GE(setting.exchange_ns, orvend_e2e::FirstSynResendAtOrAfterMs(hold_ms) * NsPerMsWhole)
            << "the queue was not full: nothing shown";
        EXPECT_LE(std::llabs(setting.error_ns), EveryRunLimitNs);
    }
}

}  // namespace
