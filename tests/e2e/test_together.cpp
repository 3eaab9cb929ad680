// Both programs together: a real vaskorad whose clock is pinned, and orvend setting its
// (captured) clock from it, each process in a zone of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <string>

#include "tests/e2e/orvend_harness.h"
#include "tests/support/support.h"

namespace {

using namespace orvend_e2e;
using support::ExitStatus;

constexpr const char* ServerReady = "waiting for clients.";

// A vaskorad on a free loopback port whose clock reads `now`; the port is found anew when
// another process took it between the look and the bind.
struct Server {
    support::ChildProcess child;
    std::uint16_t port = 0;
};

Server StartServer(const std::string& now, const std::string& tz) {
    Server server;
    for (int round = 0; round < 5; ++round) {
        server.port = support::FreeLoopbackPort();
        if (server.port == 0) {
            continue;
        }
        support::SpawnOptions options;
        options.stdout_pipe = true;
        options.env_unset = {"Vaskora2", "VASKORA2", "vaskora2", "SEAM_FAIL", "SEAM_DELAY", "SEAM_LOG"};
        server.child = support::Spawn({support::VaskoradPath()},
                                      {{"Vaskora2", std::to_string(server.port)}, {"SEAM_NOW", now}, {"TZ", tz}},
                                      options);
        if (!server.child.ok()) {
            ADD_FAILURE() << server.child.error;
            return server;
        }
        if (support::ReadUntil(server.child, ServerReady, 10000)) {
            return server;
        }
        support::WaitExit(server.child, 2000);
    }
    ADD_FAILURE() << "vaskorad did not start: " << server.child.output;
    return server;
}

// The date-time text in the server's request line, up to " - OK.".
std::string SentText(support::ChildProcess& server) {
    if (!support::ReadUntil(server, " - OK.\r\n", 10000)) {
        return "no request line in: " + server.output;
    }
    const std::size_t ok = server.output.find(" - OK.\r\n");
    const std::size_t from = server.output.rfind(" - ", ok - 1);
    return server.output.substr(from + 3, ok - from - 3);
}

// 1996-10-13 08:05:07.427 UTC: a Sunday; the server sends the hundredths 42.
constexpr std::int64_t Instant = 845193907;
constexpr const char* InstantText = "845193907.427";

TEST(Together, ClientClockGetsTheServersInstantToTheHundredth) {
    ASSERT_EQ(Instant, UtcSeconds(1996, 10, 13, 8, 5, 7));
    struct Case {
        std::string server_tz;
        std::string client_tz;
        std::string line;  // the server's local time, as both write it
    };
    const Case cases[] = {
        {"CET-1", "UTC0", "Sun Oct 13  9:05:07 1996"},
        {"UTC0", "CET-1", "Sun Oct 13  8:05:07 1996"},
        {"CET-1", "CET-1", "Sun Oct 13  9:05:07 1996"},
        {"JST-9", "PST8PDT", "Sun Oct 13 17:05:07 1996"},
        {"PST8PDT", "JST-9", "Sun Oct 13  1:05:07 1996"},
        {"NZST-12NZDT,M10.1.0,M3.3.0/3", "EST5EDT,M4.1.0,M10.5.0", "Sun Oct 13 21:05:07 1996"},
        {"<-0330>3:30", "<+0545>-5:45", "Sun Oct 13  4:35:07 1996"},
        // A zone off the quarter hours is not sent as one; the same zone on both sides still
        // gives the same instant.
        {"<+0520>-5:20", "<+0520>-5:20", "Sun Oct 13 13:25:07 1996"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("server TZ=" + c.server_tz + ", client TZ=" + c.client_tz);
        Server server = StartServer(InstantText, c.server_tz);
        ASSERT_TRUE(server.child.ok());
        RunOptions options;
        options.env = {{"Vaskora2", std::to_string(server.port)}, {"TZ", c.client_tz}};
        const Outcome run = RunOrvend({"127.0.0.1"}, options);
        EXPECT_EQ(run.out, c.line + "\r\n");
        EXPECT_EQ(run.status, ExitStatus::Code(0));
        ASSERT_EQ(run.log.settimes.size(), 1u);
        EXPECT_EQ(support::SettingProblem(run.log.settimes[0], Instant, 420000000), "");
        EXPECT_EQ(SentText(server.child), c.line);
        EXPECT_TRUE(support::SendSignal(server.child, SIGTERM));
        EXPECT_TRUE(support::WaitExit(server.child, 10000).has_value());
    }
}

TEST(Together, RepeatingClientSetsTheClockOnEveryAnswer) {
    Server server = StartServer(InstantText, "CET-1");
    ASSERT_TRUE(server.child.ok());
    RunOptions options;
    options.env = {{"Vaskora2", std::to_string(server.port)}, {"SEAM_FAIL", "socket:EMFILE:4"}};
    const Outcome run = RunOrvend({"127.0.0.1", "15"}, options);
    const std::string line = "Sun Oct 13  9:05:07 1996\r\n";
    EXPECT_EQ(run.out, Banner(server.port, "127.0.0.1", 15) + line + line + line);
    EXPECT_EQ(run.status, ExitStatus::Code(0));
    EXPECT_EQ(run.trace, (std::vector<std::string>{"settime", "sleep 900000", "settime", "sleep 900000", "settime",
                                                    "sleep 900000", "fail socket"}));
    for (const auto& set : run.log.settimes) {
        EXPECT_EQ(support::SettingProblem(set, Instant, 420000000), "");
    }
    EXPECT_TRUE(support::ReadUntil(
        server.child,
        [](std::string_view text) {
            int lines = 0;
            for (std::size_t at = text.find(" - OK.\r\n"); at != std::string_view::npos;
                 at = text.find(" - OK.\r\n", at + 1)) {
                ++lines;
            }
            return lines == 3;
        },
        10000));
}

}  // namespace
