#include "socket/ibmTCP32.h"

#include <cerrno>
#include <cstddef>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Kept in the binary for `what`-style identification; never printed. used + retain keep
// them through the compiler and through --gc-sections even though nothing refers to them.
[[gnu::used, gnu::retain]] constexpr char IdDescription[] =
    "@(#)import interface unit for IBM TCP/IP tcp32dll.dll";
[[gnu::used, gnu::retain]] constexpr char IdVersion[] = "@(#)ibmTCP32 Version 00.92 - 02.11.95";
[[gnu::used, gnu::retain]] constexpr char IdAuthorship[] = "@(#)(c) the vaskora developers";

}  // namespace

namespace ibmTCP32 {

::hostent* gethostbyname(const char* name) { return ::gethostbyname(name); }

::hostent* gethostbyaddr(const void* addr, std::int32_t len, std::int32_t type) {
    return ::gethostbyaddr(addr, static_cast<socklen_t>(len), type);
}

// A negative size would reach the C library as an enormous size_t.
std::int32_t gethostname(char* buf, std::int32_t size) {
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    return ::gethostname(buf, static_cast<std::size_t>(size));
}

const char* HostEntryName(const ::hostent* entry) {
    return entry != nullptr ? entry->h_name : nullptr;
}

const void* HostEntryFirstAddress(const ::hostent* entry) {
    if (entry == nullptr || entry->h_addr_list == nullptr) {
        return nullptr;
    }
    return entry->h_addr_list[0];
}

}  // namespace ibmTCP32
