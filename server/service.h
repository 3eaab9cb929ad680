#pragma once
// The service thread, which listens on the service port and answers one connection after
// the other, each caller's line placed in the request log before it is answered.
#include <cstdint>

// The port the service listens on, as set (low 16 bits used); set before the thread starts.
extern std::int32_t ServicePort;

// Thread procedure (parameter unused); the request log must be started. Ends the process
// with 99 when the port cannot be opened; otherwise serves until the listening socket fails
// (then logs the close line) or a stop begins, and returns.
void ServiceThread(void* parameter);
