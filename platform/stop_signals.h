#pragma once
// The stop signals SIGINT, SIGTERM and SIGHUP, taken by one thread that waits for them
// rather than by handlers, so a stop at any moment, or several at once, finds the program's
// state whole.
#include <cstdint>

using StopAction = void (*)();

// Holds the stop signals off the calling thread and every thread it starts afterwards, and
// starts the thread that waits for them. On the first one that thread calls ask_stop (not
// null), which must only ask, and leaves the end to the program's StopEnd. If the process
// has not ended 5 s after the signal (output stuck on a pipe nobody reads), it ends by the
// signal all the same. Later stop signals change nothing. A stop signal ignored at start
// stays ignored. Call first in main, before any other thread exists. 0; or an error code,
// no watching thread, and the signals act by default.
std::uint32_t StopWatchStart(StopAction ask_stop);

// Ends the process by the stop signal that began the stop (SIGTERM if none did), after the
// console's held output. For the thread that has finished the work a stop asked for.
[[noreturn]] void StopEnd();
