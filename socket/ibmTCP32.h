#pragma once
// Declarations of the resolver calls the socket module makes, under the platform's own
// names, over the C library's name service (as nsswitch.conf orders it). IPv4 only.
#include <cstdint>

struct hostent;

namespace ibmTCP32 {

// The resolver's shared entry for name (NUL-terminated), or nullptr; overwritten by the next call.
::hostent* gethostbyname(const char* name);
// The resolver's shared entry for the address bytes, or nullptr; overwritten by the next call.
::hostent* gethostbyaddr(const void* addr, std::int32_t len, std::int32_t type);
// Writes the local host name into buf (size bytes); 0, or -1.
std::int32_t gethostname(char* buf, std::int32_t size);

// The entry's official name (NUL-terminated), or nullptr for no entry or no name.
const char* HostEntryName(const ::hostent* entry);
// The entry's first address (4 bytes for IPv4), or nullptr for no entry or none listed.
const void* HostEntryFirstAddress(const ::hostent* entry);

}  // namespace ibmTCP32
