// Bad answers to the client: records cut short, long, in pieces, without a valid date
// (random, seeded), and a server that stalls. Each gets its message and exit code 0, never a crash,
// and the clock is never set from a record that is not whole and valid.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/reliability/reliability.h"

namespace reliability {
namespace {

using support::ServerAction;
using support::ServerScript;

constexpr int ClientTimeoutMs = 30000;
constexpr int RandomRecords = 40;
constexpr const char* StallLimitMs = "300";
// A reset sent while the client's connect() has not yet returned fails that connect()
// instead of the receive: the server waits this long after sending before it resets.
constexpr std::uint32_t ResetAfterMs = 100;

// Sunday 5 January 1997, 08:03:09.00, zone 0 (UTC).
const std::string Valid("\x08\x03\x09\x00\x05\x01\xcd\x07\x00\x00\x00", 11);
constexpr const char* ValidText = "Sun Jan  5  8:03:09 1997\r\n";
constexpr std::int64_t ValidSeconds = 852451389;
constexpr const char* Incorrect = "incorrect data received from server\r\n";
constexpr const char* Refused = "DosSetDateTime failed   rc = 1340\r\n";

struct InputCase {
    const char* name;
    ServerScript script;
    std::string output;  // all the client writes
    bool clock_set;
};

void PrintTo(const InputCase& c, std::ostream* out) { *out << c.name; }

// Shapes of bad answers beyond the plain short, empty and reset ones of the end-to-end tests.
std::vector<InputCase> Cases() {
    const std::string first5 = Valid.substr(0, 5);
    return {
        {"TenBytesThenReset",
         {ServerAction::Send(Valid.substr(0, 10)), ServerAction::Sleep(ResetAfterMs), ServerAction::Reset()},
         Incorrect,
         false},
        // The one receive takes the first piece; there is no second.
        {"HalfThenHalf",
         {ServerAction::Send(first5), ServerAction::Sleep(300), ServerAction::Send(Valid.substr(5)),
          ServerAction::Close()},
         Incorrect,
         false},
        {"PieceThenStall", {ServerAction::Send(first5), ServerAction::Hold()}, Incorrect, false},
        // More than a record: the first 11 bytes count, the rest is never read, and a server
        // that neither closes nor sends more does not hold the client up.
        {"RecordAndMuchMore", {ServerAction::Send(Valid + std::string(60000, '\xff')), ServerAction::Close()},
         ValidText, true},
        {"RecordThenStall", {ServerAction::Send(Valid), ServerAction::Hold()}, ValidText, true},
        {"RecordThenReset",
         {ServerAction::Send(Valid), ServerAction::Sleep(ResetAfterMs), ServerAction::Reset()},
         ValidText,
         true},
        // Whole records at the ends of the byte range.
        {"AllOnes", {ServerAction::Send(std::string(11, '\xff'))}, Refused, false},
        {"AllZeros", {ServerAction::Send(std::string(11, '\0'))}, Refused, false},
    };
}

class BadRecord : public ::testing::TestWithParam<InputCase> {};

TEST_P(BadRecord, GetsItsMessageAndSetsTheClockOnlyFromAWholeValidRecord) {
    const InputCase& c = GetParam();
    support::TestServer time_server({c.script});
    ASSERT_TRUE(time_server.ok());
    Client client({"127.0.0.1"},
                  {{"Vaskora2", std::to_string(time_server.port())}, {"SEAM_RCVTIMEO_MS", StallLimitMs}});
    ASSERT_EQ(client.Start(), "");
    const auto status = client.Wait(ClientTimeoutMs);
    time_server.Stop();

    ASSERT_TRUE(status.has_value()) << "the client did not end";
    EXPECT_EQ(*status, support::ExitStatus::Code(0));
    EXPECT_EQ(client.Output(), c.output);
    EXPECT_EQ(client.Errors(), "");
    const support::SeamLog seam = client.Seam();
    EXPECT_TRUE(seam.unknown.empty());
    if (c.clock_set) {
        ASSERT_EQ(seam.settimes.size(), 1u);
        EXPECT_EQ(support::SettingProblem(seam.settimes[0], ValidSeconds, 0), "");
    } else {
        EXPECT_TRUE(seam.settimes.empty());
    }
    EXPECT_TRUE(seam.adjtimes.empty());
    // The client bounds its receive at 60 s; the seam shortened it.
    ASSERT_EQ(seam.rcvtimeos.size(), 1u);
    EXPECT_EQ(seam.rcvtimeos[0].asked_ms, 60000);
}

INSTANTIATE_TEST_SUITE_P(Reliability, BadRecord, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<InputCase>& test) { return std::string(test.param.name); });

// Random bytes that name no valid date: the clock is refused each time, never set.
TEST(BadRecord, RandomRecordsWithoutAValidDateAreRefused) {
    const std::uint64_t seed = TestSeed();
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::string> records;
    while (records.size() < static_cast<std::size_t>(RandomRecords)) {
        std::string record(RecordBytes, '\0');
        for (char& c : record) {
            c = static_cast<char>(byte(random));
        }
        if (!PlausibleRecord(record)) {
            records.push_back(record);
        }
    }
    std::vector<ServerScript> scripts;
    for (const std::string& record : records) {
        scripts.push_back({ServerAction::Send(record), ServerAction::Close()});
    }
    support::TestServer time_server(scripts);
    ASSERT_TRUE(time_server.ok());

    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i) + ": " + Printable(records[i]));
        Client client({"127.0.0.1"}, {{"Vaskora2", std::to_string(time_server.port())}});
        ASSERT_EQ(client.Start(), "");
        const auto status = client.Wait(ClientTimeoutMs);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, support::ExitStatus::Code(0));
        EXPECT_EQ(client.Output(), Refused);
        EXPECT_TRUE(client.Seam().settimes.empty());
        EXPECT_EQ(client.Errors(), "");
    }
    EXPECT_EQ(time_server.connections(), RandomRecords);
}

}  // namespace
}  // namespace reliability
