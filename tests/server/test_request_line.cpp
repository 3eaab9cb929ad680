#include "server/request_line.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// The address as sin_addr holds it: the bytes in network order, as they lie in memory.
std::uint32_t AddressOf(std::array<std::uint8_t, 4> bytes) {
    std::uint32_t address = 0;
    std::memcpy(&address, bytes.data(), bytes.size());
    return address;
}

}  // namespace

TEST(HostText, AddressPartsAreThreeDigitsInWireOrder) {
    struct Case {
        std::string name;
        std::array<std::uint8_t, 4> address;
        std::string text;
    };
    const Case cases[] = {
        {"alpha", {10, 0, 0, 5}, "alpha (010.000.000.005)"},
        {"hostname not found", {192, 168, 1, 20}, "hostname not found (192.168.001.020)"},
        {"localhost", {127, 0, 0, 1}, "localhost (127.000.000.001)"},
        {"unknown host", {0, 0, 0, 0}, "unknown host (000.000.000.000)"},
        {"", {255, 255, 255, 255}, " (255.255.255.255)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HostText(c.name, AddressOf(c.address)), c.text);
    }
}

TEST(HostText, IsCutAt255Characters) {
    const std::string name250(250, 'n');
    EXPECT_EQ(HostText(name250, AddressOf({10, 0, 0, 7})), name250 + " (010");

    const std::string name300(300, 'm');
    EXPECT_EQ(HostText(name300, AddressOf({10, 0, 0, 8})), std::string(255, 'm'));

    const std::string name237(237, 'k');  // exactly room for the whole address
    EXPECT_EQ(HostText(name237, AddressOf({1, 2, 3, 4})), name237 + " (001.002.003.004)");
    EXPECT_EQ(HostText(name237, AddressOf({1, 2, 3, 4})).size(), 255u);
}

TEST(DecimalText, WidthPadsOnTheLeftAndNeverCuts) {
    EXPECT_EQ(DecimalText(-1, 12), "          -1");
    EXPECT_EQ(DecimalText(3, 12), "           3");
    EXPECT_EQ(DecimalText(0, 12), "           0");
    EXPECT_EQ(DecimalText(-2147483647 - 1, 12), " -2147483648");
    EXPECT_EQ(DecimalText(1234567890123, 12), "1234567890123");
    EXPECT_EQ(DecimalText(-1), "-1");
    EXPECT_EQ(DecimalText(70000), "70000");
}
