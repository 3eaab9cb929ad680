#pragma once
// Host names to addresses and back, over the system's resolver. No cache, no state:
// every call asks the resolver again and copies what it needs before it returns.
// Texts taken and given hold at most 255 characters.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "socket/address.h"

struct hostent;

inline constexpr std::string_view HostNameNotFound = "hostname not found";
inline constexpr std::string_view NoLocalHostName = "amnesiac";

// The resolver's entry for name (passed whole and NUL-terminated), or nullptr.
::hostent* TcpGetHostByName(std::string_view name);
// The first IPv4 address of name, its bytes in network order as they lie in memory (ready
// for sin_addr), or 0 when the name is not found.
std::uint32_t HostAddress(std::string_view name);
// The resolver's entry for the address bytes, or nullptr; length and type passed on unchanged.
::hostent* TcpGetHostByAddr(const void* address, std::int32_t length, std::int32_t type);
// The official name of the host at address (4 bytes, network order), cut to 255
// characters, or "hostname not found". Safe to call from several threads at once.
std::string HostNameOf(const std::uint32_t& address);
// The official name of the host at an address of either family, cut to 255 characters, or
// "hostname not found". Safe to call from several threads at once.
std::string HostNameOf(const NetAddress& address);

// The addresses of name (passed whole and NUL-terminated, cut to 255 characters) or of a
// literal address of either family (a link-local one with its interface, fe80::1%eth0), in
// the order the resolver prefers, each once (the same address on two interfaces is two),
// with the scope id the resolver gave; the unspecified addresses (0.0.0.0, ::) left out.
// Empty when none is found.
std::vector<NetAddress> HostAddresses(std::string_view name);

// The local machine's host name (1..255 characters), or "amnesiac" when it has none.
std::string LocalHostName();
