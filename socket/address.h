#pragma once
// An address of either family, and what the programs do with one: take it from an accepted
// peer's record, put it with a port into the record to connect to, write it in its plain
// text, and tell the network its reverse zone covers. Pure: bytes alone, no system call.
#include <array>
#include <compare>
#include <cstdint>
#include <string>

#include "socket/socket.h"

struct NetAddress {
    std::uint16_t family = AddressFamilyInet;  // AddressFamilyInet or AddressFamilyInet6
    std::array<std::uint8_t, 16> bytes{};      // wire order; an IPv4 address in the first 4, the rest zero
    std::uint32_t scope_id = 0;                // the interface of a link-local IPv6 address, else 0
    friend auto operator<=>(const NetAddress&, const NetAddress&) = default;
};

// The IPv4 address that sin_addr holds (network order as it lies in memory).
NetAddress Ipv4Address(std::uint32_t sin_addr);

// The peer in a record TcpAccept filled: an IPv4 record's address, an IPv6 record's with its
// scope, an IPv4-mapped one (::ffff:a.b.c.d) as IPv4; a record never filled as 0.0.0.0.
NetAddress PeerAddressOf(const SockAddrIn6& record);

// The record to connect to address at port (network order) from a socket of both families:
// an IPv4 address as ::ffff:a.b.c.d without a scope.
SockAddrIn6 ConnectRecord6(const NetAddress& address, std::uint16_t port);

// The record to connect to the IPv4 address at port (network order) from an IPv4 socket;
// the rest of the record zero. Not for an IPv6 address.
SockAddrIn ConnectRecord4(const NetAddress& address, std::uint16_t port);

// The address in its plain text: IPv4 dotted decimal ("10.0.0.5"); IPv6 in its canonical
// text (RFC 5952: lower-case groups without leading zeros, the first longest run of two or
// more zero groups as "::", an IPv4-mapped address as ::ffff:a.b.c.d).
std::string AddressText(const NetAddress& address);

// The network whose reverse zone usually holds address: its first 24 bits (IPv4) or 48
// (IPv6), the rest of the bytes and the scope zero.
NetAddress ReverseZoneOf(const NetAddress& address);
