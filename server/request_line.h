#pragma once
// The texts of the server's console log, built on values alone.
#include <cstdint>
#include <string>
#include <string_view>

#include "socket/address.h"

// The host name of a request line whose caller has none, or none known in time.
inline constexpr std::string_view UnnamedCaller = "hostname not found";

// The host part of a request line: name, " (", the address, ")". IPv4 as its four bytes in
// wire order, each as 3 digits, "." between; IPv6 in its plain canonical text. At most 255
// characters: a long name is shortened so that the address always stays whole.
std::string HostText(std::string_view name, const NetAddress& address);

// A request line without its line end: "TCP: request from ", the host text, the tail.
std::string RequestLineText(std::string_view host_text, std::string_view tail);

// The line, without its line end, that stands for `count` lines the output could not take:
// "<count> request lines not written - output full".
std::string NotWrittenLineText(std::uint64_t count);

// value in decimal, right-justified with blanks in width characters (none for width 0).
std::string DecimalText(std::int64_t value, std::size_t width = 0);
