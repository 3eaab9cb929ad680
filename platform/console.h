#pragma once
// Standard output, the only output the programs have.
// When standard output is not a regular file every write is passed on at once, also one
// without a line end; to a regular file output is held and goes out in blocks, and whenever
// the program calls ConsoleFlush (before it waits) or ends. Each call is written whole, one
// caller at a time, so lines of different threads never mix. A write the system refuses (a
// pipe whose reader has gone, a full disk) loses that output and nothing else.
#include <string>
#include <string_view>
#include <vector>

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

// Writes each line and then CR LF, in as few writes as pieces of whole lines of at most a
// block allow, so a reader never sees a line without its end.
void ConsoleLines(const std::vector<std::string>& lines);

// From now on every write is passed on at once, to a regular file too, so a process ended by
// a signal at any moment has lost nothing it wrote. Passes on whatever is held back first.
void ConsoleImmediate();

// For the end of the process: passes on whatever is held back and keeps the console, so any
// later write, from any thread, waits for ever. Waits as long as a write under way does
// (the stop's deadline bounds that).
void ConsoleSeal();
