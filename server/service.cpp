#include "server/service.h"

#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "platform/console.h"
#include "platform/doscalls.h"
#include "platform/process.h"
#include "protocol/service_port.h"
#include "protocol/time_record.h"
#include "server/request_line.h"
#include "socket/hostnames.h"
#include "socket/socket.h"
#include "u_datetime/u_datetime.h"

std::int32_t ServicePort = DefaultServicePort;

namespace {

constexpr std::int32_t StartFailureExitCode = 99;
constexpr std::size_t ReturnCodeWidth = 12;
constexpr std::int32_t ShutdownReceive = 0;
constexpr std::string_view NoHostText = "unknown host";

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
    return ReturnCodeLine(label, rc) + "  errno: " + DecimalText(error);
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

// The next connection, or -1 when the listening socket itself fails. A connection that
// went wrong before it was taken (the peer aborted it, or it carries a network error) is a
// peer's doing and must not end the service: take the next one.
Socket AcceptNext(Socket listener, SockAddrIn& client_record) {
    for (;;) {
        const Socket connection = TcpAccept(listener, client_record, SockAddrInBytes);
        if (connection != NoSocket || !TcpAcceptMayRetry(TcpErrno())) {
            return connection;
        }
    }
}

// One pass: answer the connection (or the failed accept) and log it.
void Answer(Socket connection, const SockAddrIn& client_record) {
    const std::string name = connection == NoSocket ? std::string(NoHostText) : HostNameOf(client_record.sin_addr);
    ConsoleWrite("TCP: request from " + HostText(name, client_record.sin_addr));

    TimeRecord record{};
    if (DosGetDateTime(record) != NoError) {
        ConsoleLine(" DosGetDateTime failed");
    } else {
        const TimeRecordWire wire = TimeRecordToWire(record);
        const std::int32_t sent = TcpSend(connection, wire, 0);
        if (sent == static_cast<std::int32_t>(wire.size())) {
            ConsoleLine(" - " + DateTimeStr(LanguageType::Default, record) + " - OK.");
        } else {
            ConsoleLine(" - socket send rc: " + DecimalText(sent));
        }
        const std::int32_t shut = TcpShutdown(connection, ShutdownReceive);
        if (shut != 0) {
            ConsoleLine("Socket shutdown failed - rc: " + DecimalText(shut));
        }
    }
    TcpClose(connection);
}

}  // namespace

void ServiceThread(void* /*parameter*/) {
    auto server_record = std::make_unique<SockAddrIn>();
    auto client_record = std::make_unique<SockAddrIn>();
    const Socket listener = OpenListener(*server_record);

    ConsoleLine("Startup TCP using Port " + DecimalText(ServicePort) + " complete  -  waiting for clients.");
    ConsoleWrite(HorizontalRule);

    // A peer that resets its connection makes the send or shutdown fail; that must not end
    // the service. Only a failed accept does: the system is out of descriptors or memory,
    // or the listening socket is broken.
    for (;;) {
        const Socket connection = AcceptNext(listener, *client_record);
        Answer(connection, *client_record);
        if (connection == NoSocket) {
            break;
        }
    }

    ConsoleLine(CallLine("TCP  close rc: ", TcpClose(listener)));
}
