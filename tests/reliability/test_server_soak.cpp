// Many requests one after the other: every reply whole, descriptors and memory flat, one log
// line per request. VASKORA_SOAK_REQUESTS sets the count (default 20000; the long form is
// 100000), VASKORA_SOAK_SECONDS the bound on the time they may take (default 240).
#include <signal.h>

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/reliability/reliability.h"

namespace reliability {
namespace {

constexpr long DefaultRequests = 20000;
constexpr long DefaultSeconds = 240;
constexpr long BaselineAfter = 1000;
// Fewer than this many requests in the time allowed leaves too little to compare.
constexpr long FewestRequests = 4 * BaselineAfter;
// Allocator and page-table noise; a leak of a few hundred bytes a request is far above it.
constexpr std::int64_t ResidentSlackKiB = 1024;
constexpr int RequestTimeoutMs = 10000;

TEST(Soak, SequentialRequestsLeaveDescriptorsMemoryAndLogInOrder) {
    const long wanted = EnvNumber("VASKORA_SOAK_REQUESTS", DefaultRequests);
    const long seconds = EnvNumber("VASKORA_SOAK_SECONDS", DefaultSeconds);
    ASSERT_GT(wanted, BaselineAfter);
    // Freed memory must come back at once, or the sanitizers' quarantine looks like a leak.
    Server server(Env{{"ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:detect_leaks=0"}});
    ASSERT_EQ(server.Start(), "");
    // Counted while idle: in the run a name look-up may hold a socket for a moment.
    const int baseline_fds = support::OpenFdCount(server.pid());

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(seconds);
    long done = 1;  // the one Start made
    long failed = 0;
    std::int64_t baseline_kib = -1;
    std::string first_failure;
    while (done < wanted && Clock::now() < deadline) {
        const Reply reply = Request(server.port(), RequestTimeoutMs, true);
        ++done;
        if (!reply.whole()) {
            if (++failed == 1) {
                first_failure = "request " + std::to_string(done) + ": connected " + std::to_string(reply.connected) +
                                ", got '" + Printable(reply.received.bytes) + "', errno " +
                                std::to_string(reply.received.error);
            }
            if (!reply.connected) {
                break;  // nobody listens any more: the rest would fail the same way
            }
        }
        if (done == BaselineAfter) {
            baseline_kib = support::ResidentKiB(server.pid());
        }
    }
    const long long took = MsSince(start);
    const int end_fds = support::OpenFdCountReaching(server.pid(), baseline_fds, 2000);
    const std::int64_t end_kib = support::ResidentKiB(server.pid());
    std::cout << done << " requests in " << took << " ms; descriptors " << baseline_fds << " -> " << end_fds
              << ", resident " << baseline_kib << " -> " << end_kib << " KiB" << std::endl;

    EXPECT_EQ(failed, 0) << first_failure;
    EXPECT_GE(done, std::min(wanted, FewestRequests)) << "too few requests in " << seconds << " s";
    ASSERT_GT(baseline_fds, 0);
    ASSERT_GT(baseline_kib, 0);
    EXPECT_EQ(end_fds, baseline_fds);
    EXPECT_LE(end_kib, baseline_kib + ResidentSlackKiB);

    const auto status = server.Stop(SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, support::ExitStatus::Signal(SIGTERM));
    const ServerLog log = ReadServerLog(server.Log(), server.port());
    EXPECT_TRUE(log.clean()) << Describe(log);
    EXPECT_EQ(log.answered, done) << Describe(log);
    EXPECT_EQ(server.Errors(), "");
}

}  // namespace
}  // namespace reliability
