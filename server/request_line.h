#pragma once
// The texts of the server's console log, built on values alone.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Host part of a request line: name, " (", the four address bytes in the order they lie in
// memory, each as 3 digits with "." between, ")"; at most 255 characters, the name cut so
// that the bracketed address always stays whole.
std::string HostText(std::string_view name, const std::uint32_t& address);

// Host part of an IPv6 caller's line: name, " (", the address (16 bytes, wire order) in its
// canonical text (lower-case hex groups without leading zeros, the first longest run of two
// or more zero groups as "::"; an IPv4-mapped one as ::ffff:a.b.c.d), ")"; at most 255
// characters, the name cut so that the bracketed address always stays whole.
std::string HostText6(std::string_view name, const std::array<std::uint8_t, 16>& address);

// value in decimal, right-justified with blanks in width characters (none for width 0).
std::string DecimalText(std::int64_t value, std::size_t width = 0);
