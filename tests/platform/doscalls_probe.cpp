// Makes one kernel-service call as its arguments say and prints the outcome on one line:
//   get                       DosGetDateTime: "rc <rc> <hours> <minutes> <seconds> <hundredths>
//                             <day> <month> <year> <timezone> <weekday>"
//   get-running COUNT         COUNT DosGetDateTime calls 100 ms apart on the clock as it runs, each
//                             a line as for get followed by the real clock just before and just
//                             after it: "<seconds> <nanoseconds> <seconds> <nanoseconds>"
//   set SECONDS NANOSECONDS   DosSetDateTime of that instant: "rc <rc>"
//   thread                    DosCreateThread with the server's 16 KiB: "rc <rc> ran <0|1>"
//   stack KIB                 a thread started with 16 KiB asked uses KIB KiB: "used <KIB>"
//   exit-thread CODE          writes a line, then a second thread calls DosExit(CODE) while
//                             this one sleeps
// The clock calls run only with the seam in front of the system (exit code 3 otherwise).
#include <alloca.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/doscalls.h"
#include "platform/process.h"

namespace {

constexpr std::uint32_t ServerStackBytes = 16384;

// True when the clock calls this program makes resolve to the seam named at build time.
bool SeamIsInFront() {
    for (const char* call : {"clock_settime", "clock_gettime"}) {
        void* function = dlsym(RTLD_DEFAULT, call);
        Dl_info info{};
        if (function == nullptr || dladdr(function, &info) == 0 || info.dli_fname == nullptr) {
            return false;
        }
        char resolved[PATH_MAX];
        char seam[PATH_MAX];
        if (realpath(info.dli_fname, resolved) == nullptr || realpath(SEAM_LIBRARY_PATH, seam) == nullptr ||
            std::strcmp(resolved, seam) != 0) {
            return false;
        }
    }
    return true;
}

void RequireSeam() {
    if (!SeamIsInFront()) {
        std::printf("seam not loaded\n");
        std::exit(3);
    }
}

int Number(const char* text) {
    return std::atoi(text);
}

std::atomic<bool> procedure_ran{false};

void MarkRan(void*) {
    procedure_ran.store(true);
}

struct StackUse {
    std::size_t bytes;
    std::atomic<bool> done{false};
    unsigned sum = 0;
};

void UseStack(void* parameter) {
    auto* use = static_cast<StackUse*>(parameter);
    // alloca, so the bytes are on this thread's own stack whatever the sanitizers do.
    auto* bytes = static_cast<volatile unsigned char*>(alloca(use->bytes));
    for (std::size_t i = 0; i < use->bytes; ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    for (std::size_t i = 0; i < use->bytes; i += 4096) {
        use->sum += bytes[i];
    }
    use->done.store(true);
}

void ExitFromThread(void* parameter) {
    DosSleep(100);  // main is asleep by then
    DosExit(*static_cast<int*>(parameter));
}

// Waits up to about limit_ms for flag, in short sleeps.
bool AwaitFlag(const std::atomic<bool>& flag, int limit_ms) {
    for (int waited = 0; waited < limit_ms && !flag.load(); waited += 5) {
        DosSleep(5);
    }
    return flag.load();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "get" && argc == 2) {
        RequireSeam();
        TimeRecord record{};
        const std::uint32_t rc = DosGetDateTime(record);
        std::printf("rc %u %u %u %u %u %u %u %u %d %u\n", rc, record.hours, record.minutes, record.seconds,
                    record.hundredths, record.day, record.month, record.year, record.timezone, record.weekday);
        return 0;
    }
    if (mode == "get-running" && argc == 3) {
        RequireSeam();
        for (long i = 0; i < std::atol(argv[2]); ++i) {
            if (i > 0) {
                DosSleep(100);
            }
            timespec before{};
            timespec after{};
            TimeRecord record{};
            clock_gettime(CLOCK_REALTIME, &before);
            const std::uint32_t rc = DosGetDateTime(record);
            clock_gettime(CLOCK_REALTIME, &after);
            std::printf("rc %u %u %u %u %u %u %u %u %d %u %lld %ld %lld %ld\n", rc, record.hours, record.minutes,
                        record.seconds, record.hundredths, record.day, record.month, record.year, record.timezone,
                        record.weekday, static_cast<long long>(before.tv_sec), before.tv_nsec,
                        static_cast<long long>(after.tv_sec), after.tv_nsec);
        }
        return 0;
    }
    if (mode == "set" && argc == 4) {
        RequireSeam();
        std::printf("rc %u\n", DosSetDateTime(std::atoll(argv[2]), static_cast<std::int32_t>(std::atoll(argv[3]))));
        return 0;
    }
    if (mode == "thread" && argc == 2) {
        std::uint32_t id = 0;
        const std::uint32_t rc = DosCreateThread(id, MarkRan, nullptr, 0, ServerStackBytes);
        const bool ran = AwaitFlag(procedure_ran, rc == NoError ? 5000 : 300);
        std::printf("rc %u ran %d\n", rc, ran ? 1 : 0);
        return 0;
    }
    if (mode == "stack" && argc == 3) {
        StackUse use{static_cast<std::size_t>(Number(argv[2])) * 1024};
        std::uint32_t id = 0;
        if (DosCreateThread(id, UseStack, &use, 0, ServerStackBytes) != NoError || !AwaitFlag(use.done, 5000)) {
            return 4;
        }
        std::printf("used %d\n", Number(argv[2]));
        return 0;
    }
    if (mode == "exit-thread" && argc == 3) {
        static int code = Number(argv[2]);
        ConsoleLine("written before the exit");
        std::uint32_t id = 0;
        if (DosCreateThread(id, ExitFromThread, &code, 0, ServerStackBytes) != NoError) {
            return 4;
        }
        DosSleep(20000);
        ConsoleLine("main woke");
        DosExit(42);
    }
    std::fprintf(stderr, "doscalls_probe: bad arguments\n");
    return 2;
}
