#pragma once
// The kernel services the programs take from the system: clock, sleep, thread start.
// Results are the system's return codes: 0 for success, a positive error code otherwise.
#include <cstdint>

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

// Sets the machine's clock to the instant UtcOfRecordPlus gives, to the nanosecond: a record
// before 1970 goes to the kernel without the offset, so it is refused whatever the offset.
// 0 on success; 1340 for no valid date and time
// (nothing is set) or an instant the kernel refuses; 5 without the right to set the clock.
std::uint32_t DosSetDateTime(const TimeRecord& record, std::int64_t offset_ns);

// An instant as seconds and nanoseconds since 1970-01-01 00:00:00 UTC.
struct UtcInstant {
    std::int64_t seconds;
    std::int32_t nanoseconds;  // 0 to 999999999
};

// The instant a record names (see UtcOfRecord) plus offset_ns nanoseconds (either sign),
// carried into the seconds; an instant before 1970 without the offset. 1340 for a record
// UtcOfRecord refuses, and instant unchanged. Touches no clock.
std::uint32_t UtcOfRecordPlus(const TimeRecord& record, std::int64_t offset_ns, UtcInstant& instant);

// Nanoseconds on the monotonic clock, which no setting of the clock moves: only differences
// of two readings mean anything.
std::int64_t MonotonicNs();

// The instant a record names, or 1340 when a field is out of range or the day is beyond
// its month (weekday is not checked). A timezone that is a whole number of quarter hours
// from -840 to 720 gives UTC = local time + timezone minutes; any other timezone (-1 =
// "not set" among them) means local time on this machine. Touches no clock.
std::uint32_t UtcOfRecord(const TimeRecord& record, UtcInstant& instant);

// Blocks the calling thread for the full ms milliseconds, across interrupted sleeps too.
// Always 0.
std::uint32_t DosSleep(std::uint32_t ms);

using ThreadProcedure = void (*)(void* parameter);

// Starts procedure(parameter) on a new detached thread; stack_bytes is a minimum, raised to
// what the C library needs. flags 0 runs it at once. 0 and thread_id set, or an error code
// and no thread exists.
std::uint32_t DosCreateThread(std::uint32_t& thread_id, ThreadProcedure procedure, void* parameter,
                              std::uint32_t flags, std::uint32_t stack_bytes);
