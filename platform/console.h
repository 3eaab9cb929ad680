#pragma once
// Standard output, the only output the programs have.
// When standard output is not a regular file every write is passed on at once, also one
// without a line end; to a regular file output is held and goes out in blocks, and whenever
// the program calls ConsoleFlush (before it waits) or ends. Each call is written whole, one
// caller at a time, so lines of different threads never mix. A write the system refuses (a
// pipe whose reader has gone, a full disk) loses that output and nothing else.
#include <string_view>

inline constexpr std::string_view LineEnd = "\r\n";
// 80 "-" without a line end: an 80-column console moves to the next row by itself.
inline constexpr std::string_view HorizontalRule =
    "--------------------------------------------------------------------------------";
static_assert(HorizontalRule.size() == 80);

// Writes text as it is.
void ConsoleWrite(std::string_view text);

// Writes text and then CR LF, as one piece.
void ConsoleLine(std::string_view text);

// Passes on whatever is held back.
void ConsoleFlush();

// From now on every write is passed on at once, to a regular file too, so a process ended by
// a signal at any moment has lost nothing it wrote. Passes on whatever is held back first.
void ConsoleImmediate();

// For the end of the process: passes on whatever is held back and keeps the console, so any
// later write, from any thread, waits for ever. Waits at most about a second for a write
// under way (one stuck on a full pipe is given up).
void ConsoleSeal();
