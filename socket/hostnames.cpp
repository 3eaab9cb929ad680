#include "socket/hostnames.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "protocol/text.h"
#include "socket/ibmTCP32.h"

namespace {

// A name of the longest text and its NUL.
constexpr std::size_t NameAreaBytes = MaxTextChars + 1;

constexpr std::int32_t Ipv4AddressBytes = 4;
constexpr std::int32_t Ipv6AddressBytes = 16;
constexpr std::int32_t AddressTypeInet = 2;   // AF_INET
constexpr std::int32_t AddressTypeInet6 = 10;  // AF_INET6

// The characters before the first NUL, at most 255 of them.
std::string CutAtNul(const char* text) {
    std::size_t count = 0;
    while (count < MaxTextChars && text[count] != '\0') {
        ++count;
    }
    return std::string(text, count);
}

// Through the reentrant call: the programs look names up from several threads at once.
std::string ReverseName(const void* address, std::int32_t length, std::int32_t type) {
    std::array<char, NameAreaBytes> name{};
    if (ibmTCP32::gethostbyaddr_r(address, length, type, name.data(),
                                  static_cast<std::int32_t>(name.size())) != 1) {
        return std::string(HostNameNotFound);
    }
    return CutAtNul(name.data());
}

bool AllZero(const std::array<std::uint8_t, 16>& bytes) {
    for (const std::uint8_t byte : bytes) {
        if (byte != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

::hostent* TcpGetHostByName(std::string_view name) {
    std::array<char, NameAreaBytes> text{};
    name.substr(0, MaxTextChars).copy(text.data(), MaxTextChars);
    return ibmTCP32::gethostbyname(text.data());
}

std::uint32_t HostAddress(std::string_view name) {
    const ::hostent* entry = TcpGetHostByName(name);
    const void* first = ibmTCP32::HostEntryFirstAddress(entry);
    if (first == nullptr) {
        return 0;
    }
    // The bytes as they lie, network order kept: the value goes into sin_addr unchanged.
    std::uint32_t address = 0;
    std::memcpy(&address, first, sizeof address);
    return address;
}

::hostent* TcpGetHostByAddr(const void* address, std::int32_t length, std::int32_t type) {
    return ibmTCP32::gethostbyaddr(address, length, type);
}

std::string HostNameOf(const std::uint32_t& address) {
    return ReverseName(&address, Ipv4AddressBytes, AddressTypeInet);
}

std::string HostNameOf(const NetAddress& address) {
    if (address.family == AddressFamilyInet6) {
        return ReverseName(address.bytes.data(), Ipv6AddressBytes, AddressTypeInet6);
    }
    return ReverseName(address.bytes.data(), Ipv4AddressBytes, AddressTypeInet);
}

std::vector<NetAddress> HostAddresses(std::string_view name) {
    std::array<char, NameAreaBytes> text{};
    name.substr(0, MaxTextChars).copy(text.data(), MaxTextChars);
    ::addrinfo* list = nullptr;
    std::vector<NetAddress> addresses;
    if (ibmTCP32::getaddrinfo(text.data(), &list) != 0) {
        return addresses;
    }
    for (const ::addrinfo* entry = list; entry != nullptr; entry = ibmTCP32::AddrInfoNext(entry)) {
        NetAddress address;
        address.family = ibmTCP32::AddrInfoAddress(entry, address.bytes);
        // Without it connect refuses a link-local address: the kernel cannot tell the link.
        address.scope_id = ibmTCP32::AddrInfoScopeId(entry);
        if (address.family == 0 || AllZero(address.bytes)) {
            continue;
        }
        bool seen = false;
        for (const NetAddress& earlier : addresses) {
            seen = seen || earlier == address;
        }
        if (!seen) {
            addresses.push_back(address);
        }
    }
    ibmTCP32::freeaddrinfo(list);
    return addresses;
}

std::string LocalHostName() {
    std::array<char, NameAreaBytes> buffer{};
    // The result is not looked at: a failed call leaves the zeroed buffer, an empty name.
    ibmTCP32::gethostname(buffer.data(), static_cast<std::int32_t>(buffer.size()));
    std::string name = CutAtNul(buffer.data());
    return name.empty() ? std::string(NoLocalHostName) : name;
}
