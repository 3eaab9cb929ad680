#pragma once
// The two small protocols of the system's service manager (systemd): the listening sockets
// it may pass to a service it starts (LISTEN_PID, LISTEN_FDS), and the state messages a
// service sends it (NOTIFY_SOCKET), such as readiness. Neither needs its library.
#include <cstdint>
#include <string_view>

// The first descriptor a service manager passes; the others follow it without a gap.
inline constexpr std::int32_t FirstPassedDescriptor = 3;
// What PassedDescriptorCount gives for LISTEN_FDS that is no count.
inline constexpr std::int32_t PassedCountInvalid = -1;

// How many descriptors were passed, from the texts of LISTEN_PID and LISTEN_FDS (each
// empty when unset) and this process's id: 0 when LISTEN_PID is unset or names another
// process, so the descriptors are not meant for this one; LISTEN_FDS in decimal digits
// otherwise (an unset one is 0); PassedCountInvalid for anything else. Pure.
std::int32_t PassedDescriptorCountOf(std::string_view listen_pid, std::string_view listen_fds,
                                     std::int64_t own_pid);

// PassedDescriptorCountOf for this process's environment, which it leaves as it is. Marks
// each passed descriptor close-on-exec.
std::int32_t PassedDescriptorCount();

// Sends state, one or more "NAME=value" lines such as "READY=1", to the service manager
// whose datagram socket NOTIFY_SOCKET names (a path, or an abstract name after "@"). 0 when
// sent, and when NOTIFY_SOCKET is unset; an error code when it cannot be sent. Callable from
// any thread; holds nothing between calls.
std::uint32_t ServiceManagerNotify(std::string_view state);
