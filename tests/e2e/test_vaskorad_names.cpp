// vaskorad in the test network with its own name server: callers whose reverse look-ups
// are answered at once, late, or never. No caller's name may hold up anyone's record, and
// every request still gets its line, in order, with the right name.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "tests/e2e/vaskorad_fixture.h"
#include "tests/netns/testnet.h"

namespace {

using namespace vaskorad_e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string ServerAt(testnet::ServerAddress);

// Every test below runs on this fixture. A skip raised in SetUp keeps the test body from running,
// so no server is started when the flag is absent.
class VaskoradNames : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the presence of the variable counts; one set to an empty value still lets the tests
        // run.
        if (std::getenv(std::string(testnet::DnsEnvironmentFlag).c_str()) == nullptr) {
            GTEST_SKIP() << "needs the test network's name server (testnet --dns)";
        }
    }
};

// The host text a caller's line must carry.
std::string HostOf(std::string_view name, std::string_view address) {
    return std::string(name) + " (" + ShownAddress(address) + ")";
}

// The silent address never gets a name, so its line carries the fallback text in the place where
// the other hosts have their name.
const std::string SilentHost = HostOf("hostname not found", testnet::DnsSilentAddress);
const std::string PromptHost = HostOf(testnet::DnsPromptName, testnet::DnsPromptAddress);
const std::string LateHost = HostOf(testnet::DnsLateName, testnet::DnsLateAddress);
const std::string AlphaHost = HostOf(testnet::AlphaName, testnet::AlphaAddress);

// One request from source to the server's address; how long it took to the end of stream.
struct Timed {
    Answer answer;
    Clock::duration took;
};
// The time runs from before the connect until the peer has closed the stream, so it covers the
// wait to be accepted as well as the record itself.
Timed TimedRequest(std::uint16_t port, std::string_view source) {
    const auto start = Clock::now();
    Answer answer = Request(port, ServerAt, source);
    return {std::move(answer), Clock::now() - start};
}

// Same text as the fixture's OkLine but without CR LF, because Lines strips it. The pinned clock
// gives every line the same date text, so only the host tells lines apart.
std::string RequestLine(const std::string& host) {
    return "TCP: request from " + host + " - " + Pinned.text + " - OK.";
}

TEST_F(VaskoradNames, ASilentCallerOnceASecondCostsNoOtherCallerTheTime) {
    Server server = StartServer(PinnedClock());
    ASSERT_EQ(server.start_failure, "");
    const std::size_t start = server.child.output.size();

    // One caller in order: the silent one, then one named by the name server and one by the
    // hosts file, once a second for 30 s. Their lines must come in exactly this order.
    std::vector<std::string> sequence;
    std::vector<Timed> ordered;
    // Honest callers beside it, as fast as they are answered, for the latency.
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::vector<Timed> honest;
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            while (!done.load()) {
                const auto asked = Clock::now();
                Answer answer = Request(server.port);
                Timed timed{std::move(answer), Clock::now() - asked};
                const std::lock_guard lock(mutex);
                honest.push_back(std::move(timed));
                if (honest.size() > 20000) {
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }
    const auto begin = Clock::now();
    for (int second = 0; second < 30; ++second) {
        for (const auto& [source, host] : {std::pair{testnet::DnsSilentAddress, SilentHost},
                                          std::pair{testnet::DnsPromptAddress, PromptHost},
                                          std::pair{testnet::AlphaAddress, AlphaHost}}) {
            ordered.push_back(TimedRequest(server.port, source));
            sequence.push_back(RequestLine(host));
        }
        std::this_thread::sleep_until(begin + std::chrono::seconds(second + 1));
    }
    done = true;
    for (std::thread& caller : callers) {
        caller.join();
    }

    std::vector<Clock::duration> times;
    for (const std::vector<Timed>* group : {&ordered, &honest}) {
        for (const Timed& timed : *group) {
            ExpectAnswered(timed.answer, Pinned.record);
            times.push_back(timed.took);
        }
    }
    ASSERT_GT(honest.size(), 300u);
    std::sort(times.begin(), times.end());
    const Clock::duration p99 = times[times.size() * 99 / 100];
    EXPECT_LT(p99, 50ms) << "99% of " << times.size() << " records took up to "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(p99).count() << " ms";

    const std::size_t total = ordered.size() + honest.size();
    EXPECT_TRUE(ReadLines(server.child, start, total, 20000));
    std::vector<std::string> lines = LinesWithoutEnds(server.child.output, start);
    EXPECT_EQ(lines.size(), total);
    const std::string loopback = RequestLine(LoopbackHost());
    const auto loopback_lines = std::count(lines.begin(), lines.end(), loopback);
    EXPECT_EQ(static_cast<std::size_t>(loopback_lines), honest.size());
    std::erase(lines, loopback);
    EXPECT_EQ(lines, sequence);
}

TEST_F(VaskoradNames, ALateNameServerDelaysTheLinesNotTheRecords) {
    Server server = StartServer(PinnedClock());
    ASSERT_EQ(server.start_failure, "");
    const std::size_t start = server.child.output.size();
    std::vector<std::string> expected;
    for (const auto& [source, host] : {std::pair{testnet::DnsLateAddress, LateHost},
                                      std::pair{testnet::DnsPromptAddress, PromptHost},
                                      std::pair{testnet::DnsLateAddress, LateHost},
                                      std::pair{testnet::AlphaAddress, AlphaHost}}) {
        const Timed timed = TimedRequest(server.port, source);
        ExpectAnswered(timed.answer, Pinned.record);
        EXPECT_LT(timed.took, 200ms) << source;
        expected.push_back(RequestLine(host));
    }
    support::ReadAvailable(server.child, 500);
    EXPECT_EQ(LinesWithoutEnds(server.child.output, start), std::vector<std::string>{})
        << "lines went out before the late name came";
    EXPECT_TRUE(ReadLines(server.child, start, expected.size(), 8000));
    EXPECT_EQ(LinesWithoutEnds(server.child.output, start), expected);
}

TEST_F(VaskoradNames, StopSignalsWhileLinesWaitForNamesLoseNone) {
    struct Case {
        const char* what;
        std::vector<int> signals;
    };
    const Case cases[] = {{"one", {SIGTERM}}, {"two at once", {SIGTERM, SIGINT}}, {"three", {SIGHUP, SIGTERM, SIGHUP}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::TempDir dir;
        const std::string log = dir.File("log");
        support::SpawnOptions options;
        options.stdout_path = log;
        Server server = StartServer(PinnedClock(), options);
        ASSERT_EQ(server.start_failure, "");
        std::vector<std::string> expected;
        for (int i = 0; i < 3; ++i) {
            ExpectAnswered(Request(server.port, ServerAt, testnet::DnsSilentAddress), Pinned.record);
            expected.push_back(RequestLine(SilentHost));
            ExpectAnswered(Request(server.port, ServerAt, testnet::DnsLateAddress), Pinned.record);
            expected.push_back(RequestLine(HostOf("hostname not found", testnet::DnsLateAddress)));
        }
        std::vector<std::thread> hands;
        for (const int signal_number : c.signals) {
            hands.emplace_back([&server, signal_number] { kill(server.child.pid, signal_number); });
        }
        for (std::thread& hand : hands) {
            hand.join();
        }
        const auto end = support::WaitExit(server.child, StartTimeoutMs);
        ASSERT_TRUE(end && end->signaled);
        const std::string text = support::ReadFile(log);
        const std::string start_text = StartText(std::to_string(server.port));
        ASSERT_EQ(text.substr(0, start_text.size()), start_text);
        EXPECT_EQ(text.size() >= 2 ? text.substr(text.size() - 2) : text, Crlf) << "torn";
        EXPECT_EQ(LinesWithoutEnds(text, start_text.size()), expected);
    }
}

TEST_F(VaskoradNames, CallersWhoseLookUpsHangLeaveDescriptorsAndMemoryFlat) {
    Server server = StartServer(PinnedClock());
    ASSERT_EQ(server.start_failure, "");
    // Once a caller named at once has its line, the resolver is open and no look-up is left:
    // it opens its socket for the next one and closes it once none is left.
    const std::size_t named_from = server.child.output.size();
    ExpectAnswered(Request(server.port, ServerAt, testnet::DnsPromptAddress), Pinned.record);
    ASSERT_TRUE(ReadLines(server.child, named_from, 1, RequestTimeoutMs));
    ASSERT_EQ(LinesWithoutEnds(server.child.output, named_from), std::vector<std::string>{RequestLine(PromptHost)});
    const std::size_t start = server.child.output.size();
    const int fds_idle = support::OpenFdCount(server.child.pid);
    ExpectAnswered(Request(server.port, ServerAt, testnet::DnsSilentAddress), Pinned.record);
    std::this_thread::sleep_for(200ms);
    const int fds_before = support::OpenFdCount(server.child.pid);
    const std::int64_t rss_before = support::ResidentKiB(server.child.pid);
    ASSERT_GT(fds_before, 0);

    // 200 at once, then 2000 one after the other, all from the silent address while its
    // first look-up still hangs.
    std::atomic<int> answered{0};
    std::vector<std::thread> burst;
    for (int i = 0; i < 200; ++i) {
        burst.emplace_back([&] {
            const Answer answer = Request(server.port, ServerAt, testnet::DnsSilentAddress);
            if (answer.received.bytes == Pinned.record && answer.received.eof) {
                ++answered;
            }
        });
    }
    for (std::thread& caller : burst) {
        caller.join();
    }
    EXPECT_EQ(answered.load(), 200);
    int sequential = 0;
    for (const auto until = Clock::now() + 4s; sequential < 2000 && Clock::now() < until; ++sequential) {
        support::UniqueFd fd = support::ConnectIPv4(ServerAt, server.port, RequestTimeoutMs, testnet::DnsSilentAddress);
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(support::ReceiveAll(fd.get(), RequestTimeoutMs).bytes, Pinned.record);
    }
    EXPECT_EQ(support::OpenFdCount(server.child.pid), fds_before);
    const std::int64_t rss_after = support::ResidentKiB(server.child.pid);
    EXPECT_LT(rss_after - rss_before, 4096) << rss_before << " KiB before, " << rss_after << " KiB after";

    const std::size_t total = 1 + 200 + static_cast<std::size_t>(sequential);
    EXPECT_TRUE(ReadLines(server.child, start, total, 20000));
    const std::vector<std::string> lines = LinesWithoutEnds(server.child.output, start);
    EXPECT_EQ(lines.size(), total);
    EXPECT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), RequestLine(SilentHost))), total);
    // No look-up is left: the resolver's socket goes too.
    EXPECT_EQ(support::OpenFdCountReaching(server.child.pid, fds_idle, 2000), fds_idle);
}

}  // namespace

namespace {

// Reverse names that are no host names (a line end that would forge a line, a terminal's
// escape sequence, bytes beyond ASCII, a name stretched past the longest a name may be) are
// logged as no name: the log holds nothing of them, and the callers around keep theirs.
TEST_F(VaskoradNames, ANameThatIsNoHostNameIsLoggedAsNone) {
    support::TempDir dir;
    support::SpawnOptions options;
    options.stdout_path = dir.File("log");
    Server server = StartServer(PinnedClock(), options);
    ASSERT_EQ(server.start_failure, "");
    std::vector<std::string> expected;
    for (const std::string_view bad : testnet::DnsBadNameAddresses) {
        SCOPED_TRACE(bad);
        ExpectAnswered(Request(server.port, ServerAt, bad), Pinned.record);
        expected.push_back(RequestLine(HostOf("hostname not found", bad)));
        ExpectAnswered(Request(server.port, ServerAt, testnet::DnsPromptAddress), Pinned.record);
        expected.push_back(RequestLine(PromptHost));
    }
    const std::string start_text = StartText(std::to_string(server.port));
    std::string text;
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        text = support::ReadFile(dir.File("log"));
        if (text.size() > start_text.size() && LinesWithoutEnds(text, start_text.size()).size() >= expected.size()) {
            break;
        }
    }
    EXPECT_EQ(LinesWithoutEnds(text, start_text.size()), expected);
    // Nothing of the names got in: no byte but visible ASCII, blanks and the line ends.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE((byte >= ' ' && byte <= '~') || c == '\r' || c == '\n') << "byte " << static_cast<int>(byte);
    }
    EXPECT_EQ(text.find("forged"), std::string::npos);
}

// Where the resolver can open no socket (no descriptor left), a caller whose name needs a
// name server goes out at once without one, rather than wait for a look-up that cannot run.
TEST_F(VaskoradNames, WithoutASocketForTheNameServerLinesGoOutAtOnce) {
    Env env = PinnedClock();
    // The listening socket is the first; every later one fails.
    env.emplace_back("SEAM_FAIL", "socket:EMFILE:2");
    Server server = StartServer(env);
    ASSERT_EQ(server.start_failure, "");
    const std::size_t start = server.child.output.size();
    for (int i = 0; i < 3; ++i) {
        const auto asked = Clock::now();
        ExpectAnswered(Request(server.port, ServerAt, testnet::DnsSilentAddress), Pinned.record);
        ASSERT_TRUE(ReadLines(server.child, start, static_cast<std::size_t>(i + 1), RequestTimeoutMs));
        EXPECT_LT(Clock::now() - asked, 500ms) << "the line waited for a look-up that could not run";
    }
    ExpectAnswered(Request(server.port, ServerAt, testnet::AlphaAddress), Pinned.record);
    ASSERT_TRUE(ReadLines(server.child, start, 4, RequestTimeoutMs));
    EXPECT_EQ(LinesWithoutEnds(server.child.output, start),
              (std::vector<std::string>{RequestLine(SilentHost), RequestLine(SilentHost), RequestLine(SilentHost),
                                        RequestLine(AlphaHost)}))
        << "the hosts file needs no socket";
}

}  // namespace
