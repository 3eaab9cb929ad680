// How exact the clock orvend sets is, over a link that delays every frame (tests/netns/
// delayed-link): each run's error is the instant set less the true time at the setting, both
// taken by the seam. Runs only on the client host of that link. VASKORA_DELAY_RUNS changes
// the number of runs (200); one "RESULT " line gives the figures, for the bench as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/orvend_harness.h"
#include "tests/support/support.h"

namespace {

constexpr int DefaultRuns = 200;
constexpr double NsPerMs = 1e6;
// What the setting must reach on every path: the median within a millisecond of the truth,
// and 99 runs in 100 within 6 ms (the record's hundredth alone spreads it over +-5 ms).
constexpr double MedianLimitMs = 1.0;
constexpr double P99LimitMs = 6.0;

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
    options.env = {{"Vaskora2", Env("VASKORA_DELAYED_PORT")}, {"SEAM_TRUE_TIME", "1"}};
    std::vector<double> errors_ms;
    for (int i = 0; i < runs; ++i) {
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

}  // namespace
