#include "socket/ibmso32dll.h"

#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Kept in the binary for `what`-style identification; never printed. used + retain keep
// them through the compiler and through --gc-sections even though nothing refers to them.
[[gnu::used, gnu::retain]] constexpr char IdDescription[] =
    "@(#)import interface unit for IBM TCP/IP so32dll.dll";
[[gnu::used, gnu::retain]] constexpr char IdVersion[] = "@(#)ibmso32dll Version 00.91 - 02.11.95";
[[gnu::used, gnu::retain]] constexpr char IdAuthorship[] = "@(#)(c) the vaskora developers";

sockaddr* AsSockAddr(void* addr) { return static_cast<sockaddr*>(addr); }
const sockaddr* AsSockAddr(const void* addr) { return static_cast<const sockaddr*>(addr); }

timeval TimevalOf(std::uint32_t ms) {
    constexpr std::uint32_t MsPerSecond = 1000;
    constexpr std::uint32_t UsPerMs = 1000;
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(ms / MsPerSecond);
    timeout.tv_usec = static_cast<suseconds_t>((ms % MsPerSecond) * UsPerMs);
    return timeout;
}

}  // namespace

namespace ibmso32dll {

// The 32-bit length travels in a socklen_t for the call and is copied back after it, so the
// caller's 32-bit variable holds what the system wrote.
std::int32_t accept(std::int32_t s, void* addr, std::int32_t* addrlen) {
    socklen_t length = addrlen != nullptr ? static_cast<socklen_t>(*addrlen) : 0;
    const int result = ::accept(s, AsSockAddr(addr), addrlen != nullptr ? &length : nullptr);
    if (result != -1 && addrlen != nullptr) {
        *addrlen = static_cast<std::int32_t>(length);
    }
    return result;
}

std::int32_t bind(std::int32_t s, const void* addr, std::int32_t addrlen) {
    return ::bind(s, AsSockAddr(addr), static_cast<socklen_t>(addrlen));
}

std::int32_t connect(std::int32_t s, const void* addr, std::int32_t addrlen) {
    return ::connect(s, AsSockAddr(addr), static_cast<socklen_t>(addrlen));
}

std::int32_t gethostid() { return static_cast<std::int32_t>(::gethostid()); }

std::int32_t getsockname(std::int32_t s, void* addr, std::int32_t* addrlen) {
    if (addrlen == nullptr) {
        errno = EFAULT;
        return -1;
    }
    socklen_t length = static_cast<socklen_t>(*addrlen);
    const int result = ::getsockname(s, AsSockAddr(addr), &length);
    if (result != -1) {
        *addrlen = static_cast<std::int32_t>(length);
    }
    return result;
}

std::int32_t ioctl(std::int32_t s, std::int32_t command, std::int32_t* word) {
    return ::ioctl(s, static_cast<unsigned long>(command), word);
}

std::int32_t listen(std::int32_t s, std::int32_t backlog) { return ::listen(s, backlog); }

// A negative length would become an enormous size_t and let the kernel write past the
// caller's area: refuse it.
std::int32_t recv(std::int32_t s, void* buf, std::int32_t len, std::int32_t flags) {
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<std::int32_t>(::recv(s, buf, static_cast<std::size_t>(len), flags));
}

// MSG_NOSIGNAL: a caller that resets the connection before the record goes out must cost
// a failed send, not the server's life.
std::int32_t send(std::int32_t s, const void* buf, std::int32_t len, std::int32_t flags) {
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<std::int32_t>(
        ::send(s, buf, static_cast<std::size_t>(len), flags | MSG_NOSIGNAL));
}

std::int32_t socket(std::int32_t domain, std::int32_t type, std::int32_t protocol) {
    return ::socket(domain, type, protocol);
}

std::int32_t soclose(std::int32_t s) { return ::close(s); }

std::int32_t sock_errno() { return errno; }

std::int32_t shutdown(std::int32_t s, std::int32_t how) { return ::shutdown(s, how); }

// Linux sockets need no library start-up.
std::int32_t sock_init() { return 0; }

std::int32_t somaxconn() { return SOMAXCONN; }

// Linux hands a pending connection's own network error back from accept and takes the
// connection off the queue; these are the errors that accept(2) says to treat as "again".
bool acceptagain(std::int32_t error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// EOPNOTSUPP is left out although accept(2) gives it for a listener that is no stream socket:
// the programs listen only on stream sockets they made or checked (islisteningtcp), so for
// them it can only be a pending connection's error, which acceptagain already takes.
bool familymissing(std::int32_t error) {
    return error == EAFNOSUPPORT || error == EPFNOSUPPORT || error == EPROTONOSUPPORT;
}

bool acceptlistenerfailed(std::int32_t error) {
    switch (error) {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
        return true;
    default:
        return false;
    }
}

std::int32_t setreuseaddr(std::int32_t s) {
    const int on = 1;
    return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

// Through setsockopt, so a test interposer can see and shorten the value. 0 ms is the
// system's "no bound".
std::int32_t setrcvtimeo(std::int32_t s, std::uint32_t ms) {
    const timeval timeout = TimevalOf(ms);
    return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Linux bounds a blocking connect by the send timeout too: one that waits longer fails with
// EINPROGRESS while the attempt goes on until the socket is closed.
std::int32_t setsndtimeo(std::int32_t s, std::uint32_t ms) {
    const timeval timeout = TimevalOf(ms);
    return ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

std::int32_t tcprtt(std::int32_t s, std::uint32_t* microseconds) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return -1;
    }
    *microseconds = info.tcpi_rtt;
    return 0;
}

bool islisteningtcp(std::int32_t s) {
    const auto option = [s](int name) {
        int value = -1;
        socklen_t length = sizeof value;
        return ::getsockopt(s, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
    };
    const int domain = option(SO_DOMAIN);
    return (domain == AF_INET || domain == AF_INET6) && option(SO_TYPE) == SOCK_STREAM &&
           option(SO_PROTOCOL) == IPPROTO_TCP && option(SO_ACCEPTCONN) == 1;
}

std::int32_t localport(std::int32_t s) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return -1;
}

std::int32_t setblocking(std::int32_t s) {
    const int flags = ::fcntl(s, F_GETFL);
    if (flags == -1) {
        return -1;
    }
    return (flags & O_NONBLOCK) == 0 ? 0 : ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
}

std::int32_t setv6only(std::int32_t s, bool only) {
    const int value = only ? 1 : 0;
    return ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &value, sizeof value);
}

}  // namespace ibmso32dll
