#pragma once
// The service thread, which listens on the service port and answers one connection after
// the other, each caller's line placed in the request log before it is answered.
#include <cstdint>

// The port the service listens on, as set (low 16 bits used); set before the thread starts.
extern std::int32_t ServicePort;

// Thread procedure (parameter unused); the request log must be started. Serves on the one
// listening socket a service manager passed, or else opens the port itself; tells the
// service manager it is ready once it listens. Ends the process with 99 when the port cannot
// be opened or what was passed is not one listening TCP socket; otherwise serves until the
// listening socket fails (then logs the close line) or a stop begins, and returns.
void ServiceThread(void* parameter);
