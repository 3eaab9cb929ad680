#pragma once
// The service threads, which listen on the service port and answer one connection after the
// other, as many side by side as the process has CPUs, each caller's line placed in the
// request log before it is answered.
#include <cstdint>

// The port the service listens on, as set (low 16 bits used); set before the thread starts.
extern std::int32_t ServicePort;

// The stack of each service thread.
inline constexpr std::uint32_t ServiceStackBytes = 16384;

// Thread procedure (parameter unused); the request log must be started. Serves on the one
// listening socket a service manager passed, or else opens the port itself; starts the other
// service threads (ServiceThreadCount in all) on the same socket, and tells the service
// manager it is ready once all of them are there. Ends the process with 99 when the port
// cannot be opened, what was passed is not one listening TCP socket, or a thread cannot be
// started; otherwise serves until the listening socket fails (then every service thread ends,
// and one logs the close line) or a stop begins, and returns. A thread numbered beyond the
// CPUs it may use later waits, not accepting, until it has one again.
void ServiceThread(void* parameter);

// The service threads there are: one for each CPU the process may use, 8 at most.
std::uint32_t ServiceThreadCount();

// Writes that a thread could not be started, "can't start TCP-thread - program aborted"
// after an empty line, and ends the process with 99.
[[noreturn]] void AbortThreadStart();
