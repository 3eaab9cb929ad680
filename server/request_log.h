#pragma once
// The server's console log after the start, written by a thread of its own that owns every
// line and every caller's name. Request lines go out in accept order, each once its caller's
// name is known or has waited 5 s for it; every other line in its place among them. The
// service takes a caller's place before it answers and fills it after, so no caller is
// answered without a line the log will write; names are looked up by a few resolver threads
// that post what they found back to the log.
#include <cstdint>
#include <optional>
#include <string>

#include "server/log_queue.h"

// Starts the log thread. 0, or the thread start's error code and no log.
std::uint32_t RequestLogStart();

// The place of the next request's line: waits while the log holds as many unwritten places
// as it may. nullopt once a stop has begun: that caller must not be answered.
std::optional<std::uint64_t> RequestLogReserve();

// Fills a place taken by RequestLogReserve, after the answer. Never waits for the log.
void RequestLogFill(std::uint64_t place, RequestFill fill);

// A line of its own, in its place after the requests reserved so far; waits while the log
// is full; dropped once a stop has begun.
void RequestLogLine(std::string text);

// For a stop, from any thread, any number of times: no place is handed out any more; the
// log writes every filled place in order ("hostname not found" for a name not known yet),
// passes the console on and ends the process by the stop signal (StopEnd).
void RequestLogStop();
