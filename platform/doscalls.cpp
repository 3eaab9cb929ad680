/*
 * Offers clock, sleep and thread calls on top of the POSIX ones and reports failure through return
 * codes. To set the clock, a record is checked, turned into a UTC instant by its own zone or else
 * by this machine's, moved by an offset and only then handed to the kernel. Sleeping and measuring
 * use the monotonic clock, so a clock just set does not disturb them. The one thing kept between
 * calls is the atomic counter behind the thread ids.
 */
#include "platform/doscalls.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

namespace {

constexpr std::int64_t SecondsPerDay = 86400;
constexpr std::int32_t NanosecondsPerHundredth = 10000000;
constexpr std::int32_t NanosecondsPerMs = 1000000;
constexpr std::int64_t NanosecondsPerSecond = 1000000000;
constexpr std::uint32_t MsPerSecond = 1000;
// The zone values a clock can really report: whole quarter hours from UTC+14 to UTC-12.
constexpr std::int32_t EastmostZoneMinutes = -840;
constexpr std::int32_t WestmostZoneMinutes = 720;
constexpr std::int32_t ZoneStepMinutes = 15;
// A thread's stack has a fixed size, out of which the C library also takes its
// thread-local data and guard page, and a name lookup alone can use more than the 16 KiB
// the service thread asks for.
constexpr std::size_t SmallestThreadStackBytes = 256 * 1024;

bool IsLeapYear(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must already be 1 to 12, because it indexes the table; IsValidDateTime tests it first and
// relies on && to stop there.
std::int32_t DaysInMonth(std::int64_t year, std::int32_t month) {
    constexpr std::int32_t Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (month == 2 && IsLeapYear(year)) ? 29 : Days[month - 1];
}

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Years run from March here, which puts the leap day at the very end: January and February
    // count with the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is shifted to round down: January of year
    // 0 becomes year -1, era -1, year_of_era 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April,
    // 61 for May.
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days. 1970-01-01 is era 4, year_of_era 369, day_of_era
    // 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

bool IsValidDateTime(const TimeRecord& record) {
    return record.hours <= 23 && record.minutes <= 59 && record.seconds <= 59 && record.hundredths <= 99 &&
           record.month >= 1 && record.month <= 12 && record.day >= 1 &&
           record.day <= DaysInMonth(record.year, record.month);
}

bool ZoneNamesInstant(std::int32_t zone_minutes) {
    return zone_minutes >= EastmostZoneMinutes && zone_minutes <= WestmostZoneMinutes &&
           zone_minutes % ZoneStepMinutes == 0;
}

// instant + offset_ns, the nanoseconds carried into the seconds either way. The offset is
// split first, so no sum can overflow.
UtcInstant Plus(UtcInstant instant, std::int64_t offset_ns) {
    // Quotient and remainder both carry the offset's sign. For 10.2 s and -1.5 s this gives 9 s
    // and -300000000 ns, which the borrow below turns into 8 s and 700000000 ns.
    std::int64_t seconds = instant.seconds + offset_ns / NanosecondsPerSecond;
    std::int64_t nanoseconds = instant.nanoseconds + offset_ns % NanosecondsPerSecond;
    if (nanoseconds >= NanosecondsPerSecond) {
        nanoseconds -= NanosecondsPerSecond;
        ++seconds;
    } else if (nanoseconds < 0) {
        nanoseconds += NanosecondsPerSecond;
        --seconds;
    }
    return {seconds, static_cast<std::int32_t>(nanoseconds)};
}

// Lives on the heap because DosCreateThread may return before the new thread reads it. RunThread
// owns it once pthread_create has succeeded.
struct ThreadStart {
    ThreadProcedure procedure;
    void* parameter;
};

void* RunThread(void* start_pointer) {
    // Copied and freed before the procedure runs, so it does not leak even if the procedure never
    // returns.
    const ThreadStart start = *static_cast<ThreadStart*>(start_pointer);
    delete static_cast<ThreadStart*>(start_pointer);
    start.procedure(start.parameter);
    return nullptr;
}

std::atomic<std::uint32_t> last_thread_id{1};  // the main thread is 1

}  // namespace

std::uint32_t DosGetDateTime(TimeRecord& record) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return ErrorInvalidParameter;
    }
    tm local{};
    // The record holds the year in 16 unsigned bits, so a year outside 0 to 65535 is refused, not
    // wrapped.
    if (localtime_r(&now.tv_sec, &local) == nullptr || local.tm_year + 1900 > 65535 || local.tm_year + 1900 < 0) {
        return ErrorInvalidParameter;
    }
    record.hours = static_cast<std::uint8_t>(local.tm_hour);
    record.minutes = static_cast<std::uint8_t>(local.tm_min);
    // A leap second can read 60, which IsValidDateTime would reject, so it is reported as 59.
    record.seconds = static_cast<std::uint8_t>(std::min(local.tm_sec, 59));
    record.hundredths = static_cast<std::uint8_t>(now.tv_nsec / NanosecondsPerHundredth);
    record.day = static_cast<std::uint8_t>(local.tm_mday);
    record.month = static_cast<std::uint8_t>(local.tm_mon + 1);
    record.year = static_cast<std::uint16_t>(local.tm_year + 1900);
    // tm_gmtoff is seconds east of UTC, the record counts minutes west: 7200 becomes -120.
    record.timezone = static_cast<std::int16_t>(-(local.tm_gmtoff / 60));
    record.weekday = static_cast<std::uint8_t>(local.tm_wday);
    return NoError;
}

std::uint32_t UtcOfRecord(const TimeRecord& record, UtcInstant& instant) {
    if (!IsValidDateTime(record)) {
        return ErrorBadDateTime;
    }
    const std::int32_t zone_minutes = record.timezone;
    std::int64_t seconds = 0;
    if (ZoneNamesInstant(zone_minutes)) {
        // The zone counts minutes west, so adding it leads to UTC: 12:00 with zone -120 is 10:00
        // UTC.
        seconds = DaysFromCivil(record.year, record.month, record.day) * SecondsPerDay + record.hours * 3600 +
                  record.minutes * 60 + record.seconds + zone_minutes * 60;
    } else {
        tm local{};
        local.tm_year = record.year - 1900;
        local.tm_mon = record.month - 1;
        local.tm_mday = record.day;
        local.tm_hour = record.hours;
        local.tm_min = record.minutes;
        local.tm_sec = record.seconds;
        local.tm_isdst = -1;  // whatever this machine's zone says for that date
        // -1 is also the valid result for the second before 1970, so errno, cleared first, has to
        // tell the two apart.
        errno = 0;
        const time_t made = mktime(&local);
        if (made == static_cast<time_t>(-1) && errno != 0) {
            return ErrorBadDateTime;
        }
        seconds = made;
    }
    instant.seconds = seconds;
    instant.nanoseconds = record.hundredths * NanosecondsPerHundredth;
    return NoError;
}

std::uint32_t UtcOfRecordPlus(const TimeRecord& record, std::int64_t offset_ns, UtcInstant& instant) {
    UtcInstant named{};
    if (const std::uint32_t rc = UtcOfRecord(record, named); rc != NoError) {
        return rc;
    }
    // Only an instant the kernel would take gets the offset, so none it refuses is carried
    // across 1970 into one it takes.
    instant = named.seconds >= 0 ? Plus(named, offset_ns) : named;
    return NoError;
}

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * NanosecondsPerSecond + now.tv_nsec;
}

std::uint32_t DosSetDateTime(const TimeRecord& record, std::int64_t offset_ns) {
    UtcInstant instant{};
    if (const std::uint32_t rc = UtcOfRecordPlus(record, offset_ns, instant); rc != NoError) {
        return rc;
    }
    const timespec target{static_cast<time_t>(instant.seconds), instant.nanoseconds};
    if (clock_settime(CLOCK_REALTIME, &target) != 0) {
        return errno == EPERM ? ErrorAccessDenied : ErrorBadDateTime;
    }
    return NoError;
}

std::uint32_t DosSleep(std::uint32_t ms) {
    timespec left{static_cast<time_t>(ms / MsPerSecond), static_cast<long>(ms % MsPerSecond) * NanosecondsPerMs};
    // The remaining time is written back into left, so a signal resumes the sleep where it
    // stopped. The error is the return value here, not errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
    return NoError;
}

std::uint32_t DosCreateThread(std::uint32_t& thread_id, ThreadProcedure procedure, void* parameter,
                              std::uint32_t /*flags: always run at once*/, std::uint32_t stack_bytes) {
    auto* start = new (std::nothrow) ThreadStart{procedure, parameter};
    if (start == nullptr) {
        return ErrorNotEnoughMemory;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::max<std::size_t>(stack_bytes, SmallestThreadStackBytes));
    // No one joins these threads; detached, they give back their resources when they end.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, RunThread, start);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        // The thread never started, so RunThread will not free this.
        delete start;
        return ErrorNotEnoughMemory;
    }
    // fetch_add returns the value before the addition, so the first thread created gets 2. The
    // thread may already be running by now and cannot count on thread_id being set.
    thread_id = last_thread_id.fetch_add(1) + 1;
    return NoError;
}
