#include "socket/hostnames.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/netns/testnet.h"

namespace {

using namespace std::chrono_literals;

// These look-ups need the private test network's hosts file and host name.
class HostNames : public ::testing::Test {
protected:
    void SetUp() override {
        const char* flag = std::getenv(testnet::EnvironmentFlag.data());
        if (flag == nullptr || std::string_view(flag) != "1") {
            GTEST_SKIP() << "needs the private test network: run through the testnet launcher";
        }
    }
};

std::uint32_t Address(std::string_view dotted) {
    in_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET, std::string(dotted).c_str(), &address), 1) << dotted;
    return address.s_addr;
}

std::array<std::uint8_t, 4> BytesOf(std::uint32_t value) {
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &value, bytes.size());
    return bytes;
}

TEST_F(HostNames, HostAddressGivesTheBytesInNetworkOrder) {
    using Bytes = std::array<std::uint8_t, 4>;
    EXPECT_EQ(BytesOf(HostAddress(testnet::AlphaName)), (Bytes{10, 0, 0, 5}));
    EXPECT_EQ(BytesOf(HostAddress(testnet::ServerName)), (Bytes{10, 0, 0, 1}));
    EXPECT_EQ(HostAddress(testnet::LongName250()), Address(testnet::LongNameAddress));
}

TEST_F(HostNames, HostAddressIsZeroWhenNoAddressIsFound) {
    const std::string_view names[] = {"no-such-host", testnet::ZeroAddressName, ""};
    for (const std::string_view name : names) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(HostAddress(name), 0u) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << name;
    }
}

TEST_F(HostNames, A255CharacterNameReachesTheResolverWhole) {
    const std::string name = testnet::LongName255();
    ASSERT_EQ(name.size(), 255u);
    EXPECT_EQ(HostAddress(name), Address(testnet::LongNameAddress));
    // One character short is another name, which the hosts file does not know.
    EXPECT_EQ(HostAddress(std::string_view(name).substr(0, 254)), 0u);

    const ::hostent* entry = TcpGetHostByName(name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->h_name), testnet::LongName250());
}

TEST_F(HostNames, HostNameOfGivesTheOfficialNameCutTo255) {
    const std::string overlong = testnet::LongName300();
    ASSERT_EQ(overlong.size(), 300u);
    const struct {
        std::string_view address;
        std::string name;
    } cases[] = {
        {testnet::AlphaAddress, std::string(testnet::AlphaName)},
        {testnet::ServerAddress, std::string(testnet::ServerName)},
        {testnet::NoEntryAddress, "hostname not found"},
        {testnet::LongNameAddress, testnet::LongName250()},
        {testnet::OverlongNameAddress, overlong.substr(0, 255)},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(HostNameOf(Address(c.address)), c.name) << c.address;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << c.address;
    }
}

TEST_F(HostNames, TcpGetHostByAddrPassesLengthAndTypeOn) {
    const std::uint32_t alpha = Address(testnet::AlphaAddress);
    const ::hostent* entry = TcpGetHostByAddr(&alpha, 4, AF_INET);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->h_name), testnet::AlphaName);
    EXPECT_EQ(TcpGetHostByAddr(&alpha, 3, AF_INET), nullptr);
}

// The test network's UTS namespace is private, so its host name may be changed freely.
TEST_F(HostNames, LocalHostNameIsTheSystemsNameOrAmnesiac) {
    EXPECT_EQ(LocalHostName(), testnet::UtsHostName);
    const std::string longest(64, 'h');  // the longest name Linux keeps
    const struct {
        std::string set;
        std::string expected;
    } cases[] = {{"alpha", "alpha"}, {"a", "a"}, {longest, longest}, {"", "amnesiac"}};
    for (const auto& c : cases) {
        ASSERT_EQ(::sethostname(c.set.data(), c.set.size()), 0) << c.set;
        const std::string name = LocalHostName();
        EXPECT_EQ(name, c.expected) << c.set;
        EXPECT_EQ(name.find('\0'), std::string::npos) << c.set;
    }
    ASSERT_EQ(::sethostname(testnet::UtsHostName.data(), testnet::UtsHostName.size()), 0);
}

}  // namespace
