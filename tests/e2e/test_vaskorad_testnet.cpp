// vaskorad in the private test network: how callers of known, unknown and very long names
// are logged. Runs only inside the testnet launcher, where the hosts file is known.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/e2e/vaskorad_fixture.h"
#include "tests/netns/testnet.h"

namespace {

using namespace vaskorad_e2e;

const Expected Pinned = ExpectedFor(845193907, 420000000, 3600);

struct Caller {
    std::string_view source;  // the client's address
    std::string host_text;    // what the log line names between "from " and " - "
};

TEST(VaskoradTestnet, EachCallerIsLoggedByNameAndThreeDigitAddress) {
    if (std::getenv(std::string(testnet::EnvironmentFlag).c_str()) == nullptr) {
        GTEST_SKIP() << "needs the test network";
    }
    const std::string long250 = testnet::LongName250();
    const std::string long300 = testnet::LongName300();
    ASSERT_EQ(long250.size(), 250u);
    const Caller callers[] = {
        {"127.0.0.1", "localhost (127.000.000.001)"},
        {testnet::AlphaAddress, "alpha (010.000.000.005)"},
        {testnet::NoEntryAddress, "hostname not found (010.000.000.006)"},
        // 255 characters at most, and the name gives way to the whole address (18 characters).
        {testnet::LongNameAddress, long250.substr(0, 237) + " (010.000.000.007)"},
        {testnet::OverlongNameAddress, long300.substr(0, 237) + " (010.000.000.008)"},
    };

    Server server = StartServer({{"SEAM_NOW", "845193907.420000000"}, {"TZ", "CET-1"}});
    ASSERT_EQ(server.start_failure, "");
    std::string expected = server.child.output;
    for (const Caller& caller : callers) {
        SCOPED_TRACE(caller.source);
        const Answer answer = Request(server.port, testnet::ServerAddress, caller.source);
        ASSERT_TRUE(answer.connected) << std::strerror(answer.connect_error);
        EXPECT_EQ(Hex(answer.received.bytes), Hex(Pinned.record));
        EXPECT_TRUE(answer.received.eof);
        ASSERT_LE(caller.host_text.size(), 255u);
        expected += OkLine(caller.host_text, Pinned.text);
        EXPECT_TRUE(support::ReadUntil(server.child, expected, RequestTimeoutMs));
        EXPECT_EQ(server.child.output, expected);
    }
}

}  // namespace
