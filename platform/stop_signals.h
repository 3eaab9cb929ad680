#pragma once
// The stop signals SIGINT, SIGTERM and SIGHUP, taken by one thread that waits for them
// rather than by handlers, so a stop at any moment, or several at once, finds the program's
// state whole.
#include <cstdint>

using StopAction = void (*)();

// Holds the stop signals off the calling thread and every thread it starts afterwards, and
// starts the thread that waits for them. On the first one that thread runs before_stop
// (may be null), writes out the console and ends the process by that signal, as its default
// action would; if that has not ended it within 5 s (output stuck on a pipe nobody reads),
// the process ends by the signal all the same. A stop signal ignored at start stays
// ignored. Call first in main, before any other thread exists. 0; or an error code, no
// watching thread, and the signals act by default.
std::uint32_t StopWatchStart(StopAction before_stop);
