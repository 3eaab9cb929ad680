// vaskorad on two and on four CPUs, a service thread on each, under 100,000 requests from 32
// callers at once, each caller from an address of its own in the test network (whose name
// server names them at once). Every request has exactly its line, whole and byte for byte;
// and the lines stand in the order the service took their places, as far as anyone outside
// can tell it: a request that had ended before another began has its line before the other's.
// That is all place order promises, and no slack is allowed: one line out of it fails.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/vaskorad_fixture.h"
#include "tests/netns/dns_responder.h"
#include "tests/netns/testnet.h"

namespace {

using namespace vaskorad_e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t DefaultRequests = 100000;
constexpr std::size_t Callers = 32;
constexpr auto LoadLimit = 120s;
// A line is due 5 s after its caller was answered at the latest; the rest is the log's own
// batching and the file's block.
constexpr auto LinesWithin = 15s;
constexpr std::string_view NotFound = "hostname not found";

std::size_t RequestsToMake() {
    const char* value = std::getenv("VASKORA_CPU_REQUESTS");
    const long parsed = value != nullptr ? std::atol(value) : 0;
    return parsed > 0 ? static_cast<std::size_t>(parsed) : DefaultRequests;
}

class VaskoradCpus : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(std::string(testnet::DnsEnvironmentFlag).c_str()) == nullptr) {
            GTEST_SKIP() << "needs the test network's name server (testnet --dns)";
        }
    }
};

// When one request began (before its connect) and ended (its record and the end of the
// stream received), on this process's steady clock.
struct Span {
    Clock::time_point began;
    Clock::time_point ended;
};

void EveryRequestHasItsLineInPlaceOrder(std::size_t cpu_count) {
    const std::vector<int> cpus = FirstCpus(cpu_count);
    if (cpus.empty()) {
        GTEST_SKIP() << "fewer than " << cpu_count << " CPUs";
    }
    const std::size_t requests = RequestsToMake();
    // The callers keep off the server's CPUs where there are others.
    std::vector<int> rest = support::UsableCpus();
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(cpu_count));
    if (!rest.empty()) {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        for (const int cpu : rest) {
            CPU_SET(cpu, &mask);
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
    }

    support::TempDir dir;
    const std::string log = dir.File("log");
    support::SpawnOptions options;
    options.stdout_path = log;
    options.cpus = cpus;
    Server server = StartServer(PinnedClock(), options);
    ASSERT_EQ(server.start_failure, "");
    const std::size_t start_size = StartText(std::to_string(server.port)).size();

    std::vector<std::vector<Span>> spans(Callers);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> unanswered{0};
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < Callers; ++c) {
        threads.emplace_back([&, c] {
            const std::string source = testnet::HonestCaller(c, false);
            while (next.fetch_add(1) < requests && Clock::now() - begin < LoadLimit) {
                Span span;
                span.began = Clock::now();
                const Answer answer = Request(server.port, testnet::ServerAddress, source);
                span.ended = Clock::now();
                if (!answer.connected || !answer.received.eof || answer.received.bytes != Pinned.record) {
                    ++unanswered;
                }
                // Only a connection the server took has a line.
                if (answer.connected) {
                    spans[c].push_back(span);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::size_t made = 0;
    for (const std::vector<Span>& caller : spans) {
        made += caller.size();
    }
    ASSERT_EQ(made, requests) << "the load did not finish within " << LoadLimit.count() << " s";
    EXPECT_EQ(unanswered.load(), 0u);

    std::vector<std::string> lines = AwaitFileLines(
        log, start_size, made, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(LinesWithin).count()));
    ASSERT_TRUE(support::SendSignal(server.child, SIGTERM));
    EXPECT_EQ(support::WaitExit(server.child, StartTimeoutMs), support::ExitStatus::Signal(SIGTERM));
    const std::string text = support::ReadFile(log);
    lines = LinesAfter(text, start_size);

    // Each line to its request: the caller's address tells the caller, and a caller's
    // requests come one after the other, so its k-th line is its k-th request's.
    std::map<std::string, std::size_t> caller_of;
    std::vector<std::string> names(Callers);
    for (std::size_t c = 0; c < Callers; ++c) {
        const std::string source = testnet::HonestCaller(c, false);
        caller_of[ShownAddress(source)] = c;
        names[c] = dns::DerivedName(source, testnet::HonestDomain);
    }
    const std::string lead = "TCP: request from ";
    const std::string tail = ") - " + Pinned.text + " - OK." + std::string(Crlf);
    std::vector<std::size_t> taken(Callers, 0);
    std::vector<const Span*> in_log;
    std::size_t wrong = 0;
    std::size_t unnamed = 0;
    for (const std::string& line : lines) {
        const std::size_t open = line.rfind(" (");
        const bool formed = line.starts_with(lead) && line.ends_with(tail) && open != std::string::npos &&
                            open >= lead.size() && open + 2 + tail.size() <= line.size();
        const auto caller = formed ? caller_of.find(line.substr(open + 2, line.size() - tail.size() - open - 2))
                                   : caller_of.end();
        const std::string name = formed ? line.substr(lead.size(), open - lead.size()) : "";
        if (caller == caller_of.end() || (name != names[caller->second] && name != NotFound) ||
            taken[caller->second] >= spans[caller->second].size()) {
            if (++wrong <= 5) {
                ADD_FAILURE() << "no request of ours has this line: " << line;
            }
            continue;
        }
        unnamed += name == NotFound ? 1 : 0;
        in_log.push_back(&spans[caller->second][taken[caller->second]++]);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(lines.size(), made) << "not one line for each request";
    std::size_t whole = start_size;
    for (const std::string& line : lines) {
        whole += line.size();
    }
    EXPECT_EQ(whole, text.size()) << "bytes after the last whole line";

    // From the last line up: none may have a request that ended before the request of a line
    // above it began.
    std::size_t out_of_order = 0;
    Clock::time_point earliest_end_below = Clock::time_point::max();
    for (std::size_t i = in_log.size(); i-- > 0;) {
        if (earliest_end_below < in_log[i]->began && ++out_of_order <= 5) {
            ADD_FAILURE() << "line " << i << " stands above a line whose request had ended before its own began";
        }
        earliest_end_below = std::min(earliest_end_below, in_log[i]->ended);
    }
    std::printf("%zu CPUs: %zu requests from %zu callers in %.2f s (%.0f a second); %zu lines, %zu unnamed, %zu out "
                "of place order\n",
                cpu_count, made, Callers, seconds, static_cast<double>(made) / seconds, lines.size(), unnamed,
                out_of_order);
    std::fflush(stdout);
    EXPECT_EQ(out_of_order, 0u);
    // The name server names every caller at once, and each is looked up once.
    EXPECT_EQ(unnamed, 0u) << "lines without their caller's name";
}

TEST_F(VaskoradCpus, EveryRequestHasItsLineInPlaceOrderOnTwoCpus) {
    EveryRequestHasItsLineInPlaceOrder(2);
}

TEST_F(VaskoradCpus, EveryRequestHasItsLineInPlaceOrderOnFourCpus) {
    EveryRequestHasItsLineInPlaceOrder(4);
}

}  // namespace
