#include "platform/doscalls.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

namespace {

constexpr std::int32_t NanosecondsPerHundredth = 10000000;
constexpr std::int32_t NanosecondsPerMs = 1000000;
constexpr std::int64_t NanosecondsPerSecond = 1000000000;
constexpr std::uint32_t MsPerSecond = 1000;
// A thread's stack has a fixed size, out of which the C library also takes its
// thread-local data and guard page, and a name lookup alone can use more than the 16 KiB
// the service thread asks for.
constexpr std::size_t SmallestThreadStackBytes = 256 * 1024;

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

// The local date and time of the second this thread last converted: the C library takes a
// lock that all threads share for each conversion, so a thread that reads the clock many
// times a second converts only the first reading of each second.
struct LocalSecond {
    bool known = false;
    time_t second = 0;
    tm local{};
};
thread_local LocalSecond last_second;

}  // namespace

std::uint32_t DosGetDateTime(TimeRecord& record) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return ErrorInvalidParameter;
    }
    LocalSecond& last = last_second;
    if (!last.known || last.second != now.tv_sec) {
        last.known = localtime_r(&now.tv_sec, &last.local) != nullptr;
        last.second = now.tv_sec;
    }
    const tm& local = last.local;
    if (!last.known || local.tm_year + 1900 > 65535 || local.tm_year + 1900 < 0) {
        return ErrorInvalidParameter;
    }
    record.hours = static_cast<std::uint8_t>(local.tm_hour);
    record.minutes = static_cast<std::uint8_t>(local.tm_min);
    record.seconds = static_cast<std::uint8_t>(std::min(local.tm_sec, 59));
    record.hundredths = static_cast<std::uint8_t>(now.tv_nsec / NanosecondsPerHundredth);
    record.day = static_cast<std::uint8_t>(local.tm_mday);
    record.month = static_cast<std::uint8_t>(local.tm_mon + 1);
    record.year = static_cast<std::uint16_t>(local.tm_year + 1900);
    record.timezone = static_cast<std::int16_t>(-(local.tm_gmtoff / 60));
    record.weekday = static_cast<std::uint8_t>(local.tm_wday);
    return NoError;
}

std::optional<std::int64_t> UtcOfLocalTime(const TimeRecord& record) {
    tm local{};
    local.tm_year = record.year - 1900;
    local.tm_mon = record.month - 1;
    local.tm_mday = record.day;
    local.tm_hour = record.hours;
    local.tm_min = record.minutes;
    local.tm_sec = record.seconds;
    local.tm_isdst = -1;  // whatever this machine's zone says for that date
    errno = 0;
    const time_t made = mktime(&local);
    if (made == static_cast<time_t>(-1) && errno != 0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(made);
}

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * NanosecondsPerSecond + now.tv_nsec;
}

std::uint32_t DosSetDateTime(std::int64_t utc_seconds, std::int32_t nanoseconds) {
    const timespec target{static_cast<time_t>(utc_seconds), nanoseconds};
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
