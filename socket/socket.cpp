#include "socket/socket.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>

#include "socket/ibmso32dll.h"

namespace {

// Kept in the binary for `what`-style identification; never printed. used + retain keep
// them through the compiler and through --gc-sections even though nothing refers to them.
[[gnu::used, gnu::retain]] constexpr char IdDescription[] =
    "@(#)socket interface unit for IBM TCP/IP";
// The identification test looks for this text with its closing NUL in both programs, so a change
// here must be made there too.
[[gnu::used, gnu::retain]] constexpr char IdVersion[] = "@(#)socket Version 00.91 - 02.11.95";
[[gnu::used, gnu::retain]] constexpr char IdAuthorship[] = "@(#)(c) the vaskora developers";

// One call moves at most what a 32-bit length can name; a longer span is served in part,
// which the caller sees as a short count.
std::int32_t CallLength(std::size_t bytes) {
    constexpr auto MaxCallBytes =
        static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    // The minimum is taken before the cast: 3000000000 bytes become 2147483647, where a bare cast
    // would give a negative length.
    return static_cast<std::int32_t>(std::min(bytes, MaxCallBytes));
}

// getsockname's area: one length byte in front, then room for any record the system gives.
constexpr std::size_t SockAddrAreaBytes = 256;
// Counted from area[1], so at most bytes 1 to 254 are written; the figure also fits in one byte.
constexpr std::int32_t SockAddrRoomBytes = 254;
constexpr std::uint32_t LowByteMask = 0xFFu;

// ioctl command 1 and its word; what the command does is the system's affair.
constexpr std::int32_t IoctlCommand = 1;
constexpr std::int32_t IoctlWordForTrue = 0;
constexpr std::int32_t IoctlWordForFalse = 1;

}  // namespace

std::uint16_t HostToNetShort(std::uint16_t value) {
    // Port 10037 is 0x2735 and comes out as 0x3527.
    return static_cast<std::uint16_t>(((value & 0x00FFu) << 8) | ((value & 0xFF00u) >> 8));
}

std::uint32_t HostToNetLong(std::uint32_t value) {
    return ((value & 0x000000FFu) << 24) | ((value & 0x0000FF00u) << 8) |
           ((value & 0x00FF0000u) >> 8) | ((value & 0xFF000000u) >> 24);
}

Socket TcpSocket(std::uint16_t domain, std::uint16_t type, std::uint16_t protocol) {
    return ibmso32dll::socket(std::int32_t{domain}, std::int32_t{type}, std::int32_t{protocol});
}

std::int32_t TcpBind(Socket s, const SockAddrIn& addr, std::int32_t addrlen) {
    return ibmso32dll::bind(s, &addr, addrlen);
}

std::int32_t TcpListen(Socket s, std::int32_t backlog) { return ibmso32dll::listen(s, backlog); }

Socket TcpAccept(Socket s, SockAddrIn& addr, std::int32_t addrlen) {
    // accept overwrites the length through its pointer, so it gets a local copy to write to.
    std::int32_t length = addrlen;
    return ibmso32dll::accept(s, &addr, &length);
}

std::int32_t TcpConnect(Socket s, const SockAddrIn& addr, std::int32_t addrlen) {
    return ibmso32dll::connect(s, &addr, addrlen);
}

std::int32_t TcpBind(Socket s, const SockAddrIn6& addr, std::int32_t addrlen) {
    return ibmso32dll::bind(s, &addr, addrlen);
}

Socket TcpAccept(Socket s, SockAddrIn6& addr, std::int32_t addrlen) {
    std::int32_t length = addrlen;
    return ibmso32dll::accept(s, &addr, &length);
}

std::int32_t TcpConnect(Socket s, const SockAddrIn6& addr, std::int32_t addrlen) {
    return ibmso32dll::connect(s, &addr, addrlen);
}

std::int32_t TcpSend(Socket s, std::span<const std::uint8_t> buf, std::int32_t flags) {
    return ibmso32dll::send(s, buf.data(), CallLength(buf.size()), flags);
}

std::int32_t TcpRecv(Socket s, std::span<std::uint8_t> buf, std::int32_t flags) {
    return ibmso32dll::recv(s, buf.data(), CallLength(buf.size()), flags);
}

std::int32_t TcpShutdown(Socket s, std::int32_t how) { return ibmso32dll::shutdown(s, how); }

std::int32_t TcpClose(Socket s) { return ibmso32dll::soclose(s); }

std::int32_t TcpErrno() { return ibmso32dll::sock_errno(); }

bool TcpAcceptMayRetry(std::int32_t error) { return ibmso32dll::acceptagain(error); }

bool TcpAcceptListenerFailed(std::int32_t error) { return ibmso32dll::acceptlistenerfailed(error); }

bool TcpFamilyMissing(std::int32_t error) { return ibmso32dll::familymissing(error); }

std::int32_t TcpInit() { return ibmso32dll::sock_init(); }

std::uint32_t LocalHostId() {
    // The conversion to unsigned keeps the bit pattern, so an identifier with its top bit set is
    // reversed like any other.
    return HostToNetLong(static_cast<std::uint32_t>(ibmso32dll::gethostid()));
}

std::string LocalSockAddrOf(Socket s) {
    std::array<char, SockAddrAreaBytes> area{};
    std::int32_t length = SockAddrRoomBytes;
    if (ibmso32dll::getsockname(s, &area[1], &length) == -1) {
        return {};
    }
    const auto count = static_cast<std::uint8_t>(static_cast<std::uint32_t>(length) & LowByteMask);
    area[0] = static_cast<char>(count);
    // Built from a count, not up to a NUL, because an address record normally holds zero bytes.
    return std::string(&area[1], count);
}

std::int32_t TcpIoctl(Socket s, bool flag) {
    // The sense is inverted, and the word needs a variable because ioctl takes its address.
    std::int32_t word = flag ? IoctlWordForTrue : IoctlWordForFalse;
    return ibmso32dll::ioctl(s, IoctlCommand, &word);
}

std::int32_t TcpListenQueueMax() { return ibmso32dll::somaxconn(); }

std::int32_t TcpReuseAddress(Socket s) { return ibmso32dll::setreuseaddr(s); }

std::int32_t TcpRecvTimeout(Socket s, std::uint32_t ms) { return ibmso32dll::setrcvtimeo(s, ms); }

std::int32_t TcpConnectTimeout(Socket s, std::uint32_t ms) { return ibmso32dll::setsndtimeo(s, ms); }

std::int64_t TcpRoundTripNs(Socket s) {
    constexpr std::int64_t NsPerUs = 1000;
    std::uint32_t microseconds = 0;
    if (ibmso32dll::tcprtt(s, &microseconds) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(microseconds) * NsPerUs;
}

bool TcpIsListening(Socket s) { return ibmso32dll::islisteningtcp(s); }

std::int32_t TcpLocalPort(Socket s) { return ibmso32dll::localport(s); }

std::int32_t TcpBlocking(Socket s) { return ibmso32dll::setblocking(s); }

std::int32_t TcpDualStack(Socket s) { return ibmso32dll::setv6only(s, false); }

Socket TcpSocketBothFamilies(std::uint16_t& family) {
    const Socket s = TcpSocket(AddressFamilyInet6, SocketTypeStream, 0);
    // Both steps must succeed before family is set to IPv6; a socket that refuses IPv4 peers is
    // not handed out.
    if (s != NoSocket && TcpDualStack(s) == 0) {
        family = AddressFamilyInet6;
        return s;
    }
    if (s != NoSocket) {
        // The IPv6 socket exists but would not take both families, so it is closed here before an
        // IPv4 one replaces it; otherwise its descriptor would leak.
        TcpClose(s);
    } else if (!TcpFamilyMissing(TcpErrno())) {
        // On this path family keeps the value the caller gave it.
        return NoSocket;  // short of descriptors or memory: IPv4 would fare no better
    }
    // Set before the attempt, so family reads IPv4 even when this last socket fails.
    family = AddressFamilyInet;
    return TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
}
