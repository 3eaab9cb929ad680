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

// A long name gives way to the address: the text holds at most 255 characters and always
// ends with the whole bracketed address; a name that fits is kept whole.
TEST(HostText, LongNamesAreCutSoTheAddressStaysWhole) {
    const std::string address = " (010.000.000.007)";  // 18 characters: room for 237 of the name
    for (std::size_t length = 0; length <= 300; ++length) {
        SCOPED_TRACE("name of " + std::to_string(length) + " characters");
        const std::string name(length, 'n');
        const std::string text = HostText(name, AddressOf({10, 0, 0, 7}));
        EXPECT_EQ(text, name.substr(0, 237) + address);
        EXPECT_LE(text.size(), 255u);
    }
    // A reverse name may be 253 characters; the bytes of the name are kept as they came.
    std::string name253;
    while (name253.size() < 253) {
        name253 += "abcdefghi.";
    }
    name253.resize(253);
    EXPECT_EQ(HostText(name253, AddressOf({192, 168, 1, 20})), name253.substr(0, 237) + " (192.168.001.020)");
    EXPECT_EQ(HostText("hostname not found", AddressOf({192, 168, 1, 20})), "hostname not found (192.168.001.020)");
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

namespace {

// The 16 address bytes of eight 16-bit groups.
std::array<std::uint8_t, 16> Ipv6Of(std::array<std::uint16_t, 8> groups) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
    }
    return bytes;
}

}  // namespace

TEST(HostText6, AddressIsInItsCanonicalText) {
    struct Case {
        std::array<std::uint16_t, 8> groups;
        std::string text;
    };
    const Case cases[] = {
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 5}, "2001:db8::5"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        // Leading zeros dropped, hex in lower case.
        {{0x2001, 0x0db8, 0x00aa, 0x000b, 0xABCD, 0xEF01, 0x0000, 0x0001}, "2001:db8:aa:b:abcd:ef01:0:1"},
        // A lone zero group is not shortened.
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},
        {{0, 1, 2, 3, 4, 5, 6, 7}, "0:1:2:3:4:5:6:7"},
        {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:0"},
        // The longest run is shortened; of runs of equal length, the first.
        {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{0, 0, 1, 0, 0, 1, 0, 0}, "::1:0:0:1:0:0"},
        {{1, 0, 0, 2, 0, 0, 0, 0}, "1:0:0:2::"},
        {{0xfe80, 0, 0, 0, 0x1ff, 0xfe23, 0x4567, 0x890a}, "fe80::1ff:fe23:4567:890a"},
        {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        // IPv4-mapped: the IPv4 part in dotted decimal, as the RFC recommends.
        {{0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0005}, "::ffff:10.0.0.5"},
        {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, "::ffff:192.0.2.1"},
        // Not mapped: the IPv4-compatible form and the NAT64 prefix are plain hex.
        {{0, 0, 0, 0, 0, 0, 0x0a00, 0x0005}, "::a00:5"},
        {{0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x0201}, "64:ff9b::c000:201"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HostText6("alpha6", Ipv6Of(c.groups)), "alpha6 (" + c.text + ")") << c.text;
    }
}

TEST(HostText6, LongNamesAreCutSoTheAddressStaysWhole) {
    struct Case {
        std::array<std::uint16_t, 8> groups;
        std::string address;
    };
    const Case cases[] = {
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 5}, "2001:db8::5"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        // The longest texts: all eight groups in four digits, and a mapped IPv4 address.
        {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {{0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0114}, "::ffff:192.168.1.20"},
    };
    for (const Case& c : cases) {
        const std::string bracketed = " (" + c.address + ")";
        const std::size_t room = 255 - bracketed.size();
        for (std::size_t length = 0; length <= 300; ++length) {
            SCOPED_TRACE(c.address + ", name of " + std::to_string(length) + " characters");
            const std::string name(length, 'm');
            const std::string text = HostText6(name, Ipv6Of(c.groups));
            EXPECT_EQ(text, name.substr(0, room) + bracketed);
            EXPECT_LE(text.size(), 255u);
        }
    }
    EXPECT_EQ(HostText6("hostname not found", Ipv6Of({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5})),
              "hostname not found (2001:db8::5)");
}
