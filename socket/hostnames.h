#pragma once
// Host names to IPv4 addresses and back, over the system's resolver. No cache, no state:
// every call asks the resolver again and copies what it needs before it returns.
// Texts taken and given hold at most 255 characters.
#include <cstdint>
#include <string>
#include <string_view>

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
// The local machine's host name (1..255 characters), or "amnesiac" when it has none.
std::string LocalHostName();
