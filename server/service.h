#pragma once
// The service thread: listens on the service port and answers one connection after the other.
#include <cstdint>

// The port the service listens on, as set (low 16 bits used); set before the thread starts.
extern std::int32_t ServicePort;

// Thread procedure (parameter unused). Ends the process with 99 when the port cannot be
// opened; otherwise serves until an accept fails, writes the close line and returns.
void ServiceThread(void* parameter);
