// A stop signal while a client hammers the server, whose output goes to a regular file: every
// caller answered has its line in the file, whole, and no line is torn.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/reliability.h"

namespace reliability {
namespace {

constexpr int Rounds = 3;
// Somewhere within the first few blocks of output (a request line is about 80 bytes, a
// block 4096), so that the signal finds lines already passed on and lines still held.
constexpr int FewestBeforeSignal = 20;
constexpr int MostBeforeSignal = 400;
constexpr int HammerTimeoutMs = 10000;
constexpr int WaitRepliesMs = 60000;

struct SignalCase {
    const char* name;
    int signal_number;
    int send_delay_ms;  // a slow send keeps the server in the middle of its request line
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class StopSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StopSignal, LosesNoWrittenLineAndTearsNone) {
    const SignalCase& c = GetParam();
    const std::uint64_t seed = TestSeed();
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> replies_before(FewestBeforeSignal, MostBeforeSignal);

    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Env env;
        if (c.send_delay_ms > 0) {
            env.emplace_back("SEAM_DELAY", "send:" + std::to_string(c.send_delay_ms));
        }
        Server server(env);
        ASSERT_EQ(server.Start(), "");
        const int target = c.send_delay_ms > 0 ? replies_before(random) / 10 : replies_before(random);

        // Whole replies: the record and the end of the stream, which the server makes only
        // after its request line is complete.
        std::atomic<int> whole{0};
        std::atomic<bool> stop{false};
        std::thread hammer([&] {
            const auto start = Clock::now();
            while (!stop.load() && MsSince(start) < WaitRepliesMs) {
                const Reply reply = Request(server.port(), HammerTimeoutMs);
                if (!reply.connected) {
                    return;
                }
                if (reply.whole()) {
                    whole.fetch_add(1);
                }
            }
        });
        const auto start = Clock::now();
        while (whole.load() < target && MsSince(start) < WaitRepliesMs) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const int before_signal = whole.load();
        const auto status = server.Stop(c.signal_number);
        stop.store(true);
        hammer.join();
        // Counted once the load has ended: a caller answered while the signal was on its way
        // has its line too.
        const int answered = whole.load();

        ASSERT_GE(before_signal, target);
        ASSERT_TRUE(status.has_value()) << "still running after the signal";
        EXPECT_EQ(*status, support::ExitStatus::Signal(c.signal_number));
        const ServerLog log = ReadServerLog(server.Log(), server.port());
        EXPECT_TRUE(log.clean()) << Describe(log);
        // The one request of Start and every whole reply: nobody answered without a line,
        // and no line without an answer.
        EXPECT_EQ(log.answered, answered + 1) << Describe(log);
        EXPECT_EQ(server.Errors(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Reliability, StopSignal,
                         ::testing::Values(SignalCase{"Term", SIGTERM, 0}, SignalCase{"Int", SIGINT, 0},
                                           SignalCase{"Hup", SIGHUP, 0}, SignalCase{"TermSlowSend", SIGTERM, 5},
                                           SignalCase{"IntSlowSend", SIGINT, 5}, SignalCase{"HupSlowSend", SIGHUP, 5}),
                         [](const ::testing::TestParamInfo<SignalCase>& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace reliability
