#pragma once
// Declarations of the socket library calls the socket module makes, under the platform's
// own names, over the Linux socket API. Every integer argument and result is 32 bits.
// Results are passed on as the system gives them: -1 on failure, the error in sock_errno().
#include <cstdint>

namespace ibmso32dll {

std::int32_t accept(std::int32_t s, void* addr, std::int32_t* addrlen);
std::int32_t bind(std::int32_t s, const void* addr, std::int32_t addrlen);
std::int32_t connect(std::int32_t s, const void* addr, std::int32_t addrlen);
std::int32_t gethostid();
std::int32_t getsockname(std::int32_t s, void* addr, std::int32_t* addrlen);
std::int32_t ioctl(std::int32_t s, std::int32_t command, std::int32_t* word);
std::int32_t listen(std::int32_t s, std::int32_t backlog);
std::int32_t recv(std::int32_t s, void* buf, std::int32_t len, std::int32_t flags);
// Never raises SIGPIPE: a send to a reset peer is a -1 like any other failure.
std::int32_t send(std::int32_t s, const void* buf, std::int32_t len, std::int32_t flags);
std::int32_t socket(std::int32_t domain, std::int32_t type, std::int32_t protocol);
std::int32_t soclose(std::int32_t s);
std::int32_t sock_errno();
std::int32_t shutdown(std::int32_t s, std::int32_t how);
std::int32_t sock_init();

// Linux additions the programs need: the largest listen queue, address reuse on a listening
// socket, and bounds on how long one receive, or one connect or send, may wait (milliseconds;
// 0 for no bound).
std::int32_t somaxconn();
std::int32_t setreuseaddr(std::int32_t s);
std::int32_t setrcvtimeo(std::int32_t s, std::uint32_t ms);
std::int32_t setsndtimeo(std::int32_t s, std::uint32_t ms);
// The system's smoothed round trip of the connected TCP socket s, in microseconds (0: it has
// taken no sample). 0, or -1.
std::int32_t tcprtt(std::int32_t s, std::uint32_t* microseconds);
// IPV6_V6ONLY of the IPv6 socket s: true takes IPv6 peers only, false IPv4 ones as well.
std::int32_t setv6only(std::int32_t s, bool only);
// True for an accept error that belongs to one pending connection (aborted, or carrying a
// network error of its own) or to an interrupted call, not to the listening socket.
bool acceptagain(std::int32_t error);
// True for an accept error that says the listening socket itself is unusable (not open, not
// a socket, not listening, or a bad address area). Never true where acceptagain is.
bool acceptlistenerfailed(std::int32_t error);
// True for an error of socket() that says the system has no such address family.
bool familymissing(std::int32_t error);
// True when s is a TCP socket of either IP family that listens; false for anything else, a
// closed descriptor among them.
bool islisteningtcp(std::int32_t s);
// The port s is bound to, in host order, or -1.
std::int32_t localport(std::int32_t s);
// Clears O_NONBLOCK on s, so that accept waits for a caller. 0, or -1.
std::int32_t setblocking(std::int32_t s);

}  // namespace ibmso32dll
