/*
 * Pins down what a thin layer over the system's socket calls passes on, returns and leaves in
 * errno, mostly with real connections over loopback. Loopback and Ipv6Loopback open a listener at
 * a port the system picks, read the port back from its local record, and close what is left at the
 * end; a test that closes a fixture member itself sets it to NoSocket. Ports and addresses lie in
 * records in network order, and HostToNetShort converts both ways. Where the real system can't
 * show what it was handed, the wrappers' records in calls are compared instead.
 */
#include "socket/socket.h"

#include "socket/address.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

// The test is linked with --wrap for socket, ioctl and gethostid: every call the socket
// module makes reaches these first. They pass through unless a test arms them, and record
// what the module handed to the system.
namespace calls {
// Written by every socket call, armed or not, so it holds the latest arguments; a test resets it
// first to know that its own call was made.
std::optional<std::array<int, 3>> socketArgs;
// While set, the real ioctl isn't called at all, so the descriptor passed in needn't be open.
bool ioctlArmed = false;
std::optional<unsigned long> ioctlCommand;
// The 32-bit word the caller's pointer led to, copied during the call because it may be a local of
// the caller.
std::optional<std::int32_t> ioctlWord;
// A distinctive result: getting it back shows that TcpIoctl returns what the system gave, without
// reducing it to 0 or -1.
constexpr int IoctlArmedResult = 4711;
// Empty means the system's own identifier is used.
std::optional<long> fakeHostId;
}  // namespace calls

extern "C" {
int __real_socket(int domain, int type, int protocol);
int __real_ioctl(int fd, unsigned long request, ...);
long __real_gethostid();

int __wrap_socket(int domain, int type, int protocol) {
    calls::socketArgs = std::array<int, 3>{domain, type, protocol};
    return __real_socket(domain, type, protocol);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
    // The third argument is read as a pointer in both modes and handed on as one, since a variadic
    // call can't simply forward its argument list. A caller must therefore pass a pointer.
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (!calls::ioctlArmed) {
        return __real_ioctl(fd, request, argument);
    }
    calls::ioctlCommand = request;
    // An armed call needs a valid pointer to at least 32 bits.
    calls::ioctlWord = *static_cast<std::int32_t*>(argument);
    return calls::IoctlArmedResult;
}

long __wrap_gethostid() { return calls::fakeHostId ? *calls::fakeHostId : __real_gethostid(); }
}

namespace {

using namespace std::chrono_literals;

// Takes the port in host order; 0 lets the system pick one at bind. The address is copied byte by
// byte, so it's in network order whatever the host's own order.
SockAddrIn LoopbackRecord(std::uint16_t port) {
    SockAddrIn record{};
    record.sin_family = AddressFamilyInet;
    record.sin_port = HostToNetShort(port);
    const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
    std::memcpy(&record.sin_addr, loopback.data(), loopback.size());
    return record;
}

// A string of another length, such as the empty one of a failed query, gives a record of zeros.
// Its port is then 0, which the fixture's SetUp rejects.
SockAddrIn RecordOf(const std::string& bytes) {
    SockAddrIn record{};
    if (bytes.size() == sizeof record) {
        std::memcpy(&record, bytes.data(), sizeof record);
    }
    return record;
}

// A listener on 127.0.0.1 at a port the system picked, and connections to it.
class Loopback : public ::testing::Test {
protected:
    // Binding to port 0 keeps tests that run at the same time from colliding. The chosen number is
    // known just after the bind, so it's read back from the socket.
    void SetUp() override {
        listener = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
        ASSERT_NE(listener, NoSocket);
        const SockAddrIn any = LoopbackRecord(0);
        ASSERT_EQ(TcpBind(listener, any, SockAddrInBytes), 0) << TcpErrno();
        ASSERT_EQ(TcpListen(listener, 5), 0) << TcpErrno();
        const SockAddrIn bound = RecordOf(LocalSockAddrOf(listener));
        // The same function brings the port back to host order, as exchanging the two bytes twice
        // restores them.
        port = HostToNetShort(bound.sin_port);
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        // Runs after a failed assertion as well, when some of the three may not have been opened.
        // The check also spares a socket that a test has closed and set to NoSocket, whose number
        // may by then belong to another descriptor.
        for (const Socket s : {client, server, listener}) {
            if (s != NoSocket) {
                TcpClose(s);
            }
        }
    }
    // Connects client and accepts it as server.
    void Connect() {
        // The listen queue completes the connection before anyone accepts it, so one thread can do
        // connect and then accept without blocking. A failed assertion ends this helper and is
        // recorded, but doesn't return from the calling test.
        client = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
        ASSERT_NE(client, NoSocket);
        ASSERT_EQ(TcpConnect(client, LoopbackRecord(port), SockAddrInBytes), 0) << TcpErrno();
        SockAddrIn peer{};
        server = TcpAccept(listener, peer, SockAddrInBytes);
        ASSERT_NE(server, NoSocket) << TcpErrno();
    }

    // The fixture owns all three sockets. A test that closes one sets it to NoSocket at once.
    Socket listener = NoSocket;
    Socket client = NoSocket;
    Socket server = NoSocket;
    std::uint16_t port = 0;
};

TEST(ByteOrder, ConversionsExchangeTheBytes) {
    // 10037 is 0x2735; exchanged it is 0x3527, which is 13607. These expected numbers are those of
    // a little-endian host.
    EXPECT_EQ(HostToNetShort(10037), 13607);
    EXPECT_EQ(HostToNetShort(0x00FF), 0xFF00);
    EXPECT_EQ(HostToNetLong(1), 16777216u);
    EXPECT_EQ(HostToNetLong(0x11223344u), 0x44332211u);

    SockAddrIn record{};
    record.sin_port = HostToNetShort(10037);
    std::array<std::uint8_t, 2> port{};
    std::memcpy(port.data(), &record.sin_port, port.size());
    // Seen as memory the port reads 0x27, 0x35, high byte first, which is the order the network
    // wants.
    EXPECT_EQ(port, (std::array<std::uint8_t, 2>{0x27, 0x35}));

    std::uint32_t address = 0;
    const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
    std::memcpy(&address, loopback.data(), loopback.size());
    const std::uint32_t reversed = HostToNetLong(address);
    std::array<std::uint8_t, 4> bytes{};
    std::memcpy(bytes.data(), &reversed, bytes.size());
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{1, 0, 0, 127}));
}

TEST(ByteOrder, EachConversionIsItsOwnInverse) {
    // 0x8000 and 0xFFFF have the top bit set and would betray a conversion that carries a sign
    // into the upper bits.
    for (const std::uint16_t value : {0, 1, 0x1234, 0x8000, 10037, 0xFFFF}) {
        EXPECT_EQ(HostToNetShort(HostToNetShort(value)), value) << value;
    }
    for (const std::uint32_t value : {0u, 1u, 0x12345678u, 0x80000001u, 0xFFFFFFFFu}) {
        EXPECT_EQ(HostToNetLong(HostToNetLong(value)), value) << value;
    }
}

// Errors of one pending connection or of an interrupted call leave the listener usable;
// those of the listener or the process do not.
TEST(SystemCalls, OnlyErrorsOfOnePendingConnectionLetAnAcceptBeRetried) {
    for (const int error : {EINTR, ECONNABORTED, EPROTO, ENETDOWN, EHOSTUNREACH, ENETUNREACH}) {
        EXPECT_TRUE(TcpAcceptMayRetry(error)) << std::strerror(error);
    }
    // Running out of descriptors or memory belongs here: an immediate retry would meet the same
    // shortage. 0 is no error and gives false as well.
    for (const int error : {0, EBADF, EINVAL, ENOTSOCK, EMFILE, ENFILE, ENOBUFS, ENOMEM, EFAULT}) {
        EXPECT_FALSE(TcpAcceptMayRetry(error)) << std::strerror(error);
    }
}

// Only errors of the listening socket itself end a service; the rest may pass, and no error
// is both.
TEST(SystemCalls, OnlyErrorsOfTheListenerItselfSayItFailed) {
    for (const int error : {EBADF, EINVAL, ENOTSOCK, EFAULT}) {
        EXPECT_TRUE(TcpAcceptListenerFailed(error)) << std::strerror(error);
    }
    // Shortages such as EMFILE are false here and false for TcpAcceptMayRetry too. There is thus a
    // third group of errors, neither retried at once nor fatal to the listener, and a caller has
    // to handle it.
    for (const int error : {0, EMFILE, ENFILE, ENOBUFS, ENOMEM, EPERM, ETIMEDOUT, EAGAIN, EWOULDBLOCK, EINTR,
                            ECONNABORTED, EPROTO, EOPNOTSUPP, ENETDOWN, EHOSTUNREACH, ENETUNREACH, EACCES}) {
        EXPECT_FALSE(TcpAcceptListenerFailed(error)) << std::strerror(error);
    }
    constexpr int LastErrorNumber = 133;  // EHWPOISON
    // Goes through the whole range rather than the lists above, so a number added to both groups
    // by mistake is caught even if neither list names it.
    for (int error = 0; error <= LastErrorNumber; ++error) {
        EXPECT_FALSE(TcpAcceptListenerFailed(error) && TcpAcceptMayRetry(error)) << std::strerror(error);
    }
}

// The errors a broken listener really gives are the ones that say so.
TEST(SystemCalls, AcceptOnAnUnusableListenerGivesAListenerError) {
    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const Socket notListening = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
    ASSERT_NE(notListening, NoSocket);
    // Opened and closed last on purpose. The system hands out the lowest free number, so a socket
    // opened after this close could take it over, and accept would then give another error than
    // EBADF.
    const Socket closed = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
    ASSERT_NE(closed, NoSocket);
    ASSERT_EQ(TcpClose(closed), 0);
    const struct {
        const char* what;
        Socket s;
        // The expected errors differ because the descriptors do: a closed number is unknown, an
        // unlistened socket is in the wrong state, and a pipe end is open but no socket.
        int error;
    } cases[] = {{"closed", closed, EBADF}, {"not listening", notListening, EINVAL}, {"a pipe", pipeEnds[0], ENOTSOCK}};
    for (const auto& c : cases) {
        SockAddrIn peer{};
        EXPECT_EQ(TcpAccept(c.s, peer, SockAddrInBytes), -1) << c.what;
        EXPECT_EQ(TcpErrno(), c.error) << c.what;
        EXPECT_TRUE(TcpAcceptListenerFailed(c.error)) << c.what;
    }
    TcpClose(notListening);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST(SystemCalls, TcpSocketWidensItsArgumentsWithZeros) {
    calls::socketArgs.reset();
    // 65535 has all 16 bits set: widened with its sign it would reach the system as -1. The system
    // knows no such family, so the call fails, but the wrapper has recorded the arguments by then.
    const Socket s = TcpSocket(65535, 65535, 65535);
    EXPECT_EQ(s, NoSocket);
    ASSERT_TRUE(calls::socketArgs.has_value());
    EXPECT_EQ(*calls::socketArgs, (std::array<int, 3>{65535, 65535, 65535}));
    // Keeps the descriptor from leaking should the system accept the arguments after all.
    if (s != NoSocket) {
        TcpClose(s);
    }
}

TEST(SystemCalls, TcpIoctlPassesCommandOneAndTheFlagsWord) {
    // The word is the opposite of the flag: true sends 0 and false sends 1.
    const struct {
        bool flag;
        std::int32_t word;
    } cases[] = {{true, 0}, {false, 1}};
    for (const auto& c : cases) {
        calls::ioctlCommand.reset();
        calls::ioctlWord.reset();
        calls::ioctlArmed = true;
        // Descriptor 3 stands for nothing here, as the armed wrapper answers without touching it.
        const std::int32_t result = TcpIoctl(3, c.flag);
        calls::ioctlArmed = false;
        EXPECT_EQ(result, calls::IoctlArmedResult) << c.flag;
        EXPECT_EQ(calls::ioctlCommand, 1ul) << c.flag;
        EXPECT_EQ(calls::ioctlWord, c.word) << c.flag;
    }
}

TEST(SystemCalls, LocalHostIdReversesTheSystemsIdentifier) {
    // The bytes 0A 00 00 01 must come back as 01 00 00 0A. The value is reset before the check, so
    // later calls see the system's identifier again even if this fails.
    calls::fakeHostId = 0x0A000001;
    const std::uint32_t id = LocalHostId();
    calls::fakeHostId.reset();
    EXPECT_EQ(id, 0x0100000Au);
}

TEST_F(Loopback, ExchangeCarriesTheBytesAndAcceptFillsThePeerRecord) {
    // Connects by hand instead of through Connect, because the peer record that accept fills is
    // what this test looks at.
    client = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
    ASSERT_NE(client, NoSocket);
    ASSERT_EQ(TcpConnect(client, LoopbackRecord(port), SockAddrInBytes), 0) << TcpErrno();

    SockAddrIn peer{};
    // Filled with a pattern, so a field that accept didn't write can't pass for a correct zero.
    std::memset(&peer, 0xEE, sizeof peer);
    const std::int32_t length = SockAddrInBytes;
    server = TcpAccept(listener, peer, length);
    ASSERT_NE(server, NoSocket) << TcpErrno();
    EXPECT_EQ(length, SockAddrInBytes);
    const SockAddrIn clientSide = RecordOf(LocalSockAddrOf(client));
    EXPECT_EQ(peer.sin_family, AddressFamilyInet);
    // The caller's port as the listener sees it equals the caller's own local port. Both are in
    // network order, so no conversion is needed.
    EXPECT_EQ(peer.sin_port, clientSide.sin_port);
    EXPECT_EQ(peer.sin_addr, LoopbackRecord(0).sin_addr);

    // Contains a zero, a carriage return, a line feed and 0xFF, which would be cut or changed if
    // the bytes were treated as text.
    const std::array<std::uint8_t, 11> record{9, 5, 7, 42, 13, 10, 0xCC, 0x07, 0xC4, 0xFF, 0};
    EXPECT_EQ(TcpSend(server, record, 0), 11);
    // Mode 0 shuts the receiving side alone, so the 11 bytes already sent still arrive and the
    // client sees the end after the close.
    EXPECT_EQ(TcpShutdown(server, 0), 0);
    EXPECT_EQ(TcpClose(server), 0);
    server = NoSocket;

    std::array<std::uint8_t, 11> received{};
    // A stream may deliver the bytes in pieces; MSG_WAITALL waits for all 11.
    EXPECT_EQ(TcpRecv(client, received, MSG_WAITALL), 11);
    EXPECT_EQ(received, record);
    EXPECT_EQ(TcpRecv(client, received, 0), 0);  // the server has closed
}

TEST_F(Loopback, AcceptHandsTheSystemItsLengthAndKeepsWhatComesBack) {
    // Room for family and port only: the address field must stay as it was.
    client = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
    ASSERT_NE(client, NoSocket);
    ASSERT_EQ(TcpConnect(client, LoopbackRecord(port), SockAddrInBytes), 0) << TcpErrno();
    SockAddrIn peer{};
    peer.sin_addr = 0xA5A5A5A5u;
    // Four bytes cover the two of the family and the two of the port. The system cuts its record
    // to that length, so the marker in sin_addr survives; a layer that passed the full 16 would
    // overwrite it.
    server = TcpAccept(listener, peer, 4);
    ASSERT_NE(server, NoSocket) << TcpErrno();
    EXPECT_EQ(peer.sin_family, AddressFamilyInet);
    EXPECT_EQ(peer.sin_port, RecordOf(LocalSockAddrOf(client)).sin_port);
    EXPECT_EQ(peer.sin_addr, 0xA5A5A5A5u);
}

TEST(LocalSockAddr, IsTheSystemsRecordOrEmpty) {
    const Socket s = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
    ASSERT_NE(s, NoSocket);
    ASSERT_EQ(TcpBind(s, LoopbackRecord(0), SockAddrInBytes), 0) << TcpErrno();
    // Asked for directly from the system, so the comparison doesn't rely on the function under
    // test.
    sockaddr_in system{};
    socklen_t length = sizeof system;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&system), &length), 0);
    const std::string bytes = LocalSockAddrOf(s);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(std::memcmp(bytes.data(), &system, sizeof system), 0);
    EXPECT_NE(system.sin_port, 0);
    TcpClose(s);

    // The length comes from the system: an IPv6 record is longer than 16 bytes.
    const int s6 = ::socket(AF_INET6, SOCK_STREAM, 0);
    // Leaves this part out where the system can't open IPv6 sockets. Even unbound, such a socket
    // has a local record of full length.
    if (s6 != -1) {
        EXPECT_EQ(LocalSockAddrOf(s6).size(), sizeof(sockaddr_in6));
        ::close(s6);
    }

    EXPECT_EQ(LocalSockAddrOf(-1), "");
    // The IPv6 socket may have been given the number of s after its close, so both have to be
    // closed before this line.
    EXPECT_EQ(LocalSockAddrOf(s), "");  // closed by now
}

TEST(Failures, AreMinusOneWithTheSystemsErrorNumber) {
    SockAddrIn record = LoopbackRecord(0);
    SockAddrIn6 record6{};
    record6.sin6_family = AddressFamilyInet6;
    std::array<std::uint8_t, 4> buffer{};
    // -1 is no descriptor, so each call must fail with EBADF whatever its other arguments. Both
    // record types are listed because bind, accept and connect take either.
    const struct {
        const char* call;
        std::function<std::int32_t()> run;
    } cases[] = {
        {"TcpClose", [] { return TcpClose(-1); }},
        {"TcpBind", [&] { return TcpBind(-1, record, SockAddrInBytes); }},
        {"TcpListen", [] { return TcpListen(-1, 5); }},
        {"TcpAccept", [&] { return TcpAccept(-1, record, SockAddrInBytes); }},
        {"TcpConnect", [&] { return TcpConnect(-1, record, SockAddrInBytes); }},
        {"TcpSend", [&] { return TcpSend(-1, buffer, 0); }},
        {"TcpRecv", [&] { return TcpRecv(-1, buffer, 0); }},
        {"TcpShutdown", [] { return TcpShutdown(-1, 0); }},
        {"TcpReuseAddress", [] { return TcpReuseAddress(-1); }},
        {"TcpRecvTimeout", [] { return TcpRecvTimeout(-1, 100); }},
        {"TcpConnectTimeout", [] { return TcpConnectTimeout(-1, 100); }},
        {"TcpBind IPv6", [&] { return TcpBind(-1, record6, SockAddrIn6Bytes); }},
        {"TcpAccept IPv6", [&] { return TcpAccept(-1, record6, SockAddrIn6Bytes); }},
        {"TcpConnect IPv6", [&] { return TcpConnect(-1, record6, SockAddrIn6Bytes); }},
        {"TcpDualStack", [] { return TcpDualStack(-1); }},
    };
    for (const auto& c : cases) {
        // Cleared first, so that EBADF left behind by the row before can't pass for this call's
        // error.
        errno = 0;
        EXPECT_EQ(c.run(), -1) << c.call;
        EXPECT_EQ(TcpErrno(), EBADF) << c.call;
    }
}

TEST(Failures, ConnectToAPortWithoutListenerIsRefused) {
    // A port that was free a moment ago: bound, read back, closed.
    const Socket probe = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
    ASSERT_NE(probe, NoSocket);
    ASSERT_EQ(TcpBind(probe, LoopbackRecord(0), SockAddrInBytes), 0);
    // The number has to be read while the socket is open; after the close the local record is
    // gone. The socket had no connection, so the port is free at once.
    const std::uint16_t port = HostToNetShort(RecordOf(LocalSockAddrOf(probe)).sin_port);
    TcpClose(probe);

    const Socket s = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
    ASSERT_NE(s, NoSocket);
    // Over loopback the refusal comes back immediately, so no deadline is needed.
    EXPECT_EQ(TcpConnect(s, LoopbackRecord(port), SockAddrInBytes), -1);
    EXPECT_EQ(TcpErrno(), ECONNREFUSED);
    TcpClose(s);
}

// Counting in a handler takes the place of the default action, which would end the test process.
// It's atomic because the handler may interrupt code at any point.
std::atomic<int> sigpipes{0};
void CountSigpipe(int) { sigpipes.fetch_add(1); }

TEST_F(Loopback, SendToAResetPeerFailsWithoutSigpipe) {
    // The word struct is needed, as the function sigaction hides the type of the same name.
    struct sigaction counting {};
    counting.sa_handler = CountSigpipe;
    sigemptyset(&counting.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &counting, &previous), 0);
    sigpipes = 0;

    Connect();
    // Closing with a zero linger resets the connection instead of ending it.
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    ASSERT_EQ(TcpClose(client), 0);
    client = NoSocket;

    const std::array<std::uint8_t, 11> record{};
    bool brokenPipe = false;
    // The first sends may still succeed, or report the reset itself, before the socket reaches the
    // state that gives EPIPE. So it tries up to 50 times and pauses 10 ms after a success, about
    // half a second at most in pauses.
    for (int attempt = 0; attempt < 50 && !brokenPipe; ++attempt) {
        const std::int32_t sent = TcpSend(server, record, 0);
        if (sent == -1) {
            brokenPipe = TcpErrno() == EPIPE;
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_TRUE(brokenPipe) << "no send reached the broken-pipe state";
    // EPIPE usually comes with a SIGPIPE. A count of 0 together with a broken pipe shows that
    // TcpSend holds the signal back.
    EXPECT_EQ(sigpipes.load(), 0);
}

TEST_F(Loopback, RecvTimeoutEndsAReceiveFromASilentPeer) {
    Connect();
    // The peer stays connected and sends nothing, so just the timeout can end the receive.
    ASSERT_EQ(TcpRecvTimeout(client, 300), 0) << TcpErrno();
    std::array<std::uint8_t, 11> received{};
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t result = TcpRecv(client, received, 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(TcpErrno() == EAGAIN || TcpErrno() == EWOULDBLOCK) << TcpErrno();
    // 250 leaves room for clock rounding below the 300 ms asked for, and 3 s allows for a busy
    // machine while still catching a receive without a limit.
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
}

// A listener that reuses addresses, as the server's does, leaves one connection in TIME-WAIT
// (its side closed first); then a new listener binds the same port.
TEST_F(Loopback, ReuseAddressLetsAListenerRebindAPortInTimeWait) {
    // The fixture's listener is replaced because reuse has to be set before the bind.
    ASSERT_EQ(TcpClose(listener), 0);
    listener = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
    ASSERT_NE(listener, NoSocket);
    ASSERT_EQ(TcpReuseAddress(listener), 0) << TcpErrno();
    ASSERT_EQ(TcpBind(listener, LoopbackRecord(0), SockAddrInBytes), 0) << TcpErrno();
    ASSERT_EQ(TcpListen(listener, TcpListenQueueMax()), 0) << TcpErrno();
    port = HostToNetShort(RecordOf(LocalSockAddrOf(listener)).sin_port);

    Connect();
    // The side that closes first keeps the TIME-WAIT entry. Closing server first puts the entry on
    // the listener's port; the other way round it would sit on the client's.
    ASSERT_EQ(TcpClose(server), 0);
    server = NoSocket;
    std::array<std::uint8_t, 1> byte{};
    // Waits for the server's end of stream, which fixes the order of the two closes.
    EXPECT_EQ(TcpRecv(client, byte, 0), 0);
    ASSERT_EQ(TcpClose(client), 0);
    client = NoSocket;
    // With the listener gone, nothing but the TIME-WAIT entry can keep the port from being bound.
    ASSERT_EQ(TcpClose(listener), 0);
    listener = NoSocket;

    // The row without reuse comes first and shows that the port is really held; a success with
    // reuse would prove nothing otherwise.
    const struct {
        bool reuse;
        std::int32_t bindResult;
    } cases[] = {{false, -1}, {true, 0}};
    for (const auto& c : cases) {
        const Socket s = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
        ASSERT_NE(s, NoSocket);
        if (c.reuse) {
            ASSERT_EQ(TcpReuseAddress(s), 0) << TcpErrno();
        }
        const std::int32_t result = TcpBind(s, LoopbackRecord(port), SockAddrInBytes);
        // Saved at once, since later calls may change the system's error number.
        const std::int32_t error = TcpErrno();
        if (!c.reuse && result == 0) {
            // Only a TIME-WAIT entry holds the port; a system whose table of them is full
            // (net.ipv4.tcp_max_tw_buckets, after heavy load) keeps none.
            TcpClose(s);
            GTEST_SKIP() << "the system kept no TIME-WAIT entry for the port";
        }
        EXPECT_EQ(result, c.bindResult) << "reuse " << c.reuse << ", error " << error;
        if (result == -1) {
            EXPECT_EQ(error, EADDRINUSE);
        }
        TcpClose(s);
    }
}

// The system's send timeout on s in milliseconds, -1 when it cannot be read.
long SendTimeoutMs(Socket s) {
    timeval value{};
    socklen_t length = sizeof value;
    if (::getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &value, &length) != 0) {
        return -1;
    }
    // 1500 ms is kept as 1 s and 500000 microseconds, which gives 1000 + 500 here.
    return static_cast<long>(value.tv_sec) * 1000 + static_cast<long>(value.tv_usec) / 1000;
}

TEST(ConnectTimeout, SetsTheSystemsSendTimeout) {
    const Socket s = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
    ASSERT_NE(s, NoSocket);
    // The system keeps the value in its own ticks: a few milliseconds either way.
    constexpr long TickToleranceMs = 10;
    // 1500 needs both fields of the system's value; 300 right after it shows that the seconds are
    // replaced and not left at 1.
    for (const std::uint32_t ms : {1500u, 300u, 60000u, 1u}) {
        EXPECT_EQ(TcpConnectTimeout(s, ms), 0) << ms;
        EXPECT_NEAR(SendTimeoutMs(s), static_cast<long>(ms), TickToleranceMs) << ms;
    }
    // The socket still has the bound from the loop's last value, so reading 0 shows that it was
    // really removed.
    EXPECT_EQ(TcpConnectTimeout(s, 0), 0);
    EXPECT_EQ(SendTimeoutMs(s), 0) << "0 is no bound";
    TcpClose(s);
}

TEST_F(Loopback, ConnectTimeoutLeavesAConnectThatIsAnsweredAlone) {
    client = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
    ASSERT_NE(client, NoSocket);
    // Set before the connect, which is the call it has to limit.
    ASSERT_EQ(TcpConnectTimeout(client, 300), 0) << TcpErrno();
    ASSERT_EQ(TcpConnect(client, LoopbackRecord(port), SockAddrInBytes), 0) << TcpErrno();
    SockAddrIn peer{};
    server = TcpAccept(listener, peer, SockAddrInBytes);
    ASSERT_NE(server, NoSocket) << TcpErrno();
    const std::array<std::uint8_t, 3> bytes{1, 2, 3};
    // The bound is the system's send timeout and stays on the socket, so a send after the connect
    // is checked to work as usual.
    EXPECT_EQ(TcpSend(client, bytes, 0), 3);
}

// A listener with a queue of one that nobody accepts from: once a connection fills it, the
// system drops every further SYN, and a connect without a deadline would wait through its
// SYN retries for minutes.
TEST(ConnectTimeout, EndsAConnectToAFullListenQueueAtTheDeadline) {
    // Ends the filling loop on a system whose queue takes more than expected. At 100 ms each,
    // eight attempts wait 800 ms at most.
    constexpr int MaxFillers = 8;
    constexpr std::uint32_t FillerDeadlineMs = 100;
    const Socket listener = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
    ASSERT_NE(listener, NoSocket);
    ASSERT_EQ(TcpBind(listener, LoopbackRecord(0), SockAddrInBytes), 0) << TcpErrno();
    ASSERT_EQ(TcpListen(listener, 0), 0) << TcpErrno();
    const SockAddrIn address = LoopbackRecord(HostToNetShort(RecordOf(LocalSockAddrOf(listener)).sin_port));

    // The fillers stay open until the end, as the queue is to stay full for the connect being
    // measured.
    std::vector<Socket> fillers;
    bool full = false;
    while (!full && static_cast<int>(fillers.size()) < MaxFillers) {
        const Socket filler = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
        ASSERT_NE(filler, NoSocket);
        fillers.push_back(filler);
        ASSERT_EQ(TcpConnectTimeout(filler, FillerDeadlineMs), 0);
        // A filler that is taken into the queue connects at once. The first one that gives -1 has
        // waited out its deadline and so shows the queue to be full.
        full = TcpConnect(filler, address, SockAddrInBytes) == -1;
    }
    ASSERT_TRUE(full) << "the queue took " << MaxFillers << " connections";

    const Socket s = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
    ASSERT_NE(s, NoSocket);
    ASSERT_EQ(TcpConnectTimeout(s, 300), 0) << TcpErrno();
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t result = TcpConnect(s, address, SockAddrInBytes);
    // Saved before the clock is read again, so that the error belongs to the connect.
    const std::int32_t error = TcpErrno();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result, -1);
    // Linux reports a connect stopped by the send timeout as EINPROGRESS, not as ETIMEDOUT; a
    // caller has to take it as a failure here.
    EXPECT_EQ(error, EINPROGRESS);
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
    TcpClose(s);
    for (const Socket filler : fillers) {
        TcpClose(filler);
    }
    TcpClose(listener);
}

// ---- IPv6 ------------------------------------------------------------------------------------

using Ipv6Bytes = std::array<std::uint8_t, 16>;

constexpr Ipv6Bytes LoopbackAddress6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

Ipv6Bytes MappedOf(std::array<std::uint8_t, 4> ipv4) {
    Ipv6Bytes bytes{};
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::memcpy(&bytes[12], ipv4.data(), ipv4.size());
    return bytes;
}

// Keeps the bytes in memory order, so the value is in network order like sin_addr.
std::uint32_t Ipv4Of(std::array<std::uint8_t, 4> bytes) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), bytes.size());
    return value;
}

// Takes the port in host order. Flow information and scope id stay 0, which suits the loopback,
// unspecified and mapped addresses used here.
SockAddrIn6 Record6(const Ipv6Bytes& address, std::uint16_t port) {
    SockAddrIn6 record{};
    record.sin6_family = AddressFamilyInet6;
    record.sin6_port = HostToNetShort(port);
    record.sin6_addr = address;
    return record;
}

TEST(Ipv6Record, IsLaidOutAsTheSystemsRecord) {
    // A record can be handed to the system as it lies in memory just if size and offsets agree:
    // family at 0, port at 2, flowinfo at 4, address at 8 and scope id at 24, 28 bytes in all.
    EXPECT_EQ(sizeof(SockAddrIn6), sizeof(sockaddr_in6));
    EXPECT_EQ(offsetof(SockAddrIn6, sin6_family), offsetof(sockaddr_in6, sin6_family));
    EXPECT_EQ(offsetof(SockAddrIn6, sin6_port), offsetof(sockaddr_in6, sin6_port));
    EXPECT_EQ(offsetof(SockAddrIn6, sin6_flowinfo), offsetof(sockaddr_in6, sin6_flowinfo));
    EXPECT_EQ(offsetof(SockAddrIn6, sin6_addr), offsetof(sockaddr_in6, sin6_addr));
    EXPECT_EQ(offsetof(SockAddrIn6, sin6_scope_id), offsetof(sockaddr_in6, sin6_scope_id));
    EXPECT_EQ(AddressFamilyInet6, AF_INET6);
    // An IPv4 record in the larger one has its address where flowinfo lies.
    EXPECT_EQ(offsetof(SockAddrIn6, sin6_flowinfo), offsetof(sockaddr_in, sin_addr));

    const SockAddrIn6 record = Record6(MappedOf({10, 0, 0, 5}), 10037);
    sockaddr_in6 system{};
    // Reads our record through the system's type, so the fields are checked for content as well as
    // position.
    std::memcpy(&system, &record, sizeof system);
    EXPECT_EQ(system.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(system.sin6_port), 10037);
    EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&system.sin6_addr));
}

// An IPv6 listener on [::] at a port the system picked; skips where the system has no IPv6.
class Ipv6Loopback : public ::testing::Test {
protected:
    // Opens the socket but doesn't bind it, so a test can still choose the families it takes.
    void SetUp() override {
        listener = TcpSocket(AddressFamilyInet6, SocketTypeStream, 0);
        if (listener == NoSocket) {
            GTEST_SKIP() << "no IPv6 sockets here: errno " << TcpErrno();
        }
        const int v6only = 1;  // the system's default may be either; start from "IPv6 only"
        ASSERT_EQ(::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only), 0);
    }
    // Kept apart from SetUp because Linux allows the IPv6-only option to change just before the
    // bind; TcpDualStack must be called before this. The zero address binds all interfaces.
    void Listen() {
        if (TcpBind(listener, Record6(Ipv6Bytes{}, 0), SockAddrIn6Bytes) != 0) {
            GTEST_SKIP() << "cannot bind [::]: errno " << TcpErrno();
        }
        ASSERT_EQ(TcpListen(listener, 5), 0) << TcpErrno();
        const std::string bytes = LocalSockAddrOf(listener);
        ASSERT_EQ(bytes.size(), sizeof(SockAddrIn6));
        SockAddrIn6 bound{};
        std::memcpy(&bound, bytes.data(), sizeof bound);
        port = HostToNetShort(bound.sin6_port);
        ASSERT_NE(port, 0);
    }
    bool V6Only() const {
        // Starts at a nonzero value, so a query that fails reads as "IPv6 only" and can't pass for
        // dual stack.
        int value = -1;
        socklen_t length = sizeof value;
        ::getsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &value, &length);
        return value != 0;
    }
    void TearDown() override {
        // A kept NoSocket does no harm: TcpClose(-1) returns -1 with EBADF.
        for (const Socket s : sockets) {
            TcpClose(s);
        }
        if (listener != NoSocket) {
            TcpClose(listener);
        }
    }
    // Hands the socket to the fixture for closing and returns it, so a call can be wrapped in
    // place. A test must not close a kept socket itself, or TearDown would close the number a
    // second time.
    Socket Keep(Socket s) {
        sockets.push_back(s);
        return s;
    }
    SockAddrIn6 LocalRecord6(Socket s) {
        SockAddrIn6 record{};
        const std::string bytes = LocalSockAddrOf(s);
        EXPECT_EQ(bytes.size(), sizeof record);
        // The shorter of the two lengths bounds the copy, so an empty result of a failed query
        // leaves a record of zeros besides the failure above.
        std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
        return record;
    }

    Socket listener = NoSocket;
    std::uint16_t port = 0;
    std::vector<Socket> sockets;
};

TEST_F(Ipv6Loopback, DualStackListenerTakesIpv4CallersAsMappedAndIpv6CallersAsThemselves) {
    // Confirms the starting state, so that the change seen after TcpDualStack is its own doing.
    ASSERT_TRUE(V6Only());
    ASSERT_EQ(TcpDualStack(listener), 0) << TcpErrno();
    EXPECT_FALSE(V6Only());
    Listen();

    const Socket ipv4 = Keep(TcpSocket(AddressFamilyInet, SocketTypeStream, 0));
    ASSERT_EQ(TcpConnect(ipv4, LoopbackRecord(port), SockAddrInBytes), 0) << TcpErrno();
    SockAddrIn6 peer{};
    std::memset(&peer, 0xEE, sizeof peer);
    const Socket fromIpv4 = Keep(TcpAccept(listener, peer, SockAddrIn6Bytes));
    ASSERT_NE(fromIpv4, NoSocket) << TcpErrno();
    EXPECT_EQ(peer.sin6_family, AddressFamilyInet6);
    EXPECT_EQ(peer.sin6_addr, MappedOf({127, 0, 0, 1}));
    EXPECT_EQ(PeerAddressOf(peer), Ipv4Address(Ipv4Of({127, 0, 0, 1})));
    EXPECT_EQ(peer.sin6_port, RecordOf(LocalSockAddrOf(ipv4)).sin_port);

    const Socket ipv6 = Keep(TcpSocket(AddressFamilyInet6, SocketTypeStream, 0));
    ASSERT_NE(ipv6, NoSocket);
    ASSERT_EQ(TcpConnect(ipv6, Record6(LoopbackAddress6, port), SockAddrIn6Bytes), 0) << TcpErrno();
    // Filled again, since the IPv4 caller's values would otherwise still be there to be mistaken
    // for this accept's.
    std::memset(&peer, 0xEE, sizeof peer);
    const Socket fromIpv6 = Keep(TcpAccept(listener, peer, SockAddrIn6Bytes));
    ASSERT_NE(fromIpv6, NoSocket) << TcpErrno();
    EXPECT_EQ(peer.sin6_family, AddressFamilyInet6);
    EXPECT_EQ(peer.sin6_addr, LoopbackAddress6);
    // ::1 isn't a mapped address, so it stays an IPv6 one, with scope 0.
    EXPECT_EQ(PeerAddressOf(peer), (NetAddress{AddressFamilyInet6, LoopbackAddress6, 0}));
    EXPECT_EQ(peer.sin6_port, LocalRecord6(ipv6).sin6_port);

    // Both carry bytes like any connection.
    const std::array<std::uint8_t, 11> record{9, 5, 7, 42, 13, 10, 0xCC, 0x07, 0xC4, 0xFF, 0};
    // Each pair is the accepted end first and the calling end second.
    for (const auto& [server, client] : {std::pair{fromIpv4, ipv4}, std::pair{fromIpv6, ipv6}}) {
        EXPECT_EQ(TcpSend(server, record, 0), 11);
        std::array<std::uint8_t, 11> received{};
        EXPECT_EQ(TcpRecv(client, received, MSG_WAITALL), 11);
        EXPECT_EQ(received, record);
    }
}

// The opener both programs use: an IPv6 socket that takes IPv4 peers too, where the system
// has IPv6 (the fixture skips where it has none).
TEST_F(Ipv6Loopback, TheOpenerOfBothFamiliesGivesADualStackIpv6Socket) {
    // Written by the opener. Callers need it to know which kind of record to bind or connect with.
    std::uint16_t family = 0;
    const Socket s = Keep(TcpSocketBothFamilies(family));
    ASSERT_NE(s, NoSocket) << TcpErrno();
    EXPECT_EQ(family, AddressFamilyInet6);
    int v6only = -1;
    socklen_t length = sizeof v6only;
    ASSERT_EQ(::getsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length), 0);
    EXPECT_EQ(v6only, 0);
    // It reaches an IPv4 listener through a mapped address.
    const Socket ipv4_listener = Keep(TcpSocket(AddressFamilyInet, SocketTypeStream, 0));
    ASSERT_EQ(TcpBind(ipv4_listener, LoopbackRecord(0), SockAddrInBytes), 0) << TcpErrno();
    ASSERT_EQ(TcpListen(ipv4_listener, 1), 0) << TcpErrno();
    // Left in network order as read, since ConnectRecord6 puts it into the record that way;
    // converting it would aim at another port.
    const std::uint16_t ipv4_port = RecordOf(LocalSockAddrOf(ipv4_listener)).sin_port;
    EXPECT_EQ(TcpConnect(s, ConnectRecord6(Ipv4Address(Ipv4Of({127, 0, 0, 1})), ipv4_port), SockAddrIn6Bytes), 0)
        << TcpErrno();
}

TEST_F(Ipv6Loopback, WithoutDualStackAnIpv6OnlyListenerRefusesIpv4Callers) {
    // TcpDualStack isn't called, so the socket keeps the IPv6-only setting from SetUp.
    Listen();
    const Socket ipv4 = Keep(TcpSocket(AddressFamilyInet, SocketTypeStream, 0));
    // The number is the listener's, but IPv4 has nobody listening on it, so the system refuses
    // instead of mapping the address.
    EXPECT_EQ(TcpConnect(ipv4, LoopbackRecord(port), SockAddrInBytes), -1);
    EXPECT_EQ(TcpErrno(), ECONNREFUSED);
}

TEST_F(Ipv6Loopback, ConnectToAnIpv6PortWithoutListenerIsRefused) {
    Listen();
    // Listening first and then closing yields a port that was free a moment ago. NoSocket keeps
    // TearDown from closing the number again.
    ASSERT_EQ(TcpClose(listener), 0);
    listener = NoSocket;
    const Socket s = Keep(TcpSocket(AddressFamilyInet6, SocketTypeStream, 0));
    EXPECT_EQ(TcpConnect(s, Record6(LoopbackAddress6, port), SockAddrIn6Bytes), -1);
    EXPECT_EQ(TcpErrno(), ECONNREFUSED);
}

TEST_F(Loopback, AnIpv4ListenerFillsALargerRecordWithAnIpv4One) {
    client = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
    ASSERT_NE(client, NoSocket);
    ASSERT_EQ(TcpConnect(client, LoopbackRecord(port), SockAddrInBytes), 0) << TcpErrno();
    // The system writes just the 16 bytes of an IPv4 record into the 28 offered. The family tells
    // which form it is, and PeerAddressOf must take the address from offset 4, where flowinfo
    // lies, rather than from sin6_addr.
    SockAddrIn6 peer{};
    server = TcpAccept(listener, peer, SockAddrIn6Bytes);
    ASSERT_NE(server, NoSocket) << TcpErrno();
    EXPECT_EQ(peer.sin6_family, AddressFamilyInet);
    // The port lies at offset 2 in both forms, so it can be read through either type.
    EXPECT_EQ(peer.sin6_port, RecordOf(LocalSockAddrOf(client)).sin_port);
    EXPECT_EQ(PeerAddressOf(peer), Ipv4Address(Ipv4Of({127, 0, 0, 1})));
}

}  // namespace
