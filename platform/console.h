#pragma once
// Standard output, the only output the programs have.
// When standard output is not a regular file every write is passed on at once, also one
// without a line end; to a regular file output is held and goes out in blocks, and whenever
// the program calls ConsoleFlush (before it waits) or ends. Each call is written whole, one
// caller at a time, so lines of different threads never mix. A write the system refuses (a
// pipe whose reader has gone, a full disk) loses that output and nothing else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/text.h"  // LineEnd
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

// ---- The log's own way out, for the one thread that writes once the start text is out ----

enum class OutputState : std::uint8_t {
    Taken,    // all of it went out
    Later,    // the output would wait: wait for ConsoleOutputDescriptor to be writable
    Refused,  // the system refused it (error says why: a full disk, a reader gone)
};

struct OutputTry {
    std::size_t taken = 0;  // bytes that went out, from the front
    OutputState state = OutputState::Taken;
    std::int32_t error = 0;  // Refused: the system's error number
};

// Prepares ConsoleOutputTry: where standard output is a pipe, terminal or socket, a way to it
// of its own that never waits (the descriptor shared with other processes stays as it is).
// Call once, after the held output is passed on (ConsoleFlush).
void ConsoleOutputStart();

// Writes as much of bytes to standard output as it takes now, without waiting; the held
// output of ConsoleWrite is not touched. A piece of at most 4096 bytes goes to a pipe whole
// or not at all.
OutputTry ConsoleOutputTry(std::string_view bytes);

// The descriptor whose room to write ends a Later, or -1 when none tells (a regular file:
// try again after a pause).
int ConsoleOutputDescriptor();
