#pragma once
// Declarations of the resolver calls the socket module makes, under the platform's own
// names, over the C library's name service (as nsswitch.conf orders it), and of the
// asynchronous resolver (c-ares) the server's log asks for its callers' names.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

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

// ---- The asynchronous resolver, for the one thread that owns a channel ----

// A c-ares channel with the sockets it waits on.
struct AresChannel;

// How a reverse look-up of the asynchronous resolver ended.
enum class AresEnd : std::uint8_t {
    Found,     // an entry with its official name
    NoName,    // the source has no entry, or answered with no usable one
    TimedOut,  // no name server answered within the tries
    Failed,    // anything else: no name server to reach, no memory, a refusal
};

// Called once for each look-up that ends (never for one ended by ares_destroy); name is the
// entry's official name, NUL-terminated, for Found only and only during the call.
using AresHostCallback = void (*)(void* context, std::uint64_t ticket, AresEnd end, const char* name);

// What the system's resolver configuration gives the asynchronous resolver.
struct AresConfig {
    std::string lookups;  // its sources in order: 'f' the hosts file, 'b' the name servers
    std::int32_t servers = 0;  // name servers
};

// Reads the configuration as c-ares reads it (/etc/resolv.conf, the hosts line of
// /etc/nsswitch.conf, /etc/host.conf). 0, or c-ares's error code.
std::int32_t ares_read_config(AresConfig& config);
// A channel that asks only the sources in lookups ("f", "b"), each try of a name server
// given try_ms, tries rounds over the name servers, its sockets asking for receive_bytes of
// room (the system may give less); answers go to callback with context. 0 and *channel set,
// or c-ares's error code and *channel nullptr.
std::int32_t ares_init_options(AresChannel** channel, const char* lookups, std::int32_t try_ms,
                               std::int32_t tries, std::int32_t receive_bytes, AresHostCallback callback,
                               void* context);
// Ends the look-ups under way without their callbacks and frees the channel; nullptr allowed.
void ares_destroy(AresChannel* channel);
// Starts the reverse look-up of the address bytes (addrlen 4 or 16, family 2 or 10); its
// callback may come before this returns.
void ares_gethostbyaddr(AresChannel* channel, const void* addr, std::int32_t addrlen, std::int32_t family,
                        std::uint64_t ticket);

struct AresSocket {
    std::int32_t fd = -1;
    bool read = false;   // wait for it to be readable
    bool write = false;  // wait for it to be writable
};
// The sockets the channel waits on now.
const std::vector<AresSocket>& ares_sockets(const AresChannel* channel);
// Milliseconds until the next try's time is up (rounded up), or -1 when no look-up runs.
std::int64_t ares_timeout_ms(AresChannel* channel);
// Reads and writes what is ready (-1: none) and ends the tries whose time is up.
void ares_process_fd(AresChannel* channel, std::int32_t read_fd, std::int32_t write_fd);

}  // namespace ibmTCP32
