#include "socket/address.h"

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

TEST(AddressText, Ipv4IsDottedDecimalInWireOrder) {
    struct Case {
        std::array<std::uint8_t, 4> address;
        std::string text;
    };
    const Case cases[] = {
        {{10, 0, 0, 5}, "10.0.0.5"},
        {{192, 168, 1, 20}, "192.168.1.20"},
        {{127, 0, 0, 1}, "127.0.0.1"},
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{255, 255, 255, 255}, "255.255.255.255"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AddressText(Ipv4Address(AddressOf(c.address))), c.text);
    }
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

NetAddress Ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint32_t scope_id = 0) {
    return NetAddress{AddressFamilyInet6, bytes, scope_id};
}

}  // namespace

TEST(AddressText, Ipv6IsInItsCanonicalText) {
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
        EXPECT_EQ(AddressText(Ipv6(Ipv6Of(c.groups))), c.text);
    }
}

// Every operation on one table of addresses as an accept leaves them: IPv4 (an IPv4 socket's
// record), IPv4-mapped (a socket of both families), IPv6 global and link-local (its scope
// kept), and the record of a failed accept, never filled.
TEST(NetAddress, FromThePeerRecordToTheConnectRecordTheTextAndTheZone) {
    SockAddrIn6 v4_record{};
    {
        SockAddrIn ipv4{};
        ipv4.sin_family = AddressFamilyInet;
        ipv4.sin_port = HostToNetShort(4711);
        ipv4.sin_addr = AddressOf({10, 0, 0, 5});
        std::memcpy(&v4_record, &ipv4, sizeof ipv4);
    }
    const auto record6 = [](const std::array<std::uint8_t, 16>& bytes, std::uint32_t scope_id) {
        SockAddrIn6 record{};
        record.sin6_family = AddressFamilyInet6;
        record.sin6_port = HostToNetShort(4711);
        record.sin6_addr = bytes;
        record.sin6_scope_id = scope_id;
        return record;
    };
    const std::array<std::uint8_t, 16> mapped = Ipv6Of({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201});
    const std::array<std::uint8_t, 16> global = Ipv6Of({0x2001, 0xdb8, 0x77, 0x12, 0, 0, 0, 5});
    const std::array<std::uint8_t, 16> link_local = Ipv6Of({0xfe80, 0, 0, 0, 0, 0, 0, 1});

    struct Case {
        const char* what;
        SockAddrIn6 record;
        NetAddress peer;
        std::string text;
        std::array<std::uint8_t, 16> connect_bytes;  // of the record to connect to it
        std::uint32_t connect_scope;
        NetAddress zone;
    };
    const Case cases[] = {
        {"IPv4", v4_record, Ipv4Address(AddressOf({10, 0, 0, 5})), "10.0.0.5",
         Ipv6Of({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0005}), 0, Ipv4Address(AddressOf({10, 0, 0, 0}))},
        {"IPv4-mapped", record6(mapped, 0), Ipv4Address(AddressOf({192, 0, 2, 1})), "192.0.2.1", mapped, 0,
         Ipv4Address(AddressOf({192, 0, 2, 0}))},
        {"IPv6 global", record6(global, 0), Ipv6(global), "2001:db8:77:12::5", global, 0,
         Ipv6(Ipv6Of({0x2001, 0xdb8, 0x77, 0, 0, 0, 0, 0}))},
        {"IPv6 link-local", record6(link_local, 3), Ipv6(link_local, 3), "fe80::1", link_local, 3,
         Ipv6(Ipv6Of({0xfe80, 0, 0, 0, 0, 0, 0, 0}))},
        {"never filled", SockAddrIn6{}, Ipv4Address(0), "0.0.0.0",
         Ipv6Of({0, 0, 0, 0, 0, 0xffff, 0, 0}), 0, Ipv4Address(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const NetAddress peer = PeerAddressOf(c.record);
        EXPECT_EQ(peer, c.peer);
        EXPECT_EQ(AddressText(peer), c.text);
        const SockAddrIn6 to6 = ConnectRecord6(peer, HostToNetShort(10037));
        EXPECT_EQ(to6.sin6_family, AddressFamilyInet6);
        EXPECT_EQ(to6.sin6_port, HostToNetShort(10037));
        EXPECT_EQ(to6.sin6_flowinfo, 0u);
        EXPECT_EQ(to6.sin6_addr, c.connect_bytes);
        EXPECT_EQ(to6.sin6_scope_id, c.connect_scope);
        if (peer.family == AddressFamilyInet) {
            const SockAddrIn to4 = ConnectRecord4(peer, HostToNetShort(10037));
            EXPECT_EQ(to4.sin_family, AddressFamilyInet);
            EXPECT_EQ(to4.sin_port, HostToNetShort(10037));
            EXPECT_EQ(std::memcmp(&to4.sin_addr, peer.bytes.data(), 4), 0);
            EXPECT_EQ(to4.sin_zero, (std::array<std::uint8_t, 8>{}));
        }
        EXPECT_EQ(ReverseZoneOf(peer), c.zone);
    }
    // The unspecified IPv6 address is an address like any other: "::", its zone all zero.
    const NetAddress unspecified = PeerAddressOf(record6({}, 0));
    EXPECT_EQ(unspecified, Ipv6({}));
    EXPECT_EQ(AddressText(unspecified), "::");
    EXPECT_EQ(ReverseZoneOf(unspecified), Ipv6({}));
    // Another family in the record (none a socket of ours accepts) is the unfilled address.
    SockAddrIn6 other{};
    other.sin6_family = 1;
    EXPECT_EQ(PeerAddressOf(other), Ipv4Address(0));
}
