#pragma once
// The texts of the server's console log, built on values alone.
#include <cstdint>
#include <string>
#include <string_view>

// Host part of a request line: name, " (", the four address bytes in the order they lie in
// memory, each as 3 digits with "." between, ")"; cut to 255 characters.
std::string HostText(std::string_view name, const std::uint32_t& address);

// value in decimal, right-justified with blanks in width characters (none for width 0).
std::string DecimalText(std::int64_t value, std::size_t width = 0);
