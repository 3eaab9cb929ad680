#pragma once
// Thin socket operations over the declaration modules, and byte order. No state.
// Every failure is the system's result: -1 (error number from TcpErrno), a count other than
// the one asked for from TcpSend/TcpRecv, a non-zero TcpShutdown. Nothing here prints.
#include <array>
#include <cstdint>
#include <span>
#include <string>

using Socket = std::int32_t;
inline constexpr Socket NoSocket = -1;

inline constexpr std::uint16_t AddressFamilyInet = 2;  // AF_INET
inline constexpr std::uint16_t AddressFamilyInet6 = 10;  // AF_INET6
inline constexpr std::uint16_t SocketTypeStream = 1;   // SOCK_STREAM

// The IPv4 socket address record, laid out as the system's sockaddr_in.
struct SockAddrIn {
    std::uint16_t sin_family;               // 2, host order
    std::uint16_t sin_port;                 // network order
    std::uint32_t sin_addr;                 // network order, as the resolver gives it
    std::array<std::uint8_t, 8> sin_zero;   // zero
};
inline constexpr std::int32_t SockAddrInBytes = 16;
static_assert(sizeof(SockAddrIn) == SockAddrInBytes);

// The IPv6 socket address record, laid out as the system's sockaddr_in6.
struct SockAddrIn6 {
    std::uint16_t sin6_family;               // 10, host order
    std::uint16_t sin6_port;                 // network order
    std::uint32_t sin6_flowinfo;             // network order; 0
    std::array<std::uint8_t, 16> sin6_addr;  // the address bytes in wire order
    std::uint32_t sin6_scope_id;             // host order: an interface index, 0 for global
};
inline constexpr std::int32_t SockAddrIn6Bytes = 28;
static_assert(sizeof(SockAddrIn6) == SockAddrIn6Bytes);

// The two bytes exchanged, whatever the host's byte order; its own inverse.
std::uint16_t HostToNetShort(std::uint16_t value);
// The four bytes reversed, whatever the host's byte order; its own inverse.
std::uint32_t HostToNetLong(std::uint32_t value);

// A new socket, or -1. Arguments widened with zeros.
Socket TcpSocket(std::uint16_t domain, std::uint16_t type, std::uint16_t protocol);
// 0, or -1.
std::int32_t TcpBind(Socket s, const SockAddrIn& addr, std::int32_t addrlen);
// 0, or -1.
std::int32_t TcpListen(Socket s, std::int32_t backlog);
// A new connected socket with addr set to the peer's address, or -1. addrlen is passed by
// value: what the system writes back stays here.
Socket TcpAccept(Socket s, SockAddrIn& addr, std::int32_t addrlen);
// 0, or -1.
std::int32_t TcpConnect(Socket s, const SockAddrIn& addr, std::int32_t addrlen);
// The IPv6 forms of the three: the same results. An IPv4 socket's TcpAccept writes an IPv4
// record (family 2, 16 bytes) into the larger record.
std::int32_t TcpBind(Socket s, const SockAddrIn6& addr, std::int32_t addrlen);
Socket TcpAccept(Socket s, SockAddrIn6& addr, std::int32_t addrlen);
std::int32_t TcpConnect(Socket s, const SockAddrIn6& addr, std::int32_t addrlen);
// Bytes sent, or -1. Never raises SIGPIPE.
std::int32_t TcpSend(Socket s, std::span<const std::uint8_t> buf, std::int32_t flags);
// Bytes received (0 at end of stream), or -1.
std::int32_t TcpRecv(Socket s, std::span<std::uint8_t> buf, std::int32_t flags);
// 0, or -1.
std::int32_t TcpShutdown(Socket s, std::int32_t how);
// 0, or -1.
std::int32_t TcpClose(Socket s);
// The error number of this thread's last failed socket call.
std::int32_t TcpErrno();
// The system's library initialisation; no program calls it.
std::int32_t TcpInit();
// The host identifier with its four bytes reversed.
std::uint32_t LocalHostId();
// The bytes of the socket's local address record (16 for IPv4), or the empty text.
std::string LocalSockAddrOf(Socket s);
// ioctl command 1 with the word 0 when flag is true, 1 when false; the system's result.
std::int32_t TcpIoctl(Socket s, bool flag);

// True when the error number of a failed TcpAccept belongs to one pending connection or an
// interrupted call, not to the listening socket: the next accept may well succeed.
bool TcpAcceptMayRetry(std::int32_t error);
// True when the error number of a failed TcpAccept says the listening socket itself is
// unusable (EBADF, EINVAL, ENOTSOCK, EFAULT); false for every other error, such as a want of
// descriptors, buffers or memory, or one connection's refusal, which may pass. Never true
// where TcpAcceptMayRetry is.
bool TcpAcceptListenerFailed(std::int32_t error);
// True when the error number of a failed TcpSocket says the system lacks that address
// family (no IPv6, say), not that it is short of something.
bool TcpFamilyMissing(std::int32_t error);
// The largest listen queue the system allows.
std::int32_t TcpListenQueueMax();
// Lets a listening socket bind a port whose old connections are still in TIME-WAIT. 0, or -1.
std::int32_t TcpReuseAddress(Socket s);
// Bounds every receive on s to ms milliseconds; a receive that waits longer gives -1. 0, or -1.
std::int32_t TcpRecvTimeout(Socket s, std::uint32_t ms);
// Bounds every connect and send on s to ms milliseconds (0: no bound); a connect that waits
// longer gives -1 with EINPROGRESS. 0, or -1.
std::int32_t TcpConnectTimeout(Socket s, std::uint32_t ms);
// The system's own measure of the connected socket's round trip, from its handshake, in
// nanoseconds (microsecond steps; millisecond steps after a resent handshake frame); 0 when
// it has none, as after a resent frame without TCP timestamps, or when s is no TCP socket.
std::int64_t TcpRoundTripNs(Socket s);
// True when s is a listening TCP socket of either family, such as a service manager may pass;
// false for any other kind of descriptor and for a closed one.
bool TcpIsListening(Socket s);
// The port the socket s is bound to, in host order, or -1.
std::int32_t TcpLocalPort(Socket s);
// Makes every TcpAccept on s wait for a caller, also where s was passed in non-blocking
// mode. 0, or -1.
std::int32_t TcpBlocking(Socket s);
// Lets the IPv6 socket s take IPv4 peers too, as IPv4-mapped addresses (::ffff:a.b.c.d),
// whatever the system's default (IPV6_V6ONLY off). Before bind. 0, or -1.
std::int32_t TcpDualStack(Socket s);

// A stream socket for peers of both families: IPv6 taking IPv4 peers as mapped addresses,
// or IPv4 alone where the system has no IPv6 or will not take both families on one socket.
// family is set to the socket's. -1 when no socket can be made (error number from TcpErrno).
Socket TcpSocketBothFamilies(std::uint16_t& family);
