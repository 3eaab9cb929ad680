#pragma once
// Declarations of the resolver calls the socket module makes, under the platform's own
// names, over the C library's name service (as nsswitch.conf orders it).
#include <array>
#include <cstdint>

struct hostent;
struct addrinfo;

namespace ibmTCP32 {

// The resolver's shared entry for name (NUL-terminated), or nullptr; overwritten by the next call.
::hostent* gethostbyname(const char* name);
// The resolver's shared entry for the address bytes, or nullptr; overwritten by the next call.
::hostent* gethostbyaddr(const void* addr, std::int32_t len, std::int32_t type);
// The reentrant reverse lookup of the address bytes (len and type passed on): copies the
// entry's official name, cut to nameBytes - 1 characters and NUL-terminated, into name
// (nameBytes >= 1). 1 when an entry was found (its name empty when it has none); 0 when
// none was, the call failed, or the entry needs a work area above 64 KiB (name then empty).
std::int32_t gethostbyaddr_r(const void* addr, std::int32_t len, std::int32_t type, char* name,
                             std::int32_t nameBytes);
// The resolver's stream-socket addresses of name (NUL-terminated), of both families, in the
// order it prefers, into *list (owned by the caller: freeaddrinfo). 0, or the resolver's
// non-zero error with *list nullptr.
std::int32_t getaddrinfo(const char* name, ::addrinfo** list);
// Releases a list from getaddrinfo; nullptr is allowed.
void freeaddrinfo(::addrinfo* list);
// Writes the local host name into buf (size bytes); 0, or -1.
std::int32_t gethostname(char* buf, std::int32_t size);

// The entry's official name (NUL-terminated), or nullptr for no entry or no name.
const char* HostEntryName(const ::hostent* entry);
// The entry's first address (4 bytes for IPv4), or nullptr for no entry or none listed.
const void* HostEntryFirstAddress(const ::hostent* entry);
// The entry after entry in its list, or nullptr at the end.
const ::addrinfo* AddrInfoNext(const ::addrinfo* entry);
// The entry's address family, 2 (IPv4) or 10 (IPv6), with its address bytes in wire order
// copied into bytes (IPv4 in the first 4, the rest zeroed); 0 for any other family (bytes
// then all zero).
std::uint16_t AddrInfoAddress(const ::addrinfo* entry, std::array<std::uint8_t, 16>& bytes);
// The entry's IPv6 scope id (the interface index of an address such as fe80::1%eth0, host
// order) as the resolver gave it; 0 for a global IPv6 address, any other family or no entry.
std::uint32_t AddrInfoScopeId(const ::addrinfo* entry);

}  // namespace ibmTCP32
