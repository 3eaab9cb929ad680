#include "socket/ibmTCP32.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Kept in the binary for `what`-style identification; never printed. used + retain keep
// them through the compiler and through --gc-sections even though nothing refers to them.
[[gnu::used, gnu::retain]] constexpr char IdDescription[] =
    "@(#)import interface unit for IBM TCP/IP tcp32dll.dll";
[[gnu::used, gnu::retain]] constexpr char IdVersion[] = "@(#)ibmTCP32 Version 00.92 - 02.11.95";
[[gnu::used, gnu::retain]] constexpr char IdAuthorship[] = "@(#)(c) the vaskora developers";

// The reentrant lookup writes the entry's names and addresses into the caller's area; most
// entries fit the first size, long alias lists need more, and a bound keeps a hostile
// answer from growing it without end.
constexpr std::size_t FirstWorkAreaBytes = 1024;
constexpr std::size_t MaxWorkAreaBytes = 64 * 1024;

// The characters of text up to its NUL, at most nameBytes - 1 of them, and a NUL.
void CopyName(const char* text, char* name, std::size_t nameBytes) {
    std::size_t count = 0;
    while (text != nullptr && count + 1 < nameBytes && text[count] != '\0') {
        ++count;
    }
    if (count > 0) {
        std::memcpy(name, text, count);
    }
    name[count] = '\0';
}

}  // namespace

namespace ibmTCP32 {

::hostent* gethostbyname(const char* name) { return ::gethostbyname(name); }

::hostent* gethostbyaddr(const void* addr, std::int32_t len, std::int32_t type) {
    return ::gethostbyaddr(addr, static_cast<socklen_t>(len), type);
}

std::int32_t gethostbyaddr_r(const void* addr, std::int32_t len, std::int32_t type, char* name,
                             std::int32_t nameBytes) {
    if (name == nullptr || nameBytes < 1) {
        return 0;
    }
    name[0] = '\0';
    std::vector<char> area(FirstWorkAreaBytes);
    while (true) {
        ::hostent entry{};
        ::hostent* found = nullptr;
        int lookupError = 0;
        const int result = ::gethostbyaddr_r(addr, static_cast<socklen_t>(len), type, &entry, area.data(),
                                             area.size(), &found, &lookupError);
        if (result == ERANGE && area.size() < MaxWorkAreaBytes) {
            area.resize(area.size() * 2);
            continue;
        }
        if (result != 0 || found == nullptr) {
            return 0;
        }
        CopyName(found->h_name, name, static_cast<std::size_t>(nameBytes));
        return 1;
    }
}

// No AI_ADDRCONFIG: it drops a family whenever the system has no address of it but a
// loopback one, so "::1", "127.0.0.1" and loopback-only networks would have no address;
// a caller that tries each address in turn loses only a failed attempt to a family that
// cannot be reached.
std::int32_t getaddrinfo(const char* name, ::addrinfo** list) {
    ::addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    *list = nullptr;
    const int result = ::getaddrinfo(name, nullptr, &hints, list);
    if (result != 0) {
        *list = nullptr;
    }
    return result;
}

void freeaddrinfo(::addrinfo* list) {
    if (list != nullptr) {
        ::freeaddrinfo(list);
    }
}

const ::addrinfo* AddrInfoNext(const ::addrinfo* entry) {
    return entry != nullptr ? entry->ai_next : nullptr;
}

std::uint16_t AddrInfoAddress(const ::addrinfo* entry, std::array<std::uint8_t, 16>& bytes) {
    bytes.fill(0);
    if (entry == nullptr || entry->ai_addr == nullptr) {
        return 0;
    }
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in record{};
        std::memcpy(&record, entry->ai_addr, sizeof record);
        std::memcpy(bytes.data(), &record.sin_addr, sizeof record.sin_addr);
        return AF_INET;
    }
    if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
        sockaddr_in6 record{};
        std::memcpy(&record, entry->ai_addr, sizeof record);
        std::memcpy(bytes.data(), &record.sin6_addr, sizeof record.sin6_addr);
        return AF_INET6;
    }
    return 0;
}

std::uint32_t AddrInfoScopeId(const ::addrinfo* entry) {
    if (entry == nullptr || entry->ai_addr == nullptr || entry->ai_family != AF_INET6 ||
        entry->ai_addrlen < sizeof(sockaddr_in6)) {
        return 0;
    }
    sockaddr_in6 record{};
    std::memcpy(&record, entry->ai_addr, sizeof record);
    return record.sin6_scope_id;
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
