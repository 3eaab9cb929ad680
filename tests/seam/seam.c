// LD_PRELOAD interposer for tests. Loaded into a process it takes every clock-setting call
// away from the system, and on request pins the real-time clock, skips sleeps, injects
// failures and delays, and overrides receive timeouts. Settings, read once:
//   SEAM_LOG=<path>            events appended one per line (formats below)
//   SEAM_SETTIME_ERRNO=<n|name> clock setting fails with that errno instead of succeeding
//   SEAM_NOW=<sec>[.<nsec>]    CLOCK_REALTIME(_COARSE), gettimeofday, time, timespec_get
//                              read this instant
//   SEAM_SKIP_SLEEP=1          nanosleep, clock_nanosleep, usleep, sleep return at once
//   SEAM_TRUE_TIME=1           a successful setting also records the real clock and the
//                              monotonic clock at its call, and each connect the monotonic
//                              clock at its start: to measure how exact the instant set is
//   SEAM_FAIL=<call>:<errno>[:<first>[:<count>]],...   calls first..first+count-1 fail
//                              (call socket6: only socket(AF_INET6, ...) calls, counted on
//                              their own, as on a system without IPv6; a call failed so is
//                              not counted as socket)
//   SEAM_DELAY=<call>:<ms>,... a real sleep before listen, accept, connect, send, recv,
//                              gethostbyaddr
// The call name gethostbyaddr stands for gethostbyaddr_r as well: both share one count, and
// a failed one of either says HOST_NOT_FOUND.
//   SEAM_RCVTIMEO_MS=<n>       SO_RCVTIMEO set to n ms whatever the caller asks
//   SEAM_SNDTIMEO_MS=<n>       SO_SNDTIMEO (which also bounds a connect) set to n ms likewise
// Events: "settime <sec> <nsec>" ("settime <sec> <nsec> <true sec> <true nsec> <monotonic
// ns>" with SEAM_TRUE_TIME), "settime-failed <sec> <nsec> <errno>", "connect-at <monotonic
// ns>" (with SEAM_TRUE_TIME),
// "adjtime <call> <modes>", "adjtime-failed <call> <modes> <errno>", "sleep <ns>",
// "fail <call> <errno>" (gethostbyaddr: the h_errno), "delay <call> <ms>",
// "rcvtimeo <asked ms> <given ms>", "sndtimeo <asked ms> <given ms>".
// A setting that cannot be parsed ends the process with code 125 and a line on stderr.
// Written in C so that it pulls in no C++ runtime next to the programs' static one.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <time.h>
#include <unistd.h>

// Not declared by current C library headers, but still exported (stime only for old binaries).
int stime(const time_t* when);
int clock_adjtime(clockid_t clock, struct timex* tx);

#define EXPORT __attribute__((visibility("default")))

// Exit code of a process whose SEAM_* settings cannot be used: a test set them wrong.
enum { kBadConfigExitCode = 125 };
enum { kMaxRules = 32 };
enum { kLogFdFloor = 100 };  // keeps the log descriptor out of the programs' low numbers
static const int64_t kNsPerSecond = 1000000000;

enum Call {
    kSocket,
    kBind,
    kListen,
    kAccept,
    kConnect,
    kSend,
    kRecv,
    kShutdown,
    kClose,
    kPthreadCreate,
    kClockGettime,
    kGethostbyaddr,
    kSocket6,
    kCallCount
};
static const char* const kCallNames[kCallCount] = {
    "socket", "bind",     "listen", "accept",         "connect",       "send",
    "recv",   "shutdown", "close",  "pthread_create", "clock_gettime", "gethostbyaddr",
    "socket6"};
static const bool kDelayable[kCallCount] = {
    [kListen] = true, [kAccept] = true, [kConnect] = true, [kSend] = true, [kRecv] = true, [kGethostbyaddr] = true};

struct ErrnoName {
    const char* name;
    int value;
};
static const struct ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},           {"EINTR", EINTR},           {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},         {"EINVAL", EINVAL},         {"EBADF", EBADF},
    {"EMFILE", EMFILE},         {"ENOBUFS", ENOBUFS},       {"EADDRINUSE", EADDRINUSE},
    {"ECONNREFUSED", ECONNREFUSED}, {"ECONNRESET", ECONNRESET}, {"EPIPE", EPIPE},
    {"ETIMEDOUT", ETIMEDOUT},   {"ENOTCONN", ENOTCONN},     {"EACCES", EACCES},
    {"ENFILE", ENFILE},         {"EAFNOSUPPORT", EAFNOSUPPORT}, {"EPROTO", EPROTO},
    {"ECONNABORTED", ECONNABORTED}, {"EHOSTUNREACH", EHOSTUNREACH}, {"ENOTSOCK", ENOTSOCK},
    {"EFAULT", EFAULT},         {"EINPROGRESS", EINPROGRESS},
};

struct FailRule {
    enum Call call;
    int error;
    uint64_t first;  // 1-based call number
    uint64_t count;  // UINT64_MAX: every call from first on
};

static struct {
    int log_fd;  // -1: no log
    bool now_pinned;
    struct timespec now;
    bool skip_sleep;
    bool true_time;
    int settime_errno;  // 0: clock setting "succeeds"
    int64_t rcvtimeo_ms;  // -1: receive timeouts pass unchanged
    int64_t sndtimeo_ms;  // -1: send (and connect) timeouts pass unchanged
    struct FailRule rules[kMaxRules];
    int rule_count;
    bool has_rule[kCallCount];
    uint32_t delay_ms[kCallCount];
} cfg = {.log_fd = -1, .rcvtimeo_ms = -1, .sndtimeo_ms = -1};

static _Atomic uint64_t call_counts[kCallCount];

// The next definitions of the calls this library stands in for. Clock-setting calls are
// deliberately absent: they are never reached.
static struct {
    int (*clock_gettime)(clockid_t, struct timespec*);
    int (*gettimeofday)(struct timeval*, void*);
    time_t (*time)(time_t*);
    int (*timespec_get)(struct timespec*, int);
    int (*nanosleep)(const struct timespec*, struct timespec*);
    int (*clock_nanosleep)(clockid_t, int, const struct timespec*, struct timespec*);
    int (*usleep)(useconds_t);
    unsigned (*sleep)(unsigned);
    int (*socket)(int, int, int);
    int (*bind)(int, __CONST_SOCKADDR_ARG, socklen_t);
    int (*listen)(int, int);
    int (*accept)(int, __SOCKADDR_ARG, socklen_t* __restrict);
    int (*accept4)(int, __SOCKADDR_ARG, socklen_t* __restrict, int);
    int (*connect)(int, __CONST_SOCKADDR_ARG, socklen_t);
    ssize_t (*send)(int, const void*, size_t, int);
    ssize_t (*sendto)(int, const void*, size_t, int, __CONST_SOCKADDR_ARG, socklen_t);
    ssize_t (*recv)(int, void*, size_t, int);
    ssize_t (*recvfrom)(int, void* __restrict, size_t, int, __SOCKADDR_ARG, socklen_t* __restrict);
    int (*shutdown)(int, int);
    int (*close)(int);
    int (*setsockopt)(int, int, int, const void*, socklen_t);
    int (*pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    struct hostent* (*gethostbyaddr)(const void*, socklen_t, int);
    int (*gethostbyaddr_r)(const void*, socklen_t, int, struct hostent*, char*, size_t, struct hostent**, int*);
    long (*syscall)(long, ...);
} real;

// ---------------------------------------------------------------------------------------------
// Small text helpers: no allocation, no stdio, usable from any thread at any time.

struct Line {
    char text[160];
    size_t length;
};

static void LineText(struct Line* line, const char* text) {
    while (*text != '\0' && line->length + 1 < sizeof line->text) {
        line->text[line->length++] = *text++;
    }
}

static void LineInt(struct Line* line, int64_t value) {
    char digits[24];
    size_t n = 0;
    const bool negative = value < 0;
    uint64_t magnitude = negative ? (uint64_t)0 - (uint64_t)value : (uint64_t)value;
    do {
        digits[n++] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) {
        LineText(line, "-");
    }
    while (n > 0 && line->length + 1 < sizeof line->text) {
        line->text[line->length++] = digits[--n];
    }
}

static void WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        length -= (size_t)written;
    }
}

// One event line, written with a single write() to an O_APPEND descriptor so that lines from
// concurrent threads and processes never interleave. Keeps the caller's errno.
static void LogEvent(const char* kind, const char* word, int count, const int64_t* numbers) {
    if (cfg.log_fd < 0) {
        return;
    }
    const int saved_errno = errno;
    struct Line line = {.length = 0};
    LineText(&line, kind);
    if (word != NULL) {
        LineText(&line, " ");
        LineText(&line, word);
    }
    for (int i = 0; i < count; ++i) {
        LineText(&line, " ");
        LineInt(&line, numbers[i]);
    }
    line.text[line.length++] = '\n';
    const ssize_t written = write(cfg.log_fd, line.text, line.length);
    (void)written;  // a lost event shows up as a failed expectation in the test
    errno = saved_errno;
}

static _Noreturn void BadConfig(const char* variable, const char* value) {
    const char* head = "seam: unusable ";
    WriteAll(STDERR_FILENO, head, strlen(head));
    WriteAll(STDERR_FILENO, variable, strlen(variable));
    WriteAll(STDERR_FILENO, "=", 1);
    WriteAll(STDERR_FILENO, value, strlen(value));
    WriteAll(STDERR_FILENO, "\n", 1);
    _exit(kBadConfigExitCode);
}

// Decimal digits from *text up to a character in stops (or the end); false on no digits or
// overflow.
static bool ParseUnsigned(const char** text, const char* stops, uint64_t* value) {
    const char* p = *text;
    uint64_t result = 0;
    if (*p < '0' || *p > '9') {
        return false;
    }
    while (*p >= '0' && *p <= '9') {
        const uint64_t digit = (uint64_t)(*p - '0');
        if (result > (UINT64_MAX - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
        ++p;
    }
    if (*p != '\0' && strchr(stops, *p) == NULL) {
        return false;
    }
    *text = p;
    *value = result;
    return true;
}

// The length of the field starting at text, up to ':' or ',' or the end.
static size_t FieldLength(const char* text) { return strcspn(text, ":,"); }

static bool FieldIs(const char* text, size_t length, const char* word) {
    return strlen(word) == length && strncmp(text, word, length) == 0;
}

static bool ParseCall(const char** text, enum Call* call) {
    const size_t length = FieldLength(*text);
    for (int i = 0; i < kCallCount; ++i) {
        if (FieldIs(*text, length, kCallNames[i])) {
            *call = (enum Call)i;
            *text += length;
            return true;
        }
    }
    return false;
}

static bool ParseErrno(const char** text, int* error) {
    const size_t length = FieldLength(*text);
    for (size_t i = 0; i < sizeof kErrnoNames / sizeof kErrnoNames[0]; ++i) {
        if (FieldIs(*text, length, kErrnoNames[i].name)) {
            *error = kErrnoNames[i].value;
            *text += length;
            return true;
        }
    }
    uint64_t number = 0;
    if (!ParseUnsigned(text, ":,", &number) || number > 4095) {
        return false;
    }
    *error = (int)number;
    return true;
}

static void ParseFailRules(const char* value) {
    const char* p = value;
    while (*p != '\0') {
        if (cfg.rule_count == kMaxRules) {
            BadConfig("SEAM_FAIL", value);
        }
        struct FailRule rule = {.first = 1, .count = UINT64_MAX};
        if (!ParseCall(&p, &rule.call) || *p != ':') {
            BadConfig("SEAM_FAIL", value);
        }
        ++p;
        if (!ParseErrno(&p, &rule.error)) {
            BadConfig("SEAM_FAIL", value);
        }
        if (*p == ':') {
            ++p;
            if (!ParseUnsigned(&p, ":,", &rule.first) || rule.first == 0) {
                BadConfig("SEAM_FAIL", value);
            }
            if (*p == ':') {
                ++p;
                if (!ParseUnsigned(&p, ",", &rule.count) || rule.count == 0) {
                    BadConfig("SEAM_FAIL", value);
                }
            }
        }
        if (*p == ',') {
            ++p;
            if (*p == '\0') {
                BadConfig("SEAM_FAIL", value);
            }
        } else if (*p != '\0') {
            BadConfig("SEAM_FAIL", value);
        }
        cfg.rules[cfg.rule_count++] = rule;
        cfg.has_rule[rule.call] = true;
    }
}

static void ParseDelays(const char* value) {
    const char* p = value;
    while (*p != '\0') {
        enum Call call = kSocket;
        uint64_t ms = 0;
        if (!ParseCall(&p, &call) || !kDelayable[call] || *p != ':') {
            BadConfig("SEAM_DELAY", value);
        }
        ++p;
        if (!ParseUnsigned(&p, ",", &ms) || ms > UINT32_MAX) {
            BadConfig("SEAM_DELAY", value);
        }
        cfg.delay_ms[call] = (uint32_t)ms;
        if (*p == ',') {
            ++p;
            if (*p == '\0') {
                BadConfig("SEAM_DELAY", value);
            }
        }
    }
}

// <sec>[.<fraction of up to 9 digits>]
static void ParseNow(const char* value) {
    const char* p = value;
    uint64_t seconds = 0;
    if (!ParseUnsigned(&p, ".", &seconds) || seconds > (uint64_t)INT64_MAX) {
        BadConfig("SEAM_NOW", value);
    }
    int64_t nanoseconds = 0;
    if (*p == '.') {
        ++p;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 9) {
            nanoseconds = nanoseconds * 10 + (*p - '0');
            ++digits;
            ++p;
        }
        if (digits == 0 || *p != '\0') {
            BadConfig("SEAM_NOW", value);
        }
        for (; digits < 9; ++digits) {
            nanoseconds *= 10;
        }
    }
    cfg.now_pinned = true;
    cfg.now.tv_sec = (time_t)seconds;
    cfg.now.tv_nsec = (long)nanoseconds;
}

static uint64_t ParseNumberVariable(const char* variable, const char* value, uint64_t limit) {
    const char* p = value;
    uint64_t number = 0;
    if (!ParseUnsigned(&p, "", &number) || number > limit) {
        BadConfig(variable, value);
    }
    return number;
}

#define RESOLVE(name)                                      \
    do {                                                   \
        void* symbol_ = dlsym(RTLD_NEXT, #name);           \
        memcpy(&real.name, &symbol_, sizeof real.name);    \
    } while (0)

static void OpenLog(const char* path) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        BadConfig("SEAM_LOG", path);
    }
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, kLogFdFloor);
    if (high >= 0) {
        real.close(fd);
        fd = high;
    }
    cfg.log_fd = fd;
}

static void Initialise(void) {
    const int saved_errno = errno;
    RESOLVE(clock_gettime);
    RESOLVE(gettimeofday);
    RESOLVE(time);
    RESOLVE(timespec_get);
    RESOLVE(nanosleep);
    RESOLVE(clock_nanosleep);
    RESOLVE(usleep);
    RESOLVE(sleep);
    RESOLVE(socket);
    RESOLVE(bind);
    RESOLVE(listen);
    RESOLVE(accept);
    RESOLVE(accept4);
    RESOLVE(connect);
    RESOLVE(send);
    RESOLVE(sendto);
    RESOLVE(recv);
    RESOLVE(recvfrom);
    RESOLVE(shutdown);
    RESOLVE(close);
    RESOLVE(setsockopt);
    RESOLVE(pthread_create);
    RESOLVE(gethostbyaddr);
    RESOLVE(gethostbyaddr_r);
    RESOLVE(syscall);

    const char* value = getenv("SEAM_LOG");
    if (value != NULL && *value != '\0') {
        OpenLog(value);
    }
    value = getenv("SEAM_SETTIME_ERRNO");
    if (value != NULL && *value != '\0') {
        const char* cursor = value;
        if (!ParseErrno(&cursor, &cfg.settime_errno) || *cursor != '\0') {
            BadConfig("SEAM_SETTIME_ERRNO", value);
        }
    }
    value = getenv("SEAM_NOW");
    if (value != NULL && *value != '\0') {
        ParseNow(value);
    }
    value = getenv("SEAM_SKIP_SLEEP");
    if (value != NULL && *value != '\0') {
        if (strcmp(value, "1") == 0) {
            cfg.skip_sleep = true;
        } else if (strcmp(value, "0") != 0) {
            BadConfig("SEAM_SKIP_SLEEP", value);
        }
    }
    value = getenv("SEAM_TRUE_TIME");
    if (value != NULL && *value != '\0') {
        if (strcmp(value, "1") == 0) {
            cfg.true_time = true;
        } else if (strcmp(value, "0") != 0) {
            BadConfig("SEAM_TRUE_TIME", value);
        }
    }
    value = getenv("SEAM_FAIL");
    if (value != NULL && *value != '\0') {
        ParseFailRules(value);
    }
    value = getenv("SEAM_DELAY");
    if (value != NULL && *value != '\0') {
        ParseDelays(value);
    }
    value = getenv("SEAM_RCVTIMEO_MS");
    if (value != NULL && *value != '\0') {
        cfg.rcvtimeo_ms = (int64_t)ParseNumberVariable("SEAM_RCVTIMEO_MS", value, INT32_MAX);
    }
    value = getenv("SEAM_SNDTIMEO_MS");
    if (value != NULL && *value != '\0') {
        cfg.sndtimeo_ms = (int64_t)ParseNumberVariable("SEAM_SNDTIMEO_MS", value, INT32_MAX);
    }
    errno = saved_errno;
}

static pthread_once_t init_once = PTHREAD_ONCE_INIT;

static void EnsureInit(void) { pthread_once(&init_once, Initialise); }

// Settings take effect as the library loads, so the log descriptor exists from the start.
__attribute__((constructor)) static void InitialiseAtLoad(void) { EnsureInit(); }

// ---------------------------------------------------------------------------------------------
// Injection points

// True when this call (counted per call name, across threads) is to fail; *error is its errno.
static bool InjectFailure(enum Call call, int* error) {
    if (!cfg.has_rule[call]) {
        return false;
    }
    const uint64_t number = atomic_fetch_add(&call_counts[call], 1) + 1;
    for (int i = 0; i < cfg.rule_count; ++i) {
        const struct FailRule* rule = &cfg.rules[i];
        if (rule->call == call && number >= rule->first && number - rule->first < rule->count) {
            *error = rule->error;
            const int64_t logged = call == kGethostbyaddr ? HOST_NOT_FOUND : rule->error;
            LogEvent("fail", kCallNames[call], 1, &logged);
            return true;
        }
    }
    return false;
}

static void RealSleepNs(int64_t ns) {
    struct timespec left = {.tv_sec = (time_t)(ns / kNsPerSecond), .tv_nsec = (long)(ns % kNsPerSecond)};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (real.nanosleep(&left, &left) == 0 || errno != EINTR) {
            return;
        }
    }
}

static void InjectDelay(enum Call call) {
    const uint32_t ms = cfg.delay_ms[call];
    if (ms == 0) {
        return;
    }
    const int saved_errno = errno;
    const int64_t logged = ms;
    LogEvent("delay", kCallNames[call], 1, &logged);
    RealSleepNs((int64_t)ms * 1000000);
    errno = saved_errno;
}

static int Fail(int error) {
    errno = error;
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Clock setting: never reaches the system.

static int SetClock(int64_t seconds, int64_t nanoseconds) {
    EnsureInit();
    // The real clock, never a pinned one, read before anything else the stand-in does.
    struct timespec true_now = {0, 0};
    struct timespec monotonic_now = {0, 0};
    if (cfg.true_time) {
        real.clock_gettime(CLOCK_MONOTONIC, &monotonic_now);
        real.clock_gettime(CLOCK_REALTIME, &true_now);
    }
    // The kernel refuses these instants; so does the stand-in, so that faults stay visible.
    const int error = (seconds < 0 || nanoseconds < 0 || nanoseconds >= kNsPerSecond) ? EINVAL
                                                                                    : cfg.settime_errno;
    if (error != 0) {
        const int64_t numbers[] = {seconds, nanoseconds, error};
        LogEvent("settime-failed", NULL, 3, numbers);
        return Fail(error);
    }
    const int64_t numbers[] = {seconds, nanoseconds, true_now.tv_sec, true_now.tv_nsec,
                               monotonic_now.tv_sec * kNsPerSecond + monotonic_now.tv_nsec};
    LogEvent("settime", NULL, cfg.true_time ? 5 : 2, numbers);
    return 0;
}

static int AdjustClock(const char* call, int64_t modes) {
    EnsureInit();
    if (cfg.settime_errno != 0) {
        const int64_t numbers[] = {modes, cfg.settime_errno};
        LogEvent("adjtime-failed", call, 2, numbers);
        return Fail(cfg.settime_errno);
    }
    LogEvent("adjtime", call, 1, &modes);
    return TIME_OK;
}

// The checks for a null pointer matter for the raw system call path below; the C library
// declares its own entry points to take none.
static int SetClockFromTimespec(const struct timespec* instant) {
    if (instant == NULL) {
        return Fail(EFAULT);
    }
    return SetClock(instant->tv_sec, instant->tv_nsec);
}

static int SetClockFromTimeval(const struct timeval* instant) {
    if (instant == NULL) {
        return 0;  // a time zone alone: nothing of the clock to record
    }
    if (instant->tv_usec < 0 || instant->tv_usec >= 1000000) {
        return SetClock(instant->tv_sec, kNsPerSecond);  // out of range: refused as EINVAL
    }
    return SetClock(instant->tv_sec, (int64_t)instant->tv_usec * 1000);
}

static int AdjustClockFromTimex(const char* call, const struct timex* tx) {
    if (tx == NULL) {
        return Fail(EFAULT);
    }
    return AdjustClock(call, tx->modes);
}

EXPORT int clock_settime(clockid_t clock, const struct timespec* instant) {
    (void)clock;
    return SetClockFromTimespec(instant);
}

EXPORT int settimeofday(const struct timeval* instant, const struct timezone* zone) {
    (void)zone;
    return SetClockFromTimeval(instant);
}

EXPORT int stime(const time_t* when) {
    if (when == NULL) {
        return Fail(EFAULT);
    }
    return SetClock(*when, 0);
}

EXPORT int adjtime(const struct timeval* delta, struct timeval* old_delta) {
    if (old_delta != NULL) {
        old_delta->tv_sec = 0;
        old_delta->tv_usec = 0;
    }
    if (delta == NULL) {
        return 0;
    }
    return AdjustClock("adjtime", 0);
}

EXPORT int adjtimex(struct timex* tx) { return AdjustClockFromTimex("adjtimex", tx); }

EXPORT int ntp_adjtime(struct timex* tx) { return AdjustClockFromTimex("ntp_adjtime", tx); }

EXPORT int clock_adjtime(clockid_t clock, struct timex* tx) {
    (void)clock;
    return AdjustClockFromTimex("clock_adjtime", tx);
}

// The raw system call entry as well, so no path through the C library sets the clock.
EXPORT long syscall(long number, ...) {
    va_list list;
    va_start(list, number);
    long a[6];
    for (int i = 0; i < 6; ++i) {
        a[i] = va_arg(list, long);
    }
    va_end(list);
    switch (number) {
        case SYS_clock_settime:
            return SetClockFromTimespec((const struct timespec*)a[1]);
        case SYS_settimeofday:
            return SetClockFromTimeval((const struct timeval*)a[0]);
        case SYS_adjtimex:
            return AdjustClockFromTimex("adjtimex", (const struct timex*)a[0]);
        case SYS_clock_adjtime:
            return AdjustClockFromTimex("clock_adjtime", (const struct timex*)a[1]);
        default:
            break;
    }
    EnsureInit();
    return real.syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// ---------------------------------------------------------------------------------------------
// Clock reading

static bool IsRealtime(clockid_t clock) { return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE; }

EXPORT int clock_gettime(clockid_t clock, struct timespec* now) {
    EnsureInit();
    if (IsRealtime(clock)) {
        int error = 0;
        if (InjectFailure(kClockGettime, &error)) {
            return Fail(error);
        }
        if (cfg.now_pinned) {
            *now = cfg.now;
            return 0;
        }
    }
    return real.clock_gettime(clock, now);
}

EXPORT int gettimeofday(struct timeval* __restrict now, void* __restrict zone) {
    EnsureInit();
    if (!cfg.now_pinned) {
        return real.gettimeofday(now, zone);
    }
    now->tv_sec = cfg.now.tv_sec;
    now->tv_usec = cfg.now.tv_nsec / 1000;
    if (zone != NULL) {
        memset(zone, 0, sizeof(struct timezone));
    }
    return 0;
}

EXPORT time_t time(time_t* now) {
    EnsureInit();
    if (!cfg.now_pinned) {
        return real.time(now);
    }
    if (now != NULL) {
        *now = cfg.now.tv_sec;
    }
    return cfg.now.tv_sec;
}

EXPORT int timespec_get(struct timespec* now, int base) {
    EnsureInit();
    if (!cfg.now_pinned || base != TIME_UTC) {
        return real.timespec_get(now, base);
    }
    *now = cfg.now;
    return base;
}

// ---------------------------------------------------------------------------------------------
// Sleeping

static bool ValidDuration(const struct timespec* duration) {
    return duration != NULL && duration->tv_sec >= 0 && duration->tv_nsec >= 0 &&
           duration->tv_nsec < kNsPerSecond;
}

static int64_t DurationNs(const struct timespec* duration) {
    if (duration->tv_sec >= INT64_MAX / kNsPerSecond) {
        return INT64_MAX;
    }
    return (int64_t)duration->tv_sec * kNsPerSecond + duration->tv_nsec;
}

static void LogSkippedSleep(int64_t ns) { LogEvent("sleep", NULL, 1, &ns); }

EXPORT int nanosleep(const struct timespec* duration, struct timespec* left) {
    EnsureInit();
    if (!cfg.skip_sleep) {
        return real.nanosleep(duration, left);
    }
    if (!ValidDuration(duration)) {
        return Fail(EINVAL);
    }
    LogSkippedSleep(DurationNs(duration));
    return 0;
}

EXPORT int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request,
                           struct timespec* left) {
    EnsureInit();
    if (!cfg.skip_sleep) {
        return real.clock_nanosleep(clock, flags, request, left);
    }
    if (!ValidDuration(request)) {
        return EINVAL;
    }
    int64_t ns = DurationNs(request);
    if ((flags & TIMER_ABSTIME) != 0) {
        struct timespec now;
        if (IsRealtime(clock) && cfg.now_pinned) {
            now = cfg.now;
        } else if (real.clock_gettime(clock, &now) != 0) {
            return errno;
        }
        const int64_t now_ns = DurationNs(&now);
        ns = ns > now_ns ? ns - now_ns : 0;
    }
    LogSkippedSleep(ns);
    return 0;
}

EXPORT int usleep(useconds_t microseconds) {
    EnsureInit();
    if (!cfg.skip_sleep) {
        return real.usleep(microseconds);
    }
    LogSkippedSleep((int64_t)microseconds * 1000);
    return 0;
}

EXPORT unsigned sleep(unsigned seconds) {
    EnsureInit();
    if (!cfg.skip_sleep) {
        return real.sleep(seconds);
    }
    LogSkippedSleep((int64_t)seconds * kNsPerSecond);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Sockets, threads, resolver

EXPORT int socket(int domain, int type, int protocol) {
    EnsureInit();
    int error = 0;
    if (domain == AF_INET6 && InjectFailure(kSocket6, &error)) {
        return Fail(error);
    }
    if (InjectFailure(kSocket, &error)) {
        return Fail(error);
    }
    return real.socket(domain, type, protocol);
}

EXPORT int bind(int fd, __CONST_SOCKADDR_ARG address, socklen_t length) {
    EnsureInit();
    int error = 0;
    if (InjectFailure(kBind, &error)) {
        return Fail(error);
    }
    return real.bind(fd, address, length);
}

EXPORT int listen(int fd, int backlog) {
    EnsureInit();
    InjectDelay(kListen);
    int error = 0;
    if (InjectFailure(kListen, &error)) {
        return Fail(error);
    }
    return real.listen(fd, backlog);
}

EXPORT int accept(int fd, __SOCKADDR_ARG address, socklen_t* __restrict length) {
    EnsureInit();
    InjectDelay(kAccept);
    int error = 0;
    if (InjectFailure(kAccept, &error)) {
        return Fail(error);
    }
    return real.accept(fd, address, length);
}

EXPORT int accept4(int fd, __SOCKADDR_ARG address, socklen_t* __restrict length, int flags) {
    EnsureInit();
    InjectDelay(kAccept);
    int error = 0;
    if (InjectFailure(kAccept, &error)) {
        return Fail(error);
    }
    return real.accept4(fd, address, length, flags);
}

EXPORT int connect(int fd, __CONST_SOCKADDR_ARG address, socklen_t length) {
    EnsureInit();
    if (cfg.true_time) {
        struct timespec now = {0, 0};
        real.clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t ns = now.tv_sec * kNsPerSecond + now.tv_nsec;
        LogEvent("connect-at", NULL, 1, &ns);
    }
    InjectDelay(kConnect);
    int error = 0;
    if (InjectFailure(kConnect, &error)) {
        return Fail(error);
    }
    return real.connect(fd, address, length);
}

EXPORT ssize_t send(int fd, const void* bytes, size_t length, int flags) {
    EnsureInit();
    InjectDelay(kSend);
    int error = 0;
    if (InjectFailure(kSend, &error)) {
        return Fail(error);
    }
    return real.send(fd, bytes, length, flags);
}

EXPORT ssize_t sendto(int fd, const void* bytes, size_t length, int flags, __CONST_SOCKADDR_ARG address,
                      socklen_t address_length) {
    EnsureInit();
    InjectDelay(kSend);
    int error = 0;
    if (InjectFailure(kSend, &error)) {
        return Fail(error);
    }
    return real.sendto(fd, bytes, length, flags, address, address_length);
}

EXPORT ssize_t recv(int fd, void* bytes, size_t length, int flags) {
    EnsureInit();
    InjectDelay(kRecv);
    int error = 0;
    if (InjectFailure(kRecv, &error)) {
        return Fail(error);
    }
    return real.recv(fd, bytes, length, flags);
}

EXPORT ssize_t recvfrom(int fd, void* __restrict bytes, size_t length, int flags, __SOCKADDR_ARG address,
                        socklen_t* __restrict address_length) {
    EnsureInit();
    InjectDelay(kRecv);
    int error = 0;
    if (InjectFailure(kRecv, &error)) {
        return Fail(error);
    }
    return real.recvfrom(fd, bytes, length, flags, address, address_length);
}

EXPORT int shutdown(int fd, int how) {
    EnsureInit();
    int error = 0;
    if (InjectFailure(kShutdown, &error)) {
        return Fail(error);
    }
    return real.shutdown(fd, how);
}

// A failed close still releases the descriptor, so injected failures never leak one.
EXPORT int close(int fd) {
    EnsureInit();
    int error = 0;
    if (InjectFailure(kClose, &error)) {
        real.close(fd);
        return Fail(error);
    }
    return real.close(fd);
}

EXPORT int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    EnsureInit();
    const bool timeout = level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO);
    const int64_t given_ms = name == SO_RCVTIMEO ? cfg.rcvtimeo_ms : cfg.sndtimeo_ms;
    if (!timeout || given_ms < 0 || value == NULL || length < (socklen_t)sizeof(struct timeval)) {
        return real.setsockopt(fd, level, name, value, length);
    }
    struct timeval asked;
    memcpy(&asked, value, sizeof asked);
    const struct timeval given = {.tv_sec = (time_t)(given_ms / 1000),
                                  .tv_usec = (suseconds_t)(given_ms % 1000) * 1000};
    const int64_t numbers[] = {(int64_t)asked.tv_sec * 1000 + asked.tv_usec / 1000, given_ms};
    LogEvent(name == SO_RCVTIMEO ? "rcvtimeo" : "sndtimeo", NULL, 2, numbers);
    return real.setsockopt(fd, level, name, &given, (socklen_t)sizeof given);
}

EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                          void* argument) {
    EnsureInit();
    int error = 0;
    if (InjectFailure(kPthreadCreate, &error)) {
        return error;
    }
    return real.pthread_create(thread, attributes, start, argument);
}

EXPORT struct hostent* gethostbyaddr(const void* address, socklen_t length, int type) {
    EnsureInit();
    InjectDelay(kGethostbyaddr);
    int error = 0;
    if (InjectFailure(kGethostbyaddr, &error)) {
        h_errno = HOST_NOT_FOUND;
        return NULL;
    }
    return real.gethostbyaddr(address, length, type);
}

// What the C library gives for an address it finds no entry for: 0, no entry, HOST_NOT_FOUND.
EXPORT int gethostbyaddr_r(const void* address, socklen_t length, int type, struct hostent* entry, char* area,
                           size_t area_length, struct hostent** result, int* lookup_error) {
    EnsureInit();
    InjectDelay(kGethostbyaddr);
    int error = 0;
    if (InjectFailure(kGethostbyaddr, &error)) {
        *result = NULL;
        *lookup_error = HOST_NOT_FOUND;
        return 0;
    }
    return real.gethostbyaddr_r(address, length, type, entry, area, area_length, result, lookup_error);
}
