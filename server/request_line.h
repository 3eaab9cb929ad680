#pragma once
// The texts of the server's console log, built on values alone: from the raw facts of a
// request, of an accept that paused and of the listening socket's end.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/time_record.h"
#include "socket/address.h"

// The host name of a request line whose caller has none, or none known in time.
inline constexpr std::string_view UnnamedCaller = "hostname not found";
// The host name of the request line of a failed accept, which has no caller.
inline constexpr std::string_view UnknownCaller = "unknown host";

// What the service knows of one request once it is done with it: the results of its calls,
// as they came.
struct AnswerFacts {
    NetAddress caller;            // from the client record: after a failed accept, what it still held
    TimeRecord record{};          // as the clock read filled it (clock_rc 0)
    bool accepted = true;         // false: the accept failed, there was no caller to answer
    std::uint32_t clock_rc = 0;   // DosGetDateTime's result: nothing was sent unless 0
    std::int32_t sent = 0;        // TcpSend's result (clock_rc 0)
    std::int32_t shut = 0;        // TcpShutdown's result (clock_rc 0)
};

// The host part of a request line: name, " (", the address, ")". IPv4 as its four bytes in
// wire order, each as 3 digits, "." between; IPv6 in its plain canonical text. At most 255
// characters: a long name is shortened so that the address always stays whole.
std::string HostText(std::string_view name, const NetAddress& address);

// What follows the host text: " - <date and time> - OK." when all 11 bytes were sent,
// " - socket send rc: <sent>" when not, " DosGetDateTime failed" when the clock failed.
std::string RequestTail(const AnswerFacts& facts);

// The lines of their own below the request line: "Socket shutdown failed - rc: <shut>" when
// a shutdown was made and failed; none otherwise.
std::vector<std::string> LinesAfterRequest(const AnswerFacts& facts);

// A request line without its line end: "TCP: request from ", the host text, the tail.
std::string RequestLineText(std::string_view host_text, std::string_view tail);

// A socket call's line: label, rc right-justified in 12, "  errno: ", error.
std::string CallLineText(std::string_view label, std::int32_t rc, std::int32_t error);

// The line of an accept that failed for want of resources, once per episode:
// "TCP accept rc: <rc in 12>  errno: <error> - trying again".
std::string AcceptPausedLineText(std::int32_t rc, std::int32_t error);

// The line of the listening socket's end: "TCP  close rc: <rc in 12>  errno: <error>".
std::string ListenerClosedLineText(std::int32_t rc, std::int32_t error);

// The line, without its line end, that stands for `count` lines the output could not take:
// "<count> request lines not written - output full".
std::string NotWrittenLineText(std::uint64_t count);

// value in decimal, right-justified with blanks in width characters (none for width 0).
std::string DecimalText(std::int64_t value, std::size_t width = 0);
