// orvend inside the private test network, where names resolve only through its hosts file
// and every other name fails at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/orvend_harness.h"
#include "tests/netns/testnet.h"
#include "tests/support/support.h"

namespace {

using namespace orvend_e2e;
using support::ExitStatus;
using support::ServerAction;
using support::TestServer;
using Strings = std::vector<std::string>;

constexpr const char* HostsPath = "/etc/hosts";

bool InTestNetwork() {
    const char* flag = std::getenv(std::string(testnet::EnvironmentFlag).c_str());
    return flag != nullptr && std::string(flag) == "1";
}

class OrvendTestnet : public ::testing::Test {
protected:
    void SetUp() override {
        if (!InTestNetwork()) {
            GTEST_SKIP() << "runs only inside the test network";
        }
    }
};

support::ServerScript Answer() {
    return {ServerAction::Send(WireRecord(SampleRecord)), ServerAction::Close()};
}

TEST_F(OrvendTestnet, UnknownNameEndsTheCycleAtOnce) {
    const std::string long_cut = testnet::LongName300().substr(0, 255);
    struct Case {
        std::string what;
        std::string host;     // as typed
        std::string shown;    // as kept
    };
    const Case cases[] = {
        {"no entry", "nosuchhost", "nosuchhost"},
        {"a name of address 0", std::string(testnet::ZeroAddressName), std::string(testnet::ZeroAddressName)},
        {"/x is a host name", "/x", "/x"},
        {"a name of 300 characters is looked up as its first 255", testnet::LongName300(), long_cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = "\r\nserver " + c.shown + " not found\r\n";
        RunOptions options;
        // The close after a failed lookup may fail too; nothing changes.
        options.env = {{"SEAM_FAIL", "close:5"}};
        const Outcome once = RunOrvend({c.host}, options);
        EXPECT_EQ(once.out, message);
        EXPECT_EQ(once.status, ExitStatus::Code(0));
        EXPECT_EQ(once.trace, Strings{"fail close"});

        const Outcome repeated = RunOrvend({c.host, "10"}, options);
        EXPECT_EQ(repeated.out, Banner(10037, c.shown, 10) + message);
        EXPECT_EQ(repeated.status, ExitStatus::Code(0));
        EXPECT_EQ(repeated.trace, Strings{"fail close"});  // no pause, no retry
    }
}

TEST_F(OrvendTestnet, ConnectsToTheAddressTheNameHas) {
    TestServer server({Answer()}, std::string(testnet::ServerAddress));
    TestServer long_named({Answer()}, std::string(testnet::LongNameAddress));
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(long_named.ok());
    RunOptions options;
    options.env = {{"Vaskora2", std::to_string(server.port())}};
    const Outcome run = RunOrvend({std::string(testnet::ServerName)}, options);
    EXPECT_EQ(run.out, std::string(SampleLine) + "\r\n");
    EXPECT_EQ(run.trace, Strings{"settime"});
    EXPECT_EQ(server.connections(), 1);

    // alpha has an address of its own, where nothing listens.
    const Outcome other = RunOrvend({std::string(testnet::AlphaName)}, options);
    EXPECT_EQ(other.out, "server alpha not responding\r\n");
    EXPECT_EQ(other.status, ExitStatus::Code(0));
    EXPECT_EQ(server.connections(), 1);

    // A name of exactly 255 characters is kept whole.
    options.env = {{"Vaskora2", std::to_string(long_named.port())}};
    const Outcome longest = RunOrvend({testnet::LongName255()}, options);
    EXPECT_EQ(longest.out, std::string(SampleLine) + "\r\n");
    EXPECT_EQ(long_named.connections(), 1);
}

// Rewrites the network's own hosts file (a private bind mount) and puts it back afterwards.
class HostsFileEdit {
public:
    bool Write(const std::string& text) {
        const int fd = open(HostsPath, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        return close(fd) == 0 && whole;
    }
    ~HostsFileEdit() { EXPECT_TRUE(Write(testnet::HostsFile())); }
};

TEST_F(OrvendTestnet, NameLostInALaterAttemptEndsTheCycle) {
    // Only the network's own file may be touched: it must be exactly the one it laid.
    ASSERT_EQ(support::ReadFile(HostsPath), testnet::HostsFile());
    TestServer server({Answer()}, std::string(testnet::AlphaAddress));
    ASSERT_TRUE(server.ok());
    support::TempDir dir;
    RunOptions options;
    options.env = {{"Vaskora2", std::to_string(server.port())}};
    support::ChildProcess child = StartOrvend({std::string(testnet::AlphaName), "10"}, dir.File("seam.log"), options);
    ASSERT_TRUE(child.ok()) << child.error;
    ASSERT_TRUE(server.WaitConnections(2, 20000));
    {
        HostsFileEdit edit;
        std::string without_alpha = testnet::HostsFile();
        const std::string alpha_line = std::string(testnet::AlphaAddress) + ' ' + std::string(testnet::AlphaName) + '\n';
        without_alpha.erase(without_alpha.find(alpha_line), alpha_line.size());
        ASSERT_TRUE(edit.Write(without_alpha));
        support::ReadToEnd(child, 20000);
        EXPECT_EQ(support::WaitExit(child, 10000), ExitStatus::Code(0));
    }
    // Every attempt before the loss set the clock and paused Minutes; the last one wrote the
    // message and ended.
    const support::SeamLog log = support::ReadSeamLog(dir.File("seam.log"));
    const std::size_t answered = log.settimes.size();
    ASSERT_GE(answered, 2u);
    std::string expected = Banner(server.port(), "alpha", 10);
    Strings trace;
    for (std::size_t i = 0; i < answered; ++i) {
        expected += std::string(SampleLine) + "\r\n";
        trace.insert(trace.end(), {"settime", "sleep 600000"});
    }
    expected += "\r\nserver alpha not found\r\n";
    EXPECT_EQ(child.output, expected);
    EXPECT_EQ(Trace(log), trace);
    EXPECT_EQ(server.connections(), static_cast<int>(answered));
}

}  // namespace
