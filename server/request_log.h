#pragma once
// The server's console log after the start, written by a thread of its own, an event loop
// that owns every line, every caller's name and the output. Request lines go out in the
// order their places were taken (each right after its accept), each once its caller's name
// is known or has waited 5 s for it; every other line in its place among them. A service
// thread takes a caller's place before it answers and hands over the facts after, so no
// caller is answered without a line the log will write or count; the log builds the lines,
// and looks names up many at once by an asynchronous resolver on the loop's own thread. The
// output never makes the service wait: lines it cannot take are held up to a bound and
// counted beyond it. A service thread waits only when the log has fallen a whole box behind
// in taking the facts posted to it.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "server/log_mailbox.h"

// Starts the log's thread. 0, or an error code and no log.
std::uint32_t RequestLogStart();

// A box for the calling service thread's facts, for it alone from then on, one of `sharing`
// (the service threads there are); nullopt when there are LogMailbox::Boxes already.
std::optional<std::size_t> RequestLogOpenBox(std::size_t sharing);

// The place of the next request's line; never waits. nullopt once a stop has begun: that
// caller must not be answered.
std::optional<std::uint64_t> RequestLogReserve();

// Returns once box has room for a fact, so that the next RequestLogPost does not wait: at
// once unless the log has fallen a whole box behind.
void RequestLogRoom(std::size_t box);

// Hands the facts of a place taken by RequestLogReserve to the log, which builds its lines
// from them: a request's after its answer, or a line of the service's own. Waits only as
// RequestLogRoom does.
void RequestLogPost(std::size_t box, const ServiceFact& fact);

// For a stop, from any thread, any number of times: no place is handed out any more; the
// log writes every filled place in order ("hostname not found" for a name not known yet),
// passes the output on and ends the process by the stop signal (StopEnd).
void RequestLogStop();
