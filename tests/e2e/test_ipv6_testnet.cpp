// Both programs over IPv6 in the private test network: the server's lines for callers of
// either family, the client reaching servers by IPv6 names and literals (a link-local one
// through its interface) and past an address that never answers, both programs on a system
// without IPv6, and a load of both families.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <net/if.h>

#include "tests/e2e/orvend_harness.h"
#include "tests/e2e/vaskorad_fixture.h"
#include "tests/netns/testnet.h"
#include "tests/support/support.h"

namespace {

using vaskorad_e2e::Answer;
using vaskorad_e2e::Crlf;
using vaskorad_e2e::Hex;
using vaskorad_e2e::OkLine;
using vaskorad_e2e::Pinned;
using vaskorad_e2e::RequestTimeoutMs;
using Strings = std::vector<std::string>;

// Only the exact value "1" counts; an unset variable or another value makes the tests skip.
bool InTestNetwork() {
    const char* flag = std::getenv(std::string(testnet::EnvironmentFlag).c_str());
    return flag != nullptr && std::string(flag) == "1";
}

// Here it is enough that the variable exists, whatever its value.
bool WithNameServer() { return std::getenv(std::string(testnet::DnsEnvironmentFlag).c_str()) != nullptr; }

// Base of the tests here. A skip in SetUp keeps the test body from running, so no test tries to
// bind or reach the network's addresses on an ordinary machine.
class Ipv6Testnet : public ::testing::Test {
protected:
    void SetUp() override {
        if (!InTestNetwork()) {
            GTEST_SKIP() << "runs only inside the test network";
        }
    }
};

// One request over IPv6 from source to address: everything up to the end of the stream.
Answer Request6(std::uint16_t port, std::string_view address, std::string_view source) {
    // The source matters as much as the target: the server looks up the caller's name by it, so
    // each case picks the address it calls from.
    return vaskorad_e2e::AnswerOn(support::ConnectIPv6(address, port, RequestTimeoutMs, source));
}

// The kind of socket the caller uses, not the kind of address the server logs: a mapped caller is
// V6 here, yet its line must show an IPv4 address.
enum class Family { V4, V6 };

struct Caller {
    const char* what;
    Family family;
    std::string to;         // the server's address the caller connects to
    std::string source;     // the caller's own address
    std::string host_text;  // what its line names between "from " and " - "
};

Answer Call(std::uint16_t port, const Caller& caller) {
    return caller.family == Family::V6 ? Request6(port, caller.to, caller.source)
                                       : vaskorad_e2e::Request(port, caller.to, caller.source);
}

// Sends each caller in turn and expects its record, then exactly its line after the others.
void ExpectLoggedInTurn(vaskorad_e2e::Server& server, const std::vector<Caller>& callers) {
    // Starts from the output gathered so far, so the helper can be called repeatedly on one
    // server. Nothing else may call the server meanwhile, since a foreign line would break the
    // comparison.
    std::string expected = server.child.output;
    for (const Caller& caller : callers) {
        SCOPED_TRACE(caller.what);
        const Answer answer = Call(server.port, caller);
        // A failed assertion leaves only this helper, not the test that called it; the remaining
        // callers are then not sent.
        ASSERT_TRUE(answer.connected) << std::strerror(answer.connect_error);
        EXPECT_EQ(Hex(answer.received.bytes), Hex(Pinned.record));
        EXPECT_TRUE(answer.received.eof) << "error " << answer.received.error;
        // Checks the table itself: an expected host text above the 255-character limit would be a
        // mistake in the case, not in the server.
        ASSERT_LE(caller.host_text.size(), 255u);
        expected += OkLine(caller.host_text, Pinned.text);
        // Waiting for this caller's line before the next one connects fixes the order of the
        // lines. The comparison after it covers the whole output, so a repeated line or stray text
        // behind the expected one fails too.
        EXPECT_TRUE(support::ReadUntil(server.child, expected, RequestTimeoutMs));
        EXPECT_EQ(server.child.output, expected);
    }
}

// Held as std::string because the cases join them to other strings with +, which a string_view
// does not offer.
const std::string Server4(testnet::ServerAddress);
const std::string Server6(testnet::Server6Address);
// IPv4 addresses appear in the log with three digits to each part, while IPv6 ones keep their
// short form.
const std::string AlphaLine4 = "alpha (010.000.000.005)";

TEST_F(Ipv6Testnet, CallersOfBothFamiliesAreLoggedByNameAndAddress) {
    const std::string long250 = testnet::LongName6_250();
    const std::string long300 = testnet::LongName6_300();
    // The cut at 241 in the table rests on this length: 250 characters would fit the limit of 255
    // alone, but not together with the 14 of the address.
    ASSERT_EQ(long250.size(), 250u);
    const std::vector<Caller> callers = {
        {"IPv6 named in the hosts file", Family::V6, Server6, std::string(testnet::Alpha6Address),
         "alpha6 (2001:db8::5)"},
        {"IPv6 without a name", Family::V6, Server6, std::string(testnet::NoEntry6Address),
         "hostname not found (2001:db8::6)"},
        // 255 characters at most, and the name gives way to the whole address: " (2001:db8::7)"
        // is 14 characters.
        {"IPv6 with a 250-character name", Family::V6, Server6, std::string(testnet::LongName6Address),
         long250.substr(0, 241) + " (2001:db8::7)"},
        {"IPv6 with a 300-character name", Family::V6, Server6, std::string(testnet::OverlongName6Address),
         long300.substr(0, 241) + " (2001:db8::8)"},
        // The hosts file names 127.0.0.1 only.
        {"IPv6 loopback", Family::V6, "::1", "::1", "hostname not found (::1)"},
        {"IPv4", Family::V4, Server4, std::string(testnet::AlphaAddress), AlphaLine4},
        {"IPv4 mapped into IPv6", Family::V6, "::ffff:" + Server4, "::ffff:" + std::string(testnet::AlphaAddress),
         AlphaLine4},
        {"IPv4 without a name", Family::V4, Server4, std::string(testnet::NoEntryAddress),
         "hostname not found (010.000.000.006)"},
        {"IPv4 mapped, without a name", Family::V6, "::ffff:" + Server4,
         "::ffff:" + std::string(testnet::NoEntryAddress), "hostname not found (010.000.000.006)"},
    };
    // With the pinned clock each answer carries the same record and each line the same time text,
    // so only the host text differs between callers.
    vaskorad_e2e::Server server = vaskorad_e2e::StartServer(vaskorad_e2e::PinnedClock());
    ASSERT_EQ(server.start_failure, "");
    ExpectLoggedInTurn(server, callers);
}

TEST_F(Ipv6Testnet, AnIpv6CallerIsNamedByTheNetworksNameServer) {
    // The fixture lets the test through in the plain test network too, where these names cannot be
    // resolved, so it needs a check of its own.
    if (!WithNameServer()) {
        GTEST_SKIP() << "runs only in the test network with its name server (testnet --dns), as ctest "
                        "runs it in ipv6_testnet_names";
    }
    const std::vector<Caller> callers = {
        {"named under ip6.arpa", Family::V6, Server6, std::string(testnet::DnsPrompt6Address),
         std::string(testnet::DnsPrompt6Name) + " (2001:db8::10)"},
        {"the hosts file still first", Family::V6, Server6, std::string(testnet::Alpha6Address),
         "alpha6 (2001:db8::5)"},
        {"IPv4 named by it", Family::V4, Server4, std::string(testnet::DnsPromptAddress),
         std::string(testnet::DnsPromptName) + " (010.000.000.010)"},
        // A reverse name of 253 characters, the longest a DNS name may be, still leaves the
        // whole address in the line: the name gives way.
        {"IPv4 with a 253-character reverse name", Family::V4, Server4, std::string(testnet::DnsLongAddress),
         testnet::DnsLongName253().substr(0, 237) + " (010.000.000.013)"},
        {"IPv6 with a 253-character reverse name", Family::V6, Server6, std::string(testnet::DnsLong6Address),
         testnet::DnsLongName6_253().substr(0, 240) + " (2001:db8::13)"},
    };
    vaskorad_e2e::Server server = vaskorad_e2e::StartServer(vaskorad_e2e::PinnedClock());
    ASSERT_EQ(server.start_failure, "");
    ExpectLoggedInTurn(server, callers);
}

TEST_F(Ipv6Testnet, AServerWithoutIpv6ServesIpv4AsBefore) {
    support::TempDir dir;
    vaskorad_e2e::Env env = vaskorad_e2e::PinnedClock();
    // The seam makes the creation of IPv6 sockets fail in the server alone. The test's own sockets
    // are untouched, so it can still try to connect over IPv6 below.
    env.emplace_back("SEAM_FAIL", "socket6:EAFNOSUPPORT");
    env.emplace_back("SEAM_LOG", dir.File("seam.log"));
    // StartServer holds the start text to the usual one, byte for byte.
    vaskorad_e2e::Server server = vaskorad_e2e::StartServer(env);
    ASSERT_EQ(server.start_failure, "");
    ExpectLoggedInTurn(server, {
                                   {"IPv4 named", Family::V4, Server4, std::string(testnet::AlphaAddress), AlphaLine4},
                                   {"IPv4 unnamed", Family::V4, Server4, std::string(testnet::NoEntryAddress),
                                    "hostname not found (010.000.000.006)"},
                               });
    const std::string before = server.child.output;
    // Tries the network address and the loopback, so a listener on either one would be noticed.
    for (const auto& [to, source] : {std::pair{testnet::Server6Address, testnet::Alpha6Address},
                                    std::pair{std::string_view("::1"), std::string_view("::1")}}) {
        SCOPED_TRACE(to);
        const Answer refused = Request6(server.port, to, source);
        EXPECT_FALSE(refused.connected);
        // Refused, rather than unreachable or timed out, shows that the address itself exists and
        // that nothing listens on the port there.
        EXPECT_EQ(refused.connect_error, ECONNREFUSED) << std::strerror(refused.connect_error);
    }
    // Still serving, and nothing was logged for the refused ones.
    ExpectLoggedInTurn(server, {{"IPv4 after", Family::V4, Server4, std::string(testnet::AlphaAddress), AlphaLine4}});
    EXPECT_EQ(server.child.output.substr(0, before.size()), before);
    // Exactly one failed attempt: the server asks for an IPv6 socket once at its start and does
    // not try again while it serves callers.
    EXPECT_EQ(support::ReadSeamLog(dir.File("seam.log")).FailCount("socket6"), 1);
}

TEST_F(Ipv6Testnet, ABurstOfBothFamiliesIsAnsweredAndLoggedOnceEach) {
    vaskorad_e2e::Server server = vaskorad_e2e::StartServer(vaskorad_e2e::PinnedClock());
    ASSERT_EQ(server.start_failure, "");
    const Caller six{"v6", Family::V6, Server6, std::string(testnet::Alpha6Address), "alpha6 (2001:db8::5)"};
    const Caller four{"v4", Family::V4, Server4, std::string(testnet::AlphaAddress), AlphaLine4};
    // One of each first, so that whatever the first look-ups keep open is counted before.
    ExpectLoggedInTurn(server, {six, four});
    // Gives the server time to close what the first two callers used; a descriptor still open now
    // would raise the count that the end of the test is compared with.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Marks where the burst's lines begin, so that the two lines of the first callers are not
    // counted with them.
    const std::size_t start = server.child.output.size();
    const int fds_before = support::OpenFdCount(server.child.pid);
    ASSERT_GT(fds_before, 0);

    constexpr int Callers = 200;
    // One counter for each family, so that a family that fails as a whole cannot hide in a common
    // total. They are atomic because the threads raise them at the same time.
    std::atomic<int> answered6{0};
    std::atomic<int> answered4{0};
    std::vector<std::thread> burst;
    for (int i = 0; i < Callers; ++i) {
        const Caller& caller = i % 2 == 0 ? six : four;
        std::atomic<int>& answered = i % 2 == 0 ? answered6 : answered4;
        // The references lead to six, four and the counters, not to variables of the loop body, so
        // they stay valid after the iteration ends. All threads must be joined before those
        // objects go out of scope.
        burst.emplace_back([&server, &caller, &answered] {
            const Answer answer = Call(server.port, caller);
            // A caller that gets no connection, a wrong record or no end of stream is simply not
            // counted, and the totals after the joins show it.
            if (answer.connected && answer.received.bytes == Pinned.record && answer.received.eof) {
                ++answered;
            }
        });
    }
    for (std::thread& caller : burst) {
        caller.join();
    }
    EXPECT_EQ(answered6.load(), Callers / 2);
    EXPECT_EQ(answered4.load(), Callers / 2);

    // Waits for 200 lines after start, for at most 20 seconds; the answers alone do not prove that
    // the lines are already written.
    EXPECT_TRUE(vaskorad_e2e::ReadLines(server.child, start, Callers, 20000));
    // The order of the lines in a burst is not fixed, so they are counted by text. A line written
    // twice gives 101 instead of 100, and two lines run into each other give a key that is not
    // expected.
    std::map<std::string, int> counts;
    for (const std::string& line : vaskorad_e2e::LinesWithoutEnds(server.child.output, start)) {
        ++counts[line];
    }
    const auto line_of = [](const Caller& caller) {
        const std::string line = OkLine(caller.host_text, Pinned.text);
        // OkLine ends in CR LF but the collected lines have lost theirs, so it is cut off here;
        // otherwise no key would match.
        return line.substr(0, line.size() - Crlf.size());
    };
    const std::map<std::string, int> expected = {{line_of(six), Callers / 2}, {line_of(four), Callers / 2}};
    EXPECT_EQ(counts, expected);
    // The same number as before the burst: a descriptor left open for each caller would add 200.
    EXPECT_EQ(support::OpenFdCount(server.child.pid), fds_before);
}

// ---- The client ----------------------------------------------------------------------

support::ServerScript Record() {
    // The script for one connection: the whole record in one send, then the close. The client
    // under test gets the same bytes whichever address it came by.
    return {support::ServerAction::Send(orvend_e2e::WireRecord(orvend_e2e::SampleRecord)),
            support::ServerAction::Close()};
}

const std::string SampleOut = std::string(orvend_e2e::SampleLine) + "\r\n";
// The sample shows 9:05:07 with zone value -60, one hour ahead of UTC, so the instant to set is
// 08:05:07 UTC, or 845193907 seconds.
const std::int64_t SampleSeconds = orvend_e2e::UtcSeconds(1996, 10, 13, 8, 5, 7);

// The short connect deadline that lets a quiet address fail in half a second.
constexpr int QuietConnectMs = 500;

TEST_F(Ipv6Testnet, ClientReachesTheServerByEachFormOfItsHost) {
    struct Case {
        const char* what;
        std::string host;           // as typed
        std::string bind;           // where the server listens
        std::size_t addresses_tried;  // one connect deadline set for each
    };
    const Case cases[] = {
        {"IPv6 name", std::string(testnet::Server6Name), Server6, 1},
        {"IPv6 literal", Server6, Server6, 1},
        {"IPv6 loopback literal", "::1", "::1", 1},
        {"IPv4 name, as before", std::string(testnet::ServerName), Server4, 1},
        {"both families, IPv6 first", std::string(testnet::DualName), std::string(testnet::Dual6Address), 1},
        // The IPv6 address refuses at once; the second one answers.
        {"both families, only IPv4 listening", std::string(testnet::DualName), std::string(testnet::DualAddress), 2},
        // The IPv6 address never answers: its connect deadline passes, then the second one.
        {"both families, the first quiet", std::string(testnet::DualQuietFirstName),
         std::string(testnet::DualAddress), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Bound to c.bind alone: for a name with two addresses the other one has no listener on
        // this port, which forces the client on to the second address where the case calls for it.
        support::TestServer server({Record()}, c.bind);
        ASSERT_TRUE(server.ok());
        orvend_e2e::RunOptions options;
        // Vaskora2 carries the port to the client, since the test server's port differs from run
        // to run.
        options.env = {{"Vaskora2", std::to_string(server.port())},
                       {"SEAM_SNDTIMEO_MS", std::to_string(QuietConnectMs)}};
        const auto begin = std::chrono::steady_clock::now();
        const orvend_e2e::Outcome run = orvend_e2e::RunOrvend({c.host}, options);
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(run.out, SampleOut);
        EXPECT_EQ(run.status, support::ExitStatus::Code(0));
        EXPECT_EQ(run.trace, Strings{"settime"});
        ASSERT_EQ(run.log.settimes.size(), 1u);
        // The second and the 42 hundredths of the record, as 420000000 ns. The index is valid
        // because the assertion before it ends the test on any other number of settings.
        EXPECT_EQ(support::SettingProblem(run.log.settimes[0], SampleSeconds, 420000000), "");
        EXPECT_EQ(run.log.sndtimeos.size(), c.addresses_tried);
        for (const support::SeamRcvtimeo& deadline : run.log.sndtimeos) {
            // Each address gets the full 500 ms; the time used up on a quiet first address is not
            // taken from the second.
            EXPECT_EQ(deadline.given_ms, QuietConnectMs);
        }
        // Exactly one connection, so the client stops at the first address that answers and does
        // not ask again.
        EXPECT_EQ(server.connections(), 1);
        // A quiet address costs half a second. A connect left to the kernel's own resends would
        // take minutes and fail here.
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

TEST_F(Ipv6Testnet, ClientSaysWhenNoAddressConnectsOrNoneIsKnown) {
    const std::uint16_t unused = support::FreeLoopbackPort();
    // Zero means that no port was found; the cases would then fail for a reason that has nothing
    // to do with the client.
    ASSERT_NE(unused, 0);
    struct Case {
        const char* what;
        std::string host;
        std::string out;
        std::size_t addresses_tried;
    };
    // The two messages differ in form: "not found" has an empty line in front of it, "not
    // responding" does not. For an unknown name no deadline is set at all, because the look-up
    // ends the run before any connect.
    const Case cases[] = {
        {"IPv6 name, nothing listening", std::string(testnet::Server6Name),
         "server testserver6 not responding\r\n", 1},
        {"IPv6 literal, nothing listening", Server6, "server 2001:db8::1 not responding\r\n", 1},
        {"both families, first quiet, second refusing", std::string(testnet::DualQuietFirstName),
         "server dual-quiet not responding\r\n", 2},
        {"both families, both refusing", std::string(testnet::DualName), "server dual not responding\r\n", 2},
        {"a name without addresses", "nosuchhost6", "\r\nserver nosuchhost6 not found\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvend_e2e::RunOptions options;
        options.env = {{"Vaskora2", std::to_string(unused)}, {"SEAM_SNDTIMEO_MS", std::to_string(QuietConnectMs)}};
        const orvend_e2e::Outcome run = orvend_e2e::RunOrvend({c.host}, options);
        EXPECT_EQ(run.out, c.out);
        // The exit code is 0 although no clock was set, so success cannot be read from it; the
        // message and the empty trace tell the difference.
        EXPECT_EQ(run.status, support::ExitStatus::Code(0));
        EXPECT_EQ(run.trace, Strings{});
        EXPECT_EQ(run.log.sndtimeos.size(), c.addresses_tried);
    }
}

TEST_F(Ipv6Testnet, ClientWithoutIpv6ReachesIpv4ServersOnly) {
    struct Case {
        const char* what;
        std::string host;
        std::string bind;
        // Decides three checks at once: one setting and one connection when true, none of either
        // when false.
        bool reached;
        std::string out;
    };
    const Case cases[] = {
        {"IPv4 name", std::string(testnet::ServerName), Server4, true, SampleOut},
        {"IPv4 literal", Server4, Server4, true, SampleOut},
        {"both families: the IPv4 address", std::string(testnet::DualName), std::string(testnet::DualAddress), true,
         SampleOut},
        {"IPv6-only name", std::string(testnet::Server6Name), Server6, false, "server testserver6 not responding\r\n"},
        {"IPv6-only name of a caller", std::string(testnet::Alpha6Name), std::string(testnet::Alpha6Address), false,
         "server alpha6 not responding\r\n"},
        {"IPv6 literal", Server6, Server6, false, "server 2001:db8::1 not responding\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The server listens on the IPv6 address in the unreached cases as well. Its count of 0
        // connections therefore comes from the client's missing IPv6, not from a missing listener.
        support::TestServer server({Record()}, c.bind);
        ASSERT_TRUE(server.ok());
        orvend_e2e::RunOptions options;
        options.env = {{"Vaskora2", std::to_string(server.port())}, {"SEAM_FAIL", "socket6:EAFNOSUPPORT"}};
        const orvend_e2e::Outcome run = orvend_e2e::RunOrvend({c.host}, options);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, support::ExitStatus::Code(0));
        EXPECT_EQ(run.log.settimes.size(), c.reached ? 1u : 0u);
        // Asked of each case, the IPv4 hosts included: it proves that the simulated failure was
        // met and that the client went on past it.
        EXPECT_GE(run.log.FailCount("socket6"), 1);
        EXPECT_EQ(server.connections(), c.reached ? 1 : 0);
    }
}

// Client and server are both the real programs here, so the record one writes is the record the
// other reads, with no scripted server between them.
TEST_F(Ipv6Testnet, ClientSetsItsClockFromTheRealServerOverIpv6) {
    vaskorad_e2e::Server server = vaskorad_e2e::StartServer(vaskorad_e2e::PinnedClock());
    ASSERT_EQ(server.start_failure, "");
    const std::string before = server.child.output;
    orvend_e2e::RunOptions options;
    options.env = {{"Vaskora2", std::to_string(server.port)}};
    const orvend_e2e::Outcome run = orvend_e2e::RunOrvend({std::string(testnet::Server6Name)}, options);
    // The client's own zone is UTC: the zone value of the record names the instant.
    EXPECT_EQ(run.out, "Sun Oct 13  9:05:07 1996\r\n");
    EXPECT_EQ(run.trace, Strings{"settime"});
    ASSERT_EQ(run.log.settimes.size(), 1u);
    // 845193907 is 1996-10-13 08:05:07 UTC, one hour before the printed local time, because the
    // server's record carries zone value -60.
    EXPECT_EQ(support::SettingProblem(run.log.settimes[0], 845193907, 420000000), "");
    // The system picks the destination itself as the source of a connection on lo.
    const std::string line = OkLine("testserver6 (2001:db8::1)", Pinned.text);
    EXPECT_TRUE(support::ReadUntil(server.child, before + line, RequestTimeoutMs));
    EXPECT_EQ(server.child.output, before + line);
}

// A link-local server is reached only through the link the address names; the server sees
// the client at the same address, which has no name.
TEST_F(Ipv6Testnet, ClientReachesALinkLocalServerThroughTheNamedInterface) {
    // The index of an interface is a matter of the running system, so it is looked up; 0 means
    // that there is no such interface.
    const unsigned lo = ::if_nametoindex(std::string(testnet::LinkLocalDevice).c_str());
    ASSERT_NE(lo, 0u);
    const std::string link_local(testnet::LinkLocal6Address);
    struct Case {
        const char* what;
        std::string host;
        std::string out;  // the client's output; the sample line when the clock was set
    };
    // Doubles as the mark of success: the loop takes a case as reached when its expected output
    // equals this line.
    const std::string set_line = "Sun Oct 13  9:05:07 1996\r\n";
    // The two failures come at different stages. An unknown interface already fails when the
    // address is read, hence "not found"; an address without an interface is read well and fails
    // only in the connect, hence "not responding".
    const Case cases[] = {
        {"interface by name", link_local + "%" + std::string(testnet::LinkLocalDevice), set_line},
        {"interface by index", link_local + "%" + std::to_string(lo), set_line},
        // The kernel refuses a link-local address without its link.
        {"no interface", link_local, "server " + link_local + " not responding\r\n"},
        {"an interface that does not exist", link_local + "%nosuchif0",
         "\r\nserver " + link_local + "%nosuchif0 not found\r\n"},
    };
    vaskorad_e2e::Server server = vaskorad_e2e::StartServer(vaskorad_e2e::PinnedClock());
    ASSERT_EQ(server.start_failure, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One server takes all the cases, so its output grows and each case is compared with what
        // stood there before it.
        const std::string before = server.child.output;
        const bool reached = c.out == set_line;
        orvend_e2e::RunOptions options;
        options.env = {{"Vaskora2", std::to_string(server.port)}};
        const orvend_e2e::Outcome run = orvend_e2e::RunOrvend({c.host}, options);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, support::ExitStatus::Code(0));
        EXPECT_EQ(run.trace, reached ? Strings{"settime"} : Strings{});
        ASSERT_EQ(run.log.settimes.size(), reached ? 1u : 0u);
        if (reached) {
            EXPECT_EQ(support::SettingProblem(run.log.settimes[0], 845193907, 420000000), "");
            // The logged address has no "%" part, whether the client named the interface by name
            // or by index.
            const std::string line = OkLine("hostname not found (" + link_local + ")", Pinned.text);
            EXPECT_TRUE(support::ReadUntil(server.child, before + line, RequestTimeoutMs));
            EXPECT_EQ(server.child.output, before + line);
        } else {
            EXPECT_EQ(server.child.output, before);
        }
    }
}

}  // namespace
