// Settings with odd contents: very long texts, control characters, bytes beyond ASCII, and
// numbers at and beyond the 32-bit limits, in Vaskora2, LANG and both arguments. No crash:
// the documented message and exit code, or the run the value asks for. The client's first
// socket fails (seam), so no case reaches the network unless it needs a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/reliability/reliability.h"

namespace reliability {
namespace {

constexpr int RunTimeoutMs = 30000;
const std::string Rule(80, '-');
const std::string Usage = "usage: orvend host [Minutes]\r\n";

std::string FullUsage(const std::string& port) {
    return Usage + "       default port is " + port + "\r\n       or via environment set Vaskora2 = PortNo\r\n";
}

std::string PortRejected(const std::string& value) { return "vaskorad error - not a value " + value + "\r\n"; }

std::string MinutesRejected(const std::string& word) { return "\r\norvend: error - not a value " + word + "\r\n"; }

std::string Banner(const std::string& host, const std::string& minutes) {
    return Rule + "Startup orvend - Port 10037 - Server " + host + " - New request every " + minutes + " minutes\r\n" +
           Rule;
}

struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string port_value;  // Vaskora2 ("" gives 10037)
    std::string output;
    int exit_code;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const std::string Ones300(300, '1');
const std::string Nines(100000, '9');
const std::string LongHost(100000, 'b');

std::vector<Case> ClientCases() {
    return {
        // Vaskora2 at and beyond the limits of a signed 32-bit value.
        {"PortLargest", {}, "2147483647", FullUsage("2147483647"), 1},
        {"PortLargestInHex", {}, "$7FFFFFFF", FullUsage("2147483647"), 1},
        {"PortLargestSignedLowerHex", {}, "+$7fffffff", FullUsage("2147483647"), 1},
        {"PortOneBeyond", {}, "2147483648", PortRejected("2147483648"), 99},
        {"PortOneBeyondInHex", {}, "$80000000", PortRejected("$80000000"), 99},
        {"PortSmallest", {}, "-2147483648", PortRejected("-2147483648"), 99},
        {"PortWrapsTo0", {}, "4294967296", PortRejected("4294967296"), 99},
        {"PortWrapsTo10037", {}, "4294977333", PortRejected("4294977333"), 99},
        {"PortTwentyDigits", {}, "99999999999999999999", PortRejected("99999999999999999999"), 99},
        // Cut to 255 characters before it is read, and shown cut.
        {"PortOf300Digits", {}, Ones300, PortRejected(Ones300.substr(0, 255)), 99},
        {"PortThenBlanksBeyond255", {}, "7" + std::string(299, ' '), PortRejected("7" + std::string(254, ' ')), 99},
        {"PortControlCharacters", {}, "\x01\x02\x7f", PortRejected("\x01\x02\x7f"), 99},
        {"PortDigitsThenControl", {}, "4711\x01", PortRejected("4711\x01"), 99},
        {"PortTabFirst", {}, "\t4711", PortRejected("\t4711"), 99},
        {"PortBeyondAscii", {}, "\xc3\xa4\xff", PortRejected("\xc3\xa4\xff"), 99},
        // Minutes at and beyond the limits.
        {"MinutesLargestInHex", {"127.0.0.1", "$7FFFFFFF"}, "", Banner("127.0.0.1", "2147483647"), 0},
        {"MinutesSmallest", {"127.0.0.1", "-2147483648"}, "", MinutesRejected("-2147483648"), 99},
        {"MinutesWrapsTo5", {"127.0.0.1", "4294967301"}, "", MinutesRejected("4294967301"), 99},
        {"MinutesNegativeHex", {"127.0.0.1", "-$1"}, "", MinutesRejected("-$1"), 99},
        {"MinutesBeyondAscii", {"127.0.0.1", "\xe2\x80\x83" "5"}, "", MinutesRejected("\xe2\x80\x83" "5"), 99},
        {"MinutesOf100000Digits", {"127.0.0.1", Nines}, "", MinutesRejected(Nines), 99},
        // Control characters split words, inside an argument too.
        {"MinutesSplitByControl", {"127.0.0.1", "5\x01x"}, "", Banner("127.0.0.1", "5"), 0},
        {"OnlyControlCharacters", {"\x01\x02\x1f", "\x1f"}, "", FullUsage("10037"), 1},
        {"DashAfterBreaks", {" \t\x01-x", "5"}, "", Usage, 1},
        // Host names kept as typed, cut to 255 characters.
        {"HostBeyondAscii", {"h\xc3\xa4st\xff", "5"}, "", Banner("h\xc3\xa4st\xff", "5"), 0},
        {"HostDelete", {"\x7f", "5"}, "", Banner("\x7f", "5"), 0},
        {"HostOf100000Characters", {LongHost, "5"}, "", Banner(LongHost.substr(0, 255), "5"), 0},
    };
}

class OrvendSettings : public ::testing::TestWithParam<Case> {};

TEST_P(OrvendSettings, GiveTheDocumentedOutputAndExitCode) {
    const Case& c = GetParam();
    Client client(c.arguments, {{"Vaskora2", c.port_value}, {"SEAM_FAIL", "socket:EMFILE"}});
    ASSERT_EQ(client.Start(), "");
    const auto status = client.Wait(RunTimeoutMs);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, support::ExitStatus::Code(c.exit_code));
    EXPECT_EQ(client.Output(), c.output);
    EXPECT_EQ(client.Errors(), "");
    EXPECT_TRUE(client.Seam().settimes.empty());
}

INSTANTIATE_TEST_SUITE_P(Reliability, OrvendSettings, ::testing::ValuesIn(ClientCases()),
                         [](const ::testing::TestParamInfo<Case>& test) { return std::string(test.param.name); });

// The server reads Vaskora2 by the same rule and rejects the same values with exit code 99,
// its output to a regular file written out before it ends.
TEST(VaskoradSettings, RejectOddPortValuesWithTheirMessage) {
    const std::vector<std::string> values = {"2147483648", "$80000000", "-2147483648", "4294977333",
                                             Ones300,      "\x01\x02\x7f", "\xc3\xa4\xff", "\t4711"};
    for (const std::string& value : values) {
        SCOPED_TRACE(Printable(value));
        support::TempDir dir;
        support::SpawnOptions options;
        options.stdout_path = dir.File("out");
        options.stderr_path = dir.File("err");
        support::ChildProcess server = support::Spawn({support::VaskoradPath()}, {{"Vaskora2", value}}, options);
        ASSERT_TRUE(server.ok()) << server.error;
        const auto status = support::WaitExit(server, RunTimeoutMs);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, support::ExitStatus::Code(99));
        EXPECT_EQ(support::ReadFile(options.stdout_path), PortRejected(value.substr(0, 255)));
        EXPECT_EQ(support::ReadFile(options.stderr_path), "");
    }
}

// LANG of odd contents: only a value that begins with "de" or "DE" gives German lines.
TEST(OrvendSettings, OddLangValuesChooseTheLanguageByTheirFirstTwoBytes) {
    // Sunday 5 January 1997, 08:03:09.00, zone 0.
    const std::string record("\x08\x03\x09\x00\x05\x01\xcd\x07\x00\x00\x00", 11);
    const std::string english = "Sun Jan  5  8:03:09 1997\r\n";
    const std::string german = "So, den 5.Jan 1997   8:03:09\r\n";
    struct LangCase {
        std::string value;
        std::string output;
    };
    const LangCase cases[] = {
        {"de" + std::string(100000, 'x'), german},
        {"DE\xff\x01", german},
        {"de\x01", german},
        {"\x01" "de", english},
        {"d\xc3\xa4", english},
        {"\xc3\xa4" "de", english},
        {" de", english},
        {std::string(100000, 'd'), english},
    };
    support::TestServer time_server({{support::ServerAction::Send(record), support::ServerAction::Close()}});
    ASSERT_TRUE(time_server.ok());
    for (const LangCase& c : cases) {
        SCOPED_TRACE(Printable(c.value, 20));
        Client client({"127.0.0.1"}, {{"Vaskora2", std::to_string(time_server.port())}, {"LANG", c.value}});
        ASSERT_EQ(client.Start(), "");
        const auto status = client.Wait(RunTimeoutMs);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, support::ExitStatus::Code(0));
        EXPECT_EQ(client.Output(), c.output);
        EXPECT_EQ(client.Errors(), "");
        EXPECT_EQ(client.Seam().settimes.size(), 1u);
    }
}

}  // namespace
}  // namespace reliability
