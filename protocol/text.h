#pragma once
// Every text the system builds or takes in holds at most 255 characters.
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr std::size_t MaxTextChars = 255;

// Every line the programs write ends with CR LF.
inline constexpr std::string_view LineEnd = "\r\n";

// The first 255 characters of text (all of it when shorter).
inline std::string CutText(std::string_view text) {
    return std::string(text.substr(0, MaxTextChars));
}
