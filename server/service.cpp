#include "server/service.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/doscalls.h"
#include "platform/process.h"
#include "protocol/service_port.h"
#include "protocol/time_record.h"
#include "server/caller_names.h"
#include "server/request_line.h"
#include "server/request_log.h"
#include "socket/hostnames.h"
#include "socket/socket.h"
#include "u_datetime/u_datetime.h"

std::int32_t ServicePort = DefaultServicePort;

namespace {

constexpr std::int32_t StartFailureExitCode = 99;
constexpr std::size_t ReturnCodeWidth = 12;
constexpr std::int32_t ShutdownReceive = 0;
constexpr std::string_view NoHostText = "unknown host";

// An accept that fails for want of resources is tried again after a pause that grows from
// the first to the longest.
constexpr std::uint32_t FirstAcceptPauseMs = 10;
constexpr std::uint32_t LongestAcceptPauseMs = 1000;

// A line waits this long for its caller's name; the resolver's own default for a name
// server that never answers is about 10 s, which no line should wait.
constexpr CallerNamesLimits NameLimits{
    .threads = 8,
    .queued = 256,
    .cached = 256,
    .found_life = std::chrono::milliseconds(60000),
    .missing_life = std::chrono::milliseconds(30000),
    .slow = std::chrono::milliseconds(1000),
};
constexpr RequestLogLimits LogLimits{
    .name_wait = std::chrono::milliseconds(5000),
    .waiting = 512,
    .held = 2048,
};

std::string ResolveCaller(const CallerAddress& address) {
    if (address.v6) {
        return std::string(HostNameNotFound);
    }
    return HostNameOf(address.v4);
}

void NameArrived();

CallerNames names(ResolveCaller, NameArrived, NameLimits);
RequestLog request_log(names, LogLimits);
// Held from an accepted connection until its line is queued, so that a stop finds every
// answered request in the log.
std::timed_mutex pass;
constexpr std::chrono::milliseconds StopWaitMs{1000};

void NameArrived() {
    request_log.Wake();
}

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

std::string CallLine(std::string_view label, std::int32_t rc, std::int32_t error) {
    return ReturnCodeLine(label, rc) + "  errno: " + DecimalText(error);
}

// The line for a socket call that just returned rc. The error number is taken first, before
// building the text can disturb it.
std::string CallLine(std::string_view label, std::int32_t rc) {
    const std::int32_t error = TcpErrno();
    return CallLine(label, rc, error);
}

// Opens the listening socket or ends the process with the failure's lines.
Socket OpenListener(SockAddrIn& server_record) {
    const Socket listener = TcpSocket(AddressFamilyInet, SocketTypeStream, 0);
    if (listener == NoSocket) {
        AbortStart({CallLine("TCP socket rc: ", listener)});
    }
    server_record.sin_addr = 0;
    server_record.sin_port = HostToNetShort(TcpPortOf(ServicePort));
    server_record.sin_family = AddressFamilyInet;
    // A restart must not wait for the last connections' TIME-WAIT to pass.
    TcpReuseAddress(listener);

    std::int32_t rc = TcpBind(listener, server_record, SockAddrInBytes);
    if (rc == -1) {
        AbortStart({ReturnCodeLine("TCP socket rc: ", listener), CallLine("    bind   rc: ", rc)});
    }
    // The system's largest queue: callers beyond a short queue are dropped unanswered.
    rc = TcpListen(listener, TcpListenQueueMax());
    if (rc == -1) {
        AbortStart({ReturnCodeLine("TCP socket rc: ", listener), CallLine("    listen rc: ", rc)});
    }
    return listener;
}

// The next connection, or -1 when the listening socket itself has failed. A connection that
// went wrong before it was taken is a peer's doing: take the next one. A system short of
// descriptors, memory or buffers, or a rule that refuses one caller, is a passing state: say
// so once and try again, more slowly the longer it lasts.
Socket AcceptNext(Socket listener, SockAddrIn& client_record) {
    std::uint32_t pause_ms = 0;
    for (;;) {
        const Socket connection = TcpAccept(listener, client_record, SockAddrInBytes);
        if (connection != NoSocket) {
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
            request_log.Line(CallLine("TCP accept rc: ", connection, error) + " - trying again");
            pause_ms = FirstAcceptPauseMs;
        } else {
            pause_ms = std::min(pause_ms * 2, LongestAcceptPauseMs);
        }
        DosSleep(pause_ms);
    }
}

// One pass: answer the connection (or the failed accept) and queue its line. The caller's
// name is asked for only once the connection is ended.
void Answer(Socket connection, const SockAddrIn& client_record) {
    std::string tail;
    std::vector<std::string> after;
    TimeRecord record{};
    if (DosGetDateTime(record) != NoError) {
        tail = " DosGetDateTime failed";
    } else {
        const TimeRecordWire wire = TimeRecordToWire(record);
        const std::int32_t sent = TcpSend(connection, wire, 0);
        if (sent == static_cast<std::int32_t>(wire.size())) {
            tail = " - " + DateTimeStr(LanguageType::Default, record) + " - OK.";
        } else {
            tail = " - socket send rc: " + DecimalText(sent);
        }
        const std::int32_t shut = TcpShutdown(connection, ShutdownReceive);
        if (shut != 0) {
            after.push_back("Socket shutdown failed - rc: " + DecimalText(shut));
        }
    }
    TcpClose(connection);

    CallerAddress caller;
    caller.v4 = client_record.sin_addr;
    if (connection == NoSocket) {
        request_log.Request(caller, nullptr, std::string(NoHostText), std::move(tail), std::move(after));
    } else {
        request_log.Request(caller, names.Ask(caller), {}, std::move(tail), std::move(after));
    }
}

}  // namespace

void ServiceThread(void* /*parameter*/) {
    auto server_record = std::make_unique<SockAddrIn>();
    auto client_record = std::make_unique<SockAddrIn>();
    const Socket listener = OpenListener(*server_record);

    ConsoleLine("Startup TCP using Port " + DecimalText(ServicePort) + " complete  -  waiting for clients.");
    ConsoleWrite(HorizontalRule);
    ConsoleFlush();

    // A peer that resets its connection makes the send or shutdown fail; that must not end
    // the service. Only a broken listening socket does.
    for (;;) {
        const Socket connection = AcceptNext(listener, *client_record);
        {
            const std::lock_guard lock(pass);
            Answer(connection, *client_record);
        }
        if (connection == NoSocket) {
            break;
        }
    }

    request_log.Line(CallLine("TCP  close rc: ", TcpClose(listener)));
}

void LogThread(void* /*parameter*/) {
    request_log.Run();
}

void ServiceStop() {
    // Kept for good: no request is answered after its line could still be written.
    static_cast<void>(pass.try_lock_for(StopWaitMs));
    request_log.WriteOutAll();
}
