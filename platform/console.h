#pragma once
// Standard output, the only output the programs have.
// When standard output is not a regular file every write is passed on at once, also one
// without a line end; to a regular file output goes in blocks. Whatever was written is
// passed on at every normal end of the process; at a stop by SIGINT, SIGTERM or SIGHUP every
// whole line is, and a line not yet ended is left out, so the file never ends torn.
// One thread writes at a time.
#include <string_view>

inline constexpr std::string_view LineEnd = "\r\n";
// 80 "-" without a line end: an 80-column console moves to the next row by itself.
inline constexpr std::string_view HorizontalRule =
    "--------------------------------------------------------------------------------";
static_assert(HorizontalRule.size() == 80);

// Writes text as it is.
void ConsoleWrite(std::string_view text);

// Writes text and then CR LF.
void ConsoleLine(std::string_view text);

// Passes on whatever is held back.
void ConsoleFlush();
