// Bursts of clients that connect at the same moment, also while the server is held up in
// slow passes or stopped: every one is answered with one record and its connection ended.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/reliability.h"

namespace reliability {
namespace {

constexpr int BurstClients = 200;
// Generous: a burst behind 20 ms sends takes about 4 s, slower under the sanitizers.
constexpr int ClientTimeoutMs = 60000;

struct BurstCase {
    const char* name;
    int send_delay_ms;    // every send of the server takes this long
    bool slow_pass_first; // a connection is being served (slowly) as the burst arrives
    int stopped_ms;       // the server is stopped (SIGSTOP) this long while the burst connects
};

void PrintTo(const BurstCase& c, std::ostream* out) { *out << c.name; }

class Burst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(Burst, EveryClientGetsOneRecordAndTheEndOfTheStream) {
    const BurstCase& c = GetParam();
    Env env;
    if (c.send_delay_ms > 0) {
        env.emplace_back("SEAM_DELAY", "send:" + std::to_string(c.send_delay_ms));
    }
    Server server(env);
    ASSERT_EQ(server.Start(), "");
    const int idle_fds = support::OpenFdCount(server.pid());
    ASSERT_GT(idle_fds, 0);
    int requests = 1;  // the one Start made

    support::UniqueFd slow;
    if (c.slow_pass_first) {
        slow = support::ConnectLoopback(server.port(), 5000);
        ASSERT_TRUE(slow.valid());
        ++requests;
    }
    if (c.stopped_ms > 0) {
        ASSERT_TRUE(server.Signal(SIGSTOP));
    }

    std::vector<Reply> replies(BurstClients);
    std::vector<long long> took_ms(BurstClients, 0);
    std::latch ready(BurstClients + 1);
    std::vector<std::thread> clients;
    clients.reserve(BurstClients);
    for (int i = 0; i < BurstClients; ++i) {
        clients.emplace_back([&, i] {
            ready.arrive_and_wait();
            const auto start = Clock::now();
            replies[i] = Request(server.port(), ClientTimeoutMs);
            took_ms[i] = MsSince(start);
        });
    }
    const auto burst_start = Clock::now();
    ready.arrive_and_wait();
    if (c.stopped_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.stopped_ms));
        EXPECT_TRUE(server.Signal(SIGCONT));
    }
    for (std::thread& client : clients) {
        client.join();
    }
    requests += BurstClients;
    std::cout << "burst of " << BurstClients << " answered in " << MsSince(burst_start) << " ms, slowest client "
              << *std::max_element(took_ms.begin(), took_ms.end()) << " ms" << std::endl;

    for (int i = 0; i < BurstClients; ++i) {
        const Reply& r = replies[i];
        EXPECT_TRUE(r.whole()) << "client " << i << ": connected " << r.connected << " (errno " << r.connect_error
                               << "), received '" << Printable(r.received.bytes) << "', eof " << r.received.eof
                               << ", errno " << r.received.error << ", after " << took_ms[i] << " ms";
        EXPECT_TRUE(PlausibleRecord(r.received.bytes)) << "client " << i << ": " << Printable(r.received.bytes);
    }
    if (slow.valid()) {
        const support::Received first = support::ReceiveAll(slow.get(), ClientTimeoutMs);
        EXPECT_EQ(first.bytes.size(), RecordBytes);
        EXPECT_TRUE(first.eof);
    }

    // No connection is left open on the server's side.
    ASSERT_TRUE(server.Running());
    EXPECT_EQ(support::OpenFdCountReaching(server.pid(), idle_fds, 2000), idle_fds);

    const auto status = server.Stop(SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, support::ExitStatus::Signal(SIGTERM));
    const ServerLog log = ReadServerLog(server.Log(), server.port());
    EXPECT_TRUE(log.clean()) << Describe(log);
    EXPECT_EQ(log.answered, requests) << Describe(log);
    EXPECT_EQ(server.Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, Burst,
    ::testing::Values(BurstCase{"AtOnce", 0, false, 0}, BurstCase{"BehindSlowPasses", 20, true, 0},
                      BurstCase{"WhileStoppedInASlowPass", 10, true, 500}),
    [](const ::testing::TestParamInfo<BurstCase>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace reliability
