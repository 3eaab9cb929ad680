#pragma once
// The texts of the server's console log, built on values alone.
#include <cstdint>
#include <string>
#include <string_view>

// A request line without its line end: "TCP: request from ", the host text, the tail.
std::string RequestLineText(std::string_view host_text, std::string_view tail);

// value in decimal, right-justified with blanks in width characters (none for width 0).
std::string DecimalText(std::int64_t value, std::size_t width = 0);
