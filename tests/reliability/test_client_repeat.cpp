// The client in repeat mode, its pauses made instant by the seam (and logged): against a
// server that goes away and comes back it pauses 5 minutes after each failure and Minutes
// after each success, and its descriptors stay flat.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/reliability.h"

namespace reliability {
namespace {

constexpr std::int64_t NsPerMinute = 60'000'000'000;
constexpr int RepeatMinutes = 3;
constexpr int RetryMinutes = 5;
// A real wait before every connect keeps the instant pauses from spinning the client.
constexpr const char* ConnectDelay = "connect:5";
constexpr int PhaseTimeoutMs = 30000;
constexpr int AttemptsPerPhase = 40;

// The pauses of a seam log: each one after a clock setting, or after a failed attempt.
struct Pauses {
    int settimes = 0;
    int after_success = 0;
    int after_failure = 0;
    std::vector<std::string> wrong;  // pauses of a length their attempt does not call for
};

Pauses ReadPauses(const support::SeamLog& seam, int minutes) {
    Pauses pauses;
    bool clock_set = false;
    for (const std::string& line : seam.lines) {
        if (line.starts_with("settime ")) {
            ++pauses.settimes;
            clock_set = true;
        } else if (line.starts_with("sleep ")) {
            const std::int64_t ns = std::stoll(line.substr(6));
            const std::int64_t expected = (clock_set ? minutes : RetryMinutes) * NsPerMinute;
            if (ns != expected) {
                pauses.wrong.push_back(line + (clock_set ? " after a success" : " after a failure"));
            }
            ++(clock_set ? pauses.after_success : pauses.after_failure);
            clock_set = false;
        }
    }
    return pauses;
}

// Polls the client's seam log until done holds, sampling its open descriptors meanwhile.
bool WaitPauses(Client& client, const std::function<bool(const Pauses&)>& done, std::vector<int>& fds) {
    const auto start = Clock::now();
    while (MsSince(start) < PhaseTimeoutMs && client.Running()) {
        const int count = support::OpenFdCount(client.pid());
        const Pauses pauses = ReadPauses(client.Seam(), RepeatMinutes);
        // From the first pause on: before it the process may still be setting itself up.
        if (pauses.after_failure + pauses.after_success > 0) {
            fds.push_back(count);
        }
        if (done(pauses)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ClientRepeat, RetriesAfterFiveMinutesWhileTheServerIsAwayAndKeepsItsPaceWhenItIsBack) {
    Server server;
    ASSERT_EQ(server.Start(), "");
    ASSERT_TRUE(server.Stop(SIGTERM).has_value());  // away: nothing listens on its port

    const std::string port = std::to_string(server.port());
    Client client({"127.0.0.1", std::to_string(RepeatMinutes)},
                  {{"Vaskora2", port}, {"SEAM_SKIP_SLEEP", "1"}, {"SEAM_DELAY", ConnectDelay}});
    ASSERT_EQ(client.Start(), "");
    std::vector<int> fds;

    // Away, back, away again, back again.
    int failures = 0;
    int successes = 0;
    for (int phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        const bool up = phase % 2 == 1;
        if (up) {
            ASSERT_EQ(server.Restart(), "");
            successes += AttemptsPerPhase;
        } else {
            if (phase > 0) {
                ASSERT_TRUE(server.Stop(SIGTERM).has_value());
            }
            failures += AttemptsPerPhase;
        }
        const int want_failures = failures;
        const int want_successes = successes;
        ASSERT_TRUE(WaitPauses(
            client,
            [&](const Pauses& p) { return p.after_failure >= want_failures && p.after_success >= want_successes; },
            fds))
            << "client output so far (held in blocks): " << Printable(client.Output());
        // What the client did meanwhile counts toward the next phase's goal as well.
        const Pauses now = ReadPauses(client.Seam(), RepeatMinutes);
        failures = now.after_failure;
        successes = now.after_success;
    }
    ASSERT_TRUE(client.Running());
    const auto status = client.Stop(SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, support::ExitStatus::Signal(SIGTERM));
    server.Stop(SIGTERM);

    const Pauses pauses = ReadPauses(client.Seam(), RepeatMinutes);
    std::cout << pauses.after_failure << " pauses after failures, " << pauses.after_success
              << " after successes; descriptors from " << *std::min_element(fds.begin(), fds.end()) << " to "
              << *std::max_element(fds.begin(), fds.end()) << " over " << fds.size() << " samples" << std::endl;
    for (const std::string& wrong : pauses.wrong) {
        ADD_FAILURE() << "wrong pause: " << wrong;
    }
    EXPECT_GE(pauses.after_failure, 2 * AttemptsPerPhase);
    EXPECT_GE(pauses.after_success, 2 * AttemptsPerPhase);

    // At most the one socket of an attempt comes and goes.
    ASSERT_FALSE(fds.empty());
    EXPECT_GT(*std::min_element(fds.begin(), fds.end()), 0);
    EXPECT_LE(*std::max_element(fds.begin(), fds.end()) - *std::min_element(fds.begin(), fds.end()), 1);

    // Every line whole: a failure with its retry notice, or the date and time that was set.
    std::string tail;
    const std::vector<std::string> lines = SplitLines(client.Output(), &tail);
    EXPECT_EQ(tail, "") << "a torn line at the end";
    const std::string rule(80, '-');
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], rule + "Startup orvend - Port " + port + " - Server 127.0.0.1 - New request every " +
                            std::to_string(RepeatMinutes) + " minutes");
    int failure_lines = 0;
    int date_lines = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (i == 1 && line.starts_with(rule)) {
            line.remove_prefix(rule.size());
        }
        if (line == "server 127.0.0.1 not responding - trying again in 5 minutes" ||
            line == "incorrect data received from server - trying again in 5 minutes") {
            ++failure_lines;
        } else if (line.size() == 24) {
            ++date_lines;
        } else {
            ADD_FAILURE() << "odd line " << i << ": '" << Printable(line) << "'";
        }
    }
    // A signal may fall between an event and its line, or a line and its pause.
    EXPECT_GE(failure_lines, pauses.after_failure);
    EXPECT_LE(failure_lines, pauses.after_failure + 1);
    EXPECT_LE(date_lines, pauses.settimes);
    EXPECT_GE(date_lines + 1, pauses.settimes);
    EXPECT_EQ(client.Errors(), "");
}

}  // namespace
}  // namespace reliability
