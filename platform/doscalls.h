#pragma once
// The kernel services the programs take from the system: clock, sleep, thread start.
// Results are the system's return codes: 0 for success, a positive error code otherwise.
#include <cstdint>
#include <optional>

#include "protocol/time_record.h"

inline constexpr std::uint32_t NoError = 0;
inline constexpr std::uint32_t ErrorAccessDenied = 5;        // no right to set the clock
inline constexpr std::uint32_t ErrorNotEnoughMemory = 8;     // no thread could be made
inline constexpr std::uint32_t ErrorInvalidParameter = 87;   // the clock could not be read
inline constexpr std::uint32_t ErrorBadDateTime = 1340;      // no valid date and time, or refused by the kernel

inline constexpr std::uint32_t SleepForeverMs = 4294967295u;  // DosSleep(-1)

// Fills record with the current local date and time: hundredths from the clock, weekday
// 0 = Sunday, timezone = minutes west of UTC (UTC+1 gives -60). 0, or an error code and
// the record is not to be used.
std::uint32_t DosGetDateTime(TimeRecord& record);

// Sets the machine's clock to utc_seconds.nanoseconds since 1970-01-01 UTC, to the
// nanosecond. 0 on success; 1340 for an instant the kernel refuses (any before 1970, or
// nanoseconds out of range); 5 without the right to set the clock.
std::uint32_t DosSetDateTime(std::int64_t utc_seconds, std::int32_t nanoseconds);

// The UTC seconds of the record's date and time read as local time in this machine's zone
// (its rules for that date, summer time included; hundredths, timezone and weekday unread),
// or nullopt when the zone places it nowhere. Touches no clock.
std::optional<std::int64_t> UtcOfLocalTime(const TimeRecord& record);

// Nanoseconds on the monotonic clock, which no setting of the clock moves: only differences
// of two readings mean anything.
std::int64_t MonotonicNs();

// Blocks the calling thread for the full ms milliseconds, across interrupted sleeps too.
// Always 0.
std::uint32_t DosSleep(std::uint32_t ms);

using ThreadProcedure = void (*)(void* parameter);

// Starts procedure(parameter) on a new detached thread; stack_bytes is a minimum, raised to
// what the C library needs. flags 0 runs it at once. 0 and thread_id set, or an error code
// and no thread exists.
std::uint32_t DosCreateThread(std::uint32_t& thread_id, ThreadProcedure procedure, void* parameter,
                              std::uint32_t flags, std::uint32_t stack_bytes);
