#include "socket/ibmTCP32.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <ares.h>
#include <netdb.h>
#include <sys/time.h>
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

// ---- The asynchronous resolver ----

struct AresChannel {
    ::ares_channel channel = nullptr;
    AresHostCallback callback = nullptr;
    void* context = nullptr;
    std::vector<AresSocket> sockets;
    bool closing = false;  // being destroyed: look-ups end without their callbacks
};

namespace {

struct AresQuery {
    AresChannel* owner;
    std::uint64_t ticket;
};

void SocketState(void* data, ::ares_socket_t fd, int readable, int writable) {
    auto* owner = static_cast<AresChannel*>(data);
    std::vector<AresSocket>& sockets = owner->sockets;
    for (auto at = sockets.begin(); at != sockets.end(); ++at) {
        if (at->fd == fd) {
            if (readable == 0 && writable == 0) {
                sockets.erase(at);
            } else {
                at->read = readable != 0;
                at->write = writable != 0;
            }
            return;
        }
    }
    if (readable != 0 || writable != 0) {
        sockets.push_back({fd, readable != 0, writable != 0});
    }
}

void HostAnswered(void* arg, int status, int timeouts, ::hostent* entry) {
    auto* query = static_cast<AresQuery*>(arg);
    AresChannel* owner = query->owner;
    const std::uint64_t ticket = query->ticket;
    delete query;
    if (owner->closing || status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
        return;
    }
    AresEnd end = AresEnd::Failed;
    const char* name = nullptr;
    if (status == ARES_SUCCESS && entry != nullptr && entry->h_name != nullptr) {
        end = AresEnd::Found;
        name = entry->h_name;
    } else if (timeouts > 0 || status == ARES_ETIMEOUT) {
        end = AresEnd::TimedOut;
    } else if (status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_EBADRESP ||
               status == ARES_EBADNAME || status == ARES_SUCCESS) {
        // A reply whose name is malformed (control bytes, a blank, bytes beyond ASCII) is
        // refused by c-ares as a bad response: an answer without a usable name.
        end = AresEnd::NoName;
    }
    owner->callback(owner->context, ticket, end, name);
}

// c-ares must be set up once per process before any channel.
bool LibraryReady() {
    static const bool ready = ::ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ready;
}

}  // namespace

std::int32_t ares_read_config(AresConfig& config) {
    if (!LibraryReady()) {
        return ARES_ENOTINITIALIZED;
    }
    ::ares_channel probe = nullptr;
    ::ares_options none{};
    int result = ::ares_init_options(&probe, &none, 0);
    if (result != ARES_SUCCESS) {
        return result;
    }
    ::ares_options saved{};
    int mask = 0;
    result = ::ares_save_options(probe, &saved, &mask);
    if (result == ARES_SUCCESS) {
        config.lookups = saved.lookups != nullptr ? saved.lookups : "";
        ::ares_destroy_options(&saved);
        ::ares_addr_node* servers = nullptr;
        config.servers = 0;
        if (::ares_get_servers(probe, &servers) == ARES_SUCCESS) {
            for (const ::ares_addr_node* node = servers; node != nullptr; node = node->next) {
                ++config.servers;
            }
            ::ares_free_data(servers);
        }
    }
    ::ares_destroy(probe);
    return result;
}

std::int32_t ares_init_options(AresChannel** channel, const char* lookups, std::int32_t try_ms,
                               std::int32_t tries, std::int32_t receive_bytes, AresHostCallback callback,
                               void* context) {
    *channel = nullptr;
    if (!LibraryReady()) {
        return ARES_ENOTINITIALIZED;
    }
    auto* owner = new AresChannel;
    owner->callback = callback;
    owner->context = context;
    ::ares_options options{};
    options.timeout = try_ms;
    options.tries = tries;
    options.lookups = const_cast<char*>(lookups);
    options.sock_state_cb = SocketState;
    options.sock_state_cb_data = owner;
    options.socket_receive_buffer_size = receive_bytes;
    const int mask =
        ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB | ARES_OPT_SOCK_RCVBUF;
    const int result = ::ares_init_options(&owner->channel, &options, mask);
    if (result != ARES_SUCCESS) {
        delete owner;
        return result;
    }
    *channel = owner;
    return ARES_SUCCESS;
}

void ares_destroy(AresChannel* channel) {
    if (channel == nullptr) {
        return;
    }
    channel->closing = true;
    ::ares_destroy(channel->channel);
    delete channel;
}

void ares_gethostbyaddr(AresChannel* channel, const void* addr, std::int32_t addrlen, std::int32_t family,
                        std::uint64_t ticket) {
    ::ares_gethostbyaddr(channel->channel, addr, addrlen, family, HostAnswered, new AresQuery{channel, ticket});
}

const std::vector<AresSocket>& ares_sockets(const AresChannel* channel) {
    return channel->sockets;
}

std::int64_t ares_timeout_ms(AresChannel* channel) {
    ::timeval left{};
    if (::ares_timeout(channel->channel, nullptr, &left) == nullptr) {
        return -1;
    }
    constexpr std::int64_t UsPerMs = 1000;
    return static_cast<std::int64_t>(left.tv_sec) * UsPerMs + (left.tv_usec + UsPerMs - 1) / UsPerMs;
}

void ares_process_fd(AresChannel* channel, std::int32_t read_fd, std::int32_t write_fd) {
    ::ares_process_fd(channel->channel, read_fd < 0 ? ARES_SOCKET_BAD : read_fd,
                      write_fd < 0 ? ARES_SOCKET_BAD : write_fd);
}

}  // namespace ibmTCP32
