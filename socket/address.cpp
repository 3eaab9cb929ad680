/*
 * Converts between socket address records, NetAddress values and text, with no state kept between
 * calls. PeerAddressOf reduces an accepted record to a NetAddress, turning an IPv4-mapped peer
 * into plain IPv4, and ConnectRecord6 maps IPv4 back into the IPv6 form for a socket of both
 * families. Address bytes stay in wire order throughout, and ports are stored as given, so callers
 * pass them in network order.
 */
#include "socket/address.h"

#include <algorithm>
#include <charconv>
#include <cstring>


namespace {

constexpr std::size_t Ipv4Bytes = 4;
constexpr std::size_t Ipv6Groups = 8;
// ::ffff:a.b.c.d: ten zero bytes, two 0xFF, then the IPv4 address.
constexpr std::size_t MappedMarkStart = 10;
constexpr std::size_t MappedIpv4Start = 12;
constexpr std::uint8_t MappedMarkByte = 0xFF;
constexpr std::size_t ShortestZeroRunGroups = 2;
constexpr std::size_t Ipv4ZoneBytes = 3;  // a /24
constexpr std::size_t Ipv6ZoneBytes = 6;  // a /48

bool IsIpv4Mapped(const std::array<std::uint8_t, 16>& bytes) {
    return std::all_of(bytes.begin(), bytes.begin() + MappedMarkStart, [](std::uint8_t b) { return b == 0; }) &&
           bytes[MappedMarkStart] == MappedMarkByte && bytes[MappedMarkStart + 1] == MappedMarkByte;
}

// The bytes beyond the first four stay zero, which the defaulted comparison of NetAddress relies
// on: equal IPv4 addresses must agree in all 16 bytes.
NetAddress Ipv4FromBytes(const std::uint8_t* first) {
    NetAddress address;
    std::copy_n(first, Ipv4Bytes, address.bytes.begin());
    return address;
}

// a.b.c.d, each byte in plain decimal.
std::string DottedDecimal(const std::uint8_t* first) {
    std::string text;
    for (std::size_t i = 0; i < Ipv4Bytes; ++i) {
        if (i > 0) {
            text += '.';
        }
        text += std::to_string(first[i]);
    }
    return text;
}

// Four digits hold the largest group, ffff, so the conversion cannot run out of room. No leading
// zeros are written, and a zero group gives "0".
void AppendHexGroup(std::string& text, std::uint16_t group) {
    std::array<char, 4> digits{};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), group, 16);
    text.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

// The address in the canonical form of RFC 5952.
std::string CanonicalIpv6(const std::array<std::uint8_t, 16>& bytes) {
    if (IsIpv4Mapped(bytes)) {
        return "::ffff:" + DottedDecimal(&bytes[MappedIpv4Start]);
    }
    std::array<std::uint16_t, Ipv6Groups> groups{};
    for (std::size_t i = 0; i < Ipv6Groups; ++i) {
        // The high byte comes first on the wire, so 0x20, 0x01 becomes 0x2001 on a host of either
        // byte order.
        groups[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    }
    // The first of the longest runs of zero groups; a single zero group stays as "0".
    std::size_t run_start = Ipv6Groups;
    std::size_t run_length = 0;
    for (std::size_t i = 0; i < Ipv6Groups;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < Ipv6Groups && groups[end] == 0) {
            ++end;
        }
        // Strictly longer, so the earlier of two equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
        // 2001:db8::1:0:0:1.
        if (end - i > run_length) {
            run_start = i;
            run_length = end - i;
        }
        i = end;
    }
    if (run_length < ShortestZeroRunGroups) {
        // Ipv6Groups is an index the output loop never reaches, so no "::" is written and
        // run_length - 1 is never computed from zero.
        run_start = Ipv6Groups;
        run_length = 0;
    }
    std::string text;
    for (std::size_t i = 0; i < Ipv6Groups; ++i) {
        if (i == run_start) {
            text += "::";
            // The loop's own increment adds the last step: a run of 2 at group 2 moves i to 3
            // here, then to 4.
            i += run_length - 1;
            continue;
        }
        // The "::" already separates the groups on both sides of it, so no further colon follows
        // it.
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        AppendHexGroup(text, groups[i]);
    }
    return text;
}

}  // namespace

NetAddress Ipv4Address(std::uint32_t sin_addr) {
    NetAddress address;
    // Copied as it lies in memory, without a byte swap, because sin_addr is already in network
    // order.
    std::memcpy(address.bytes.data(), &sin_addr, Ipv4Bytes);
    return address;
}

// An IPv4 record in the larger area has its address where the IPv6 record has flowinfo.
NetAddress PeerAddressOf(const SockAddrIn6& record) {
    if (record.sin6_family == AddressFamilyInet) {
        return Ipv4Address(record.sin6_flowinfo);
    }
    if (record.sin6_family != AddressFamilyInet6) {
        return NetAddress{};
    }
    // A peer reached through a socket of both families thus compares equal to the same peer seen
    // as IPv4; the scope is dropped.
    if (IsIpv4Mapped(record.sin6_addr)) {
        return Ipv4FromBytes(&record.sin6_addr[MappedIpv4Start]);
    }
    return NetAddress{AddressFamilyInet6, record.sin6_addr, record.sin6_scope_id};
}

SockAddrIn6 ConnectRecord6(const NetAddress& address, std::uint16_t port) {
    SockAddrIn6 record{};
    record.sin6_family = AddressFamilyInet6;
    record.sin6_port = port;
    if (address.family == AddressFamilyInet) {
        record.sin6_addr[MappedMarkStart] = MappedMarkByte;
        record.sin6_addr[MappedMarkStart + 1] = MappedMarkByte;
        std::copy_n(address.bytes.begin(), Ipv4Bytes, record.sin6_addr.begin() + MappedIpv4Start);
    } else {
        record.sin6_addr = address.bytes;
        record.sin6_scope_id = address.scope_id;
    }
    return record;
}

SockAddrIn ConnectRecord4(const NetAddress& address, std::uint16_t port) {
    SockAddrIn record{};
    record.sin_family = AddressFamilyInet;
    record.sin_port = port;
    std::memcpy(&record.sin_addr, address.bytes.data(), sizeof record.sin_addr);
    return record;
}

std::string AddressText(const NetAddress& address) {
    return address.family == AddressFamilyInet6 ? CanonicalIpv6(address.bytes) : DottedDecimal(address.bytes.data());
}

NetAddress ReverseZoneOf(const NetAddress& address) {
    NetAddress zone;
    zone.family = address.family;
    const std::size_t kept = address.family == AddressFamilyInet6 ? Ipv6ZoneBytes : Ipv4ZoneBytes;
    std::copy_n(address.bytes.begin(), kept, zone.bytes.begin());
    return zone;
}
