#include "server/service.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/doscalls.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "protocol/service_port.h"
#include "protocol/time_record.h"
#include "server/request_line.h"
#include "server/request_log.h"
#include "socket/address.h"
#include "socket/socket.h"

std::int32_t ServicePort = DefaultServicePort;

namespace {

constexpr std::int32_t StartFailureExitCode = 99;
constexpr std::size_t ReturnCodeWidth = 12;
constexpr std::int32_t ShutdownReceive = 0;
constexpr std::int32_t ShutdownBoth = 2;
// A service thread for each CPU the process may use, up to this many (one box each in the
// log's mailbox).
constexpr std::uint32_t MostServiceThreads = 8;
static_assert(MostServiceThreads <= LogMailbox::Boxes);
// A service thread counts the CPUs it may use again after this many requests, and while it
// has none of its own, this often: the threads beyond their count wait, so that threads
// left without a CPU do not crowd the log's thread off the CPUs that remain.
constexpr std::uint32_t CpuCheckRequests = 1024;
constexpr std::uint32_t SpareCheckMs = 1000;

// An accept that fails for want of resources is tried again after a pause that grows from
// the first to the longest.
constexpr std::uint32_t FirstAcceptPauseMs = 10;
constexpr std::uint32_t LongestAcceptPauseMs = 1000;

// Writes the failure's lines, an empty line and "program aborted", and ends the process.
[[noreturn]] void AbortStart(std::initializer_list<std::string> lines) {
    for (const std::string& line : lines) {
        ConsoleLine(line);
    }
    ConsoleLine("");
    ConsoleLine("program aborted");
    DosExit(StartFailureExitCode);
}

std::string ReturnCodeLine(std::string_view label, std::int32_t rc) {
    return std::string(label) + DecimalText(rc, ReturnCodeWidth);
}

// The line for a socket call that just returned rc. The error number is taken first, before
// building the text can disturb it.
std::string CallLine(std::string_view label, std::int32_t rc) {
    const std::int32_t error = TcpErrno();
    return CallLineText(label, rc, error);
}

// Ends the process with the failure's lines when rc says the step failed.
void CheckStartStep(std::string_view label, Socket listener, std::int32_t rc) {
    if (rc == -1) {
        // Taken before the socket line's text is built, which may disturb it.
        const std::int32_t error = TcpErrno();
        AbortStart({ReturnCodeLine("TCP socket rc: ", listener), CallLineText(label, rc, error)});
    }
}

// The listening socket and the port the start line names.
struct Listener {
    Socket socket = NoSocket;
    std::int32_t shown_port = 0;
};

// Opens the listening socket, for callers of both families where the system has IPv6, or
// ends the process with the failure's lines.
Listener OpenListener(SockAddrIn& server_record, SockAddrIn6& server_record6) {
    std::uint16_t family = AddressFamilyInet;
    const Socket listener = TcpSocketBothFamilies(family);
    if (listener == NoSocket) {
        AbortStart({CallLine("TCP socket rc: ", listener)});
    }
    const std::uint16_t port = HostToNetShort(TcpPortOf(ServicePort));
    // A restart must not wait for the last connections' TIME-WAIT to pass.
    TcpReuseAddress(listener);
    std::int32_t bound = 0;
    if (family == AddressFamilyInet6) {
        server_record6.sin6_port = port;
        server_record6.sin6_family = AddressFamilyInet6;
        bound = TcpBind(listener, server_record6, SockAddrIn6Bytes);
    } else {
        server_record.sin_addr = 0;
        server_record.sin_port = port;
        server_record.sin_family = AddressFamilyInet;
        bound = TcpBind(listener, server_record, SockAddrInBytes);
    }
    CheckStartStep("    bind   rc: ", listener, bound);
    // The system's largest queue: callers beyond a short queue are dropped unanswered.
    CheckStartStep("    listen rc: ", listener, TcpListen(listener, TcpListenQueueMax()));
    return {listener, ServicePort};
}

// The socket the service manager passed, which is bound and listens already (the operator
// chose its address and port), or the process ends with the failure's line: one listening
// TCP socket is all the service can serve.
Listener PassedListener(std::int32_t count) {
    const Socket passed = FirstPassedDescriptor;
    const std::string line = ReturnCodeLine("TCP socket rc: ", count == PassedCountInvalid ? NoSocket : passed);
    if (count == PassedCountInvalid) {
        AbortStart({line + "  passed: LISTEN_FDS is not a count"});
    }
    if (count != 1) {
        AbortStart({line + "  passed: " + DecimalText(count) + " sockets, not one"});
    }
    if (!TcpIsListening(passed) || TcpBlocking(passed) != 0) {
        AbortStart({line + "  passed: not a listening TCP stream socket"});
    }
    return {passed, TcpLocalPort(passed)};
}

// What the service threads share: the listening socket, the gate they wait behind until the
// start line is out, and states that change seldom, so that a request only reads them.
struct Shared {
    Socket listener = NoSocket;
    std::uint32_t threads = 1;
    std::atomic<bool> open{false};
    // An episode of accepts short of resources has had its line; a successful accept ends it.
    std::atomic<bool> accept_paused{false};
    // The listening socket has failed: every service thread ends; the one that met the
    // failure first writes its lines and closes the socket once it is the last.
    std::atomic<bool> ending{false};
    std::atomic<std::uint32_t> running{0};
    std::atomic<std::uint32_t> siblings{0};  // started so far: their numbers, from 1
};
Shared shared;

// A line of the service's own, in its place after the requests so far; none once a stop has
// begun.
void PostLine(std::size_t box, ServiceFact::Kind kind, std::int32_t rc, std::int32_t error) {
    if (const std::optional<std::uint64_t> place = RequestLogReserve()) {
        ServiceFact fact;
        fact.place = *place;
        fact.kind = kind;
        fact.rc = rc;
        fact.error = error;
        RequestLogPost(box, fact);
    }
}

// The next connection, or -1 when the listening socket itself has failed. A connection that
// went wrong before it was taken is a peer's doing: take the next one. A system short of
// descriptors, memory or buffers, or a rule that refuses one caller, is a passing state: say
// so once, whichever thread meets it first, and try again, more slowly the longer it lasts;
// it has passed once a thread that met it takes a connection again.
Socket AcceptNext(std::size_t box, SockAddrIn6& client_record) {
    std::uint32_t pause_ms = 0;
    for (;;) {
        const Socket connection = TcpAccept(shared.listener, client_record, SockAddrIn6Bytes);
        if (connection != NoSocket) {
            // A thread that paused and now takes a connection ends the episode; one that
            // had its descriptor before the shortage began does not.
            if (pause_ms > 0 && shared.accept_paused.load(std::memory_order_relaxed)) {
                shared.accept_paused.store(false, std::memory_order_relaxed);
            }
            return connection;
        }
        const std::int32_t error = TcpErrno();
        if (TcpAcceptMayRetry(error)) {
            continue;
        }
        if (TcpAcceptListenerFailed(error)) {
            return NoSocket;
        }
        if (pause_ms == 0) {
            if (!shared.accept_paused.exchange(true, std::memory_order_relaxed)) {
                PostLine(box, ServiceFact::Kind::AcceptPaused, connection, error);
            }
            pause_ms = FirstAcceptPauseMs;
        } else {
            pause_ms = std::min(pause_ms * 2, LongestAcceptPauseMs);
        }
        DosSleep(pause_ms);
    }
}

// One pass: answer the connection (or the failed accept) and hand the facts of its place to
// the log, which builds the line and looks the caller's name up, after the answer.
void Answer(std::size_t box, Socket connection, const SockAddrIn6& client_record, std::uint64_t place) {
    ServiceFact fact;
    fact.place = place;
    AnswerFacts& answer = fact.answer;
    answer.caller = PeerAddressOf(client_record);
    answer.accepted = connection != NoSocket;
    answer.clock_rc = DosGetDateTime(answer.record);
    if (answer.clock_rc == NoError) {
        answer.sent = TcpSend(connection, TimeRecordToWire(answer.record), 0);
        answer.shut = TcpShutdown(connection, ShutdownReceive);
    }
    TcpClose(connection);
    RequestLogPost(box, fact);
}

// The listening socket has failed under this thread, first: the others are woken from their
// accepts by its shutdown (which fails harmlessly on a socket gone already) and leave; once
// they have, it is closed, so that no thread can accept on a descriptor number used again.
// The close line names the latest socket error, which the wait must not replace.
void EndService(std::size_t box) {
    if (shared.threads > 1) {
        TcpShutdown(shared.listener, ShutdownBoth);
    }
    std::int32_t error = TcpErrno();
    for (std::uint32_t left = shared.running.load(); left > 1; left = shared.running.load()) {
        shared.running.wait(left);
    }
    const std::int32_t closed = TcpClose(shared.listener);
    if (closed != 0) {
        error = TcpErrno();
    }
    PostLine(box, ServiceFact::Kind::ListenerClosed, closed, error);
}

// While the CPUs the thread may use now are fewer than its number (the first is 0), it waits
// instead of accepting, until it has one again or the service ends.
void WaitForCpu(std::uint32_t number) {
    while (number >= UsableCpuCount() && !shared.ending.load()) {
        DosSleep(SpareCheckMs);
    }
}

// A service thread's work: one connection after the other on the shared listening socket,
// each caller's place taken right after its accept, until the listening socket fails or a
// stop begins. A peer that resets its connection makes the send or shutdown fail; that must
// not end the service.
void Serve(std::uint32_t number) {
    // Large enough for a caller of either family; this thread's alone.
    auto client_record = std::make_unique<SockAddrIn6>();
    const std::optional<std::size_t> box = RequestLogOpenBox(shared.threads);
    bool first_to_fail = false;
    for (std::uint32_t served = 0; box; ++served) {
        if (served % CpuCheckRequests == CpuCheckRequests - 1) {
            WaitForCpu(number);
        }
        // Room for the facts first, so that the place is taken right after the accept.
        RequestLogRoom(*box);
        const Socket connection = AcceptNext(*box, *client_record);
        if (connection == NoSocket && shared.ending.exchange(true)) {
            break;  // another thread met the failure first, or woke this one to end
        }
        // The line's place comes first: nobody is answered whose line could not be written.
        const std::optional<std::uint64_t> place = RequestLogReserve();
        if (!place) {
            // Stopping: the caller goes unanswered and nobody else is taken.
            TcpClose(connection);
            break;
        }
        Answer(*box, connection, *client_record, *place);
        if (connection == NoSocket) {
            first_to_fail = true;
            break;
        }
    }
    if (first_to_fail) {
        EndService(*box);
    }
    shared.running.fetch_sub(1);
    shared.running.notify_all();
}

void SiblingThread(void* /*parameter*/) {
    const std::uint32_t number = shared.siblings.fetch_add(1) + 1;
    shared.open.wait(false);
    Serve(number);
}

}  // namespace

void AbortThreadStart() {
    ConsoleLine("");
    ConsoleLine("can't start TCP-thread - program aborted");
    DosExit(StartFailureExitCode);
}

std::uint32_t ServiceThreadCount() {
    return std::min(UsableCpuCount(), MostServiceThreads);
}

void ServiceThread(void* /*parameter*/) {
    auto server_record = std::make_unique<SockAddrIn>();
    auto server_record6 = std::make_unique<SockAddrIn6>();
    const std::int32_t passed = PassedDescriptorCount();
    const Listener opened = passed != 0 ? PassedListener(passed) : OpenListener(*server_record, *server_record6);
    shared.listener = opened.socket;

    // One thread on each CPU the process may use, all on the one listening socket. They wait
    // until the start line is out, so that no request line comes before it.
    shared.threads = ServiceThreadCount();
    shared.running.store(shared.threads);
    for (std::uint32_t i = 1; i < shared.threads; ++i) {
        std::uint32_t id = 0;
        if (DosCreateThread(id, SiblingThread, nullptr, 0, ServiceStackBytes) != NoError) {
            AbortThreadStart();
        }
    }

    ConsoleLine("Startup TCP using Port " + DecimalText(opened.shown_port) + " complete  -  waiting for clients.");
    ConsoleWrite(HorizontalRule);
    ConsoleFlush();
    // Only now may a service manager let callers and the units that wait for this one in.
    ServiceManagerNotify("READY=1");

    shared.open.store(true);
    shared.open.notify_all();
    Serve(0);
}
