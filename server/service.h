#pragma once
// The service thread, which listens on the service port and answers one connection after
// the other, and the log thread, which writes the lines of the requests in their order.
#include <cstdint>

// The port the service listens on, as set (low 16 bits used); set before the thread starts.
extern std::int32_t ServicePort;

// Thread procedure (parameter unused). Ends the process with 99 when the port cannot be
// opened; otherwise serves until the listening socket fails, queues the close line and returns.
void ServiceThread(void* parameter);

// Thread procedure (parameter unused): writes the queued lines as they come due; never returns.
void LogThread(void* parameter);

// For a stop, from any thread: no request is answered any more, and every line queued so
// far is written, a name not known yet as "hostname not found".
void ServiceStop();
