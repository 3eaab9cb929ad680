// Performs the calls named on its command line, in order, and prints one line per call:
//   <command> rc=<result> errno=<errno after the call> [<key>=<value>...]
// errno is set to ProbeErrnoSentinel before each call, so a call that keeps errno shows it.
// Refuses (exit code 3) any clock-setting command while it holds CAP_SYS_TIME, so that it can
// never set the real clock when run without the interposer.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// main walks the argument list once: each command takes its operands through one shared Args
// cursor, runs, and prints its result before the next command starts. Simple commands hand a
// lambda to Timed, which presets errno, keeps the result and the elapsed time, and passes them to
// Print; commands with several results build their own key=value text. Every command that sets the
// clock calls RefuseWithClockRight before the setting call, and that order is what stops a real
// change. Descriptors returned by the socket and socket6 commands stay open until the process
// ends, so a later fds command counts them.
extern "C" int clock_adjtime(clockid_t clock, struct timex* tx);

namespace {

constexpr int ProbeErrnoSentinel = 9999;
constexpr int RefusedExitCode = 3;
constexpr int UsageExitCode = 2;
constexpr int CapSysTimeBit = 25;
// Bounds the client's recv in Session: when the send is made to fail, no byte ever arrives and the
// call would otherwise wait without end.
constexpr int RecvLimitMs = 1000;

// Durations come from the monotonic clock, so a pinned or changed real-time clock does not distort
// them. Widening to 64 bits before the multiplication keeps the product in range; 12 s and 5 ns
// give 12000000005.
std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Cursor over the command line. next starts at 1, past the program name, and each Take moves it by
// one, so operands must be taken in the order in which they are written.
struct Args {
    int argc;
    char** argv;
    int next;
    const char* Take() {
        // A command short of operands ends the whole run with the usage code; lines printed by
        // earlier commands stay printed.
        if (next >= argc) {
            std::printf("missing argument\n");
            std::exit(UsageExitCode);
        }
        return argv[next++];
    }
    // strtoll accepts a sign, which lets a case ask for a time before the epoch; text that is no
    // number reads as 0.
    long long Number() { return std::strtoll(Take(), nullptr, 10); }
};

// Writes the one line that a reader splits at blanks and then at '='. Names and values must
// therefore hold no blanks. extra is set off by a blank only when it is not empty.
void Print(std::string_view name, long long rc, int error, const std::string& extra = {}) {
    std::printf("%.*s rc=%lld errno=%d%s%s\n", static_cast<int>(name.size()), name.data(), rc, error,
                extra.empty() ? "" : " ", extra.c_str());
    // Flushed per command, so the lines already earned reach a pipe even if a later command hangs
    // or dies.
    std::fflush(stdout);
}

// Reads the effective capability mask from /proc and returns only when the clock bit is known to
// be clear. A file that cannot be read, or one without the CapEff line, leads to the refusal at
// the end, so doubt counts as holding the right.
void RefuseWithClockRight() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            // The offset 7 skips "CapEff:", and strtoull skips the blank space after it before
            // reading the hexadecimal mask. A mask of 2000000 has exactly bit 25 set and is
            // refused; a mask of 0 passes.
            const unsigned long long bits = std::strtoull(line.c_str() + 7, nullptr, 16);
            if ((bits >> CapSysTimeBit) & 1u) {
                std::printf("refused: this process may set the clock\n");
                std::fflush(stdout);
                std::exit(RefusedExitCode);
            }
            return;
        }
    }
    std::printf("refused: capabilities unknown\n");
    std::exit(RefusedExitCode);
}

// Pads the nanoseconds to nine digits so that the text reads as a decimal fraction: 5 s and 7 ns
// become 5.000000007, not 5.7.
std::string Instant(const timespec& t) {
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
    return text;
}

// Reads every real-time source, and the monotonic clock for contrast.
void Now() {
    std::string extra;
    const std::pair<const char*, clockid_t> clocks[] = {{"realtime", CLOCK_REALTIME},
                                                        {"coarse", CLOCK_REALTIME_COARSE},
                                                        {"monotonic", CLOCK_MONOTONIC}};
    // Only the first failing clock_gettime supplies rc and errno of the line; later clocks are
    // still read and shown. With no failure the sentinel is printed, whatever errno the other time
    // calls leave.
    int first_error = ProbeErrnoSentinel;
    int first_rc = 0;
    for (const auto& [name, clock] : clocks) {
        timespec t{};
        // Preset again for each clock, so the error kept for a failure belongs to that read and
        // not to an earlier one.
        errno = ProbeErrnoSentinel;
        const int rc = clock_gettime(clock, &t);
        extra += std::string(name) + "=" + (rc == 0 ? Instant(t) : "fail") + " ";
        if (rc != 0 && first_rc == 0) {
            first_rc = rc;
            first_error = errno;
        }
    }
    timeval tv{};
    gettimeofday(&tv, nullptr);
    char text[64];
    std::snprintf(text, sizeof text, "gettimeofday=%lld.%06ld ", static_cast<long long>(tv.tv_sec),
                  static_cast<long>(tv.tv_usec));
    extra += text;
    time_t by_pointer = 0;
    // time gives its answer twice, as a result and through the pointer. Both are printed because
    // an interposer has to fill in both.
    const time_t returned = time(&by_pointer);
    std::snprintf(text, sizeof text, "time=%lld time_ptr=%lld ", static_cast<long long>(returned),
                  static_cast<long long>(by_pointer));
    extra += text;
    timespec ts{};
    timespec_get(&ts, TIME_UTC);
    extra += "timespec_get=" + Instant(ts);
    Print("now", first_rc, first_error, extra);
}

std::string Ms(std::int64_t start_ns) { return "ms=" + std::to_string((MonotonicNs() - start_ns) / 1000000); }

// Runs call with errno preset, then prints its result, errno and the time it took.
template <typename Call>
void Timed(std::string_view name, Call call) {
    // The start is read before errno is preset and errno is saved straight after the call, so
    // neither the clock reads nor the formatting in Ms and Print can alter the errno reported.
    const std::int64_t start = MonotonicNs();
    errno = ProbeErrnoSentinel;
    const long long rc = call();
    const int error = errno;
    Print(name, rc, error, Ms(start));
}

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A loopback exchange through every socket call; alternate uses accept4, sendto, recvfrom.
// The listener does not block, so a failed step never leaves the probe waiting.
void Session(const std::string& p, bool alternate) {
    int listener = -1;
    int client = -1;
    int served = -1;
    Timed(p + ".socket", [&] { return listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0); });
    sockaddr_in address = Loopback(0);
    Timed(p + ".bind", [&] { return bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address); });
    Timed(p + ".listen", [&] { return listen(listener, 4); });
    // Port 0 let the system choose a free port; getsockname writes it back into address, which
    // connect then uses.
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    Timed(p + ".socket", [&] { return client = socket(AF_INET, SOCK_STREAM, 0); });
    // Splits the limit into seconds and microseconds: 1000 ms gives {1, 0}, and 1500 would give
    // {1, 500000}.
    const timeval limit{RecvLimitMs / 1000, (RecvLimitMs % 1000) * 1000};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Timed(p + ".connect", [&] { return connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address); });
    Timed(p + ".accept", [&] {
        return served = alternate ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : accept(listener, nullptr, nullptr);
    });
    const char byte = 'x';
    Timed(p + ".send", [&] {
        // MSG_NOSIGNAL turns a send on a broken connection into an EPIPE result instead of a
        // SIGPIPE that would end the probe.
        return alternate ? sendto(served, &byte, 1, MSG_NOSIGNAL, nullptr, 0) : send(served, &byte, 1, MSG_NOSIGNAL);
    });
    char received = 0;
    Timed(p + ".recv", [&] {
        return alternate ? recvfrom(client, &received, 1, 0, nullptr, nullptr) : recv(client, &received, 1, 0);
    });
    Timed(p + ".shutdown", [&] { return shutdown(served, SHUT_RDWR); });
    Timed(p + ".close", [&] { return close(served); });
    Timed(p + ".close", [&] { return close(client); });
    Timed(p + ".close", [&] { return close(listener); });
}

// Counts the entries of /proc/self/fd, skipping "." and "..". The result is -1 when the directory
// cannot be opened.
int OpenFdCount() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count - 1;  // the descriptor of the listing itself
}

// threads threads each create each sockets at the same time; created ones are closed by the
// raw system call so that close rules do not count them.
void ThreadsSocket(int threads, int each) {
    std::atomic<int> ok{0};
    std::atomic<int> failed{0};
    std::atomic<int> other{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                // errno is separate for each thread, so the test for EMFILE below sees the error
                // of this thread's own call. The three counters are shared and therefore atomic.
                const int fd = socket(AF_INET, SOCK_STREAM, 0);
                if (fd >= 0) {
                    ++ok;
                    syscall(SYS_close, fd);
                } else if (errno == EMFILE) {
                    ++failed;
                } else {
                    ++other;
                }
            }
        });
    }
    // Every thread is joined before the counters are printed, so the sums are final and the
    // captured locals outlive their users.
    for (auto& thread : pool) {
        thread.join();
    }
    Print("threads-socket", 0, 0,
          "ok=" + std::to_string(ok) + " failed=" + std::to_string(failed) + " other=" + std::to_string(other));
}

void* Nothing(void*) { return nullptr; }

// Splits nanoseconds into the two timespec fields: 1500000000 becomes {1, 500000000}. It serves
// for lengths as well as for absolute instants.
timespec SpanOf(long long ns) { return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}; }

// A listener on a free loopback port, made by raw system calls so that no seam rule counts
// it; address gets its port.
int RawLoopbackListener(int backlog, sockaddr_in& address) {
    const int listener = static_cast<int>(syscall(SYS_socket, AF_INET, SOCK_STREAM, 0));
    address = Loopback(0);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, backlog);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    return listener;
}

// Sets the timeout option (SO_RCVTIMEO or SO_SNDTIMEO) of fd to asked_ms, rc getting what
// setsockopt returned; the timeout the system then holds, in ms.
long long SetTimeoutMs(int fd, int option, long long asked_ms, int& rc) {
    const timeval asked{static_cast<time_t>(asked_ms / 1000), static_cast<suseconds_t>(asked_ms % 1000) * 1000};
    // The value is read back after being set, because the system may hold another one than was
    // asked: an interposer can replace it, and the kernel keeps timeouts in clock ticks.
    rc = setsockopt(fd, SOL_SOCKET, option, &asked, sizeof asked);
    timeval effective{};
    socklen_t length = sizeof effective;
    getsockopt(fd, SOL_SOCKET, option, &effective, &length);
    return static_cast<long long>(effective.tv_sec) * 1000 + effective.tv_usec / 1000;
}

// The connection completes in the listen queue without an accept and nobody sends on it, so recv
// can end only through the timeout. In the printed line rc belongs to setsockopt, while the
// outcome of recv has its own recv_ keys.
void ReceiveTimeout(long long asked_ms) {
    sockaddr_in address{};
    const int listener = RawLoopbackListener(1, address);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int rc = 0;
    const long long effective_ms = SetTimeoutMs(client, SO_RCVTIMEO, asked_ms, rc);
    char byte = 0;
    const std::int64_t start = MonotonicNs();
    errno = ProbeErrnoSentinel;
    const long long received = recv(client, &byte, 1, 0);
    const int error = errno;
    Print("rcvtimeo", rc, 0,
          "effective_ms=" + std::to_string(effective_ms) + " recv_rc=" + std::to_string(received) +
              " recv_errno=" + std::to_string(error) + " recv_" + Ms(start));
    close(client);
    close(listener);
}

// A connect with the asked send timeout to a listener whose queue of one is already full, so
// that the system drops the connect's SYNs and only the timeout ends it. The listener and
// its filler are made by raw system calls so that no seam rule counts them.
void SendTimeout(long long asked_ms) {
    sockaddr_in address{};
    const int listener = RawLoopbackListener(0, address);
    const int filler = static_cast<int>(syscall(SYS_socket, AF_INET, SOCK_STREAM, 0));
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int client = static_cast<int>(syscall(SYS_socket, AF_INET, SOCK_STREAM, 0));
    int rc = 0;
    // Set before connect, since on Linux SO_SNDTIMEO also limits how long a blocking connect
    // waits.
    const long long effective_ms = SetTimeoutMs(client, SO_SNDTIMEO, asked_ms, rc);
    const std::int64_t start = MonotonicNs();
    errno = ProbeErrnoSentinel;
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = errno;
    Print("sndtimeo", rc, 0,
          "effective_ms=" + std::to_string(effective_ms) + " connect_rc=" + std::to_string(connected) +
              " connect_errno=" + std::to_string(error) + " connect_" + Ms(start));
    syscall(SYS_close, client);
    syscall(SYS_close, filler);
    syscall(SYS_close, listener);
}

}  // namespace

int main(int argc, char** argv) {
    Args args{argc, argv, 1};
    while (args.next < argc) {
        const std::string command = args.Take();
        if (command == "settime") {
            RefuseWithClockRight();
            // Braces make the two Number calls run from left to right, so the seconds are taken
            // before the nanoseconds. Parentheses of an ordinary call would leave that order open.
            const timespec t{static_cast<time_t>(args.Number()), static_cast<long>(args.Number())};
            Timed(command, [&] { return clock_settime(CLOCK_REALTIME, &t); });
        } else if (command == "settimeofday") {
            RefuseWithClockRight();
            const timeval t{static_cast<time_t>(args.Number()), static_cast<suseconds_t>(args.Number())};
            Timed(command, [&] { return settimeofday(&t, nullptr); });
        } else if (command == "stime") {
            RefuseWithClockRight();
            const time_t t = static_cast<time_t>(args.Number());
            // Only old binaries link to it; the interposer still provides it by name.
            void* symbol = dlsym(RTLD_DEFAULT, "stime");
            if (symbol == nullptr) {
                Print(command, -1, 0, "unavailable=1");
            } else {
                const auto call = reinterpret_cast<int (*)(const time_t*)>(symbol);
                Timed(command, [&] { return call(&t); });
            }
        } else if (command == "adjtime") {
            RefuseWithClockRight();
            const timeval delta{1, 0};
            Timed(command, [&] { return adjtime(&delta, nullptr); });
        } else if (command == "adjtimex" || command == "ntp_adjtime" || command == "clock_adjtime") {
            RefuseWithClockRight();
            timex tx{};
            // ADJ_SETOFFSET asks for the given time to be added to the clock, here one second,
            // which makes this a clock-setting call too.
            tx.modes = ADJ_SETOFFSET;
            tx.time.tv_sec = 1;
            Timed(command, [&] {
                return command == "adjtimex"      ? adjtimex(&tx)
                       : command == "ntp_adjtime" ? ntp_adjtime(&tx)
                                                  : clock_adjtime(CLOCK_REALTIME, &tx);
            });
        } else if (command == "syscall-settime") {
            RefuseWithClockRight();
            const timespec t{static_cast<time_t>(args.Number()), static_cast<long>(args.Number())};
            Timed(command, [&] { return syscall(SYS_clock_settime, CLOCK_REALTIME, &t); });
        } else if (command == "syscall-settimeofday") {
            RefuseWithClockRight();
            const timeval t{static_cast<time_t>(args.Number()), static_cast<suseconds_t>(args.Number())};
            Timed(command, [&] { return syscall(SYS_settimeofday, &t, nullptr); });
        } else if (command == "syscall-adjtimex") {
            RefuseWithClockRight();
            timex tx{};
            tx.modes = ADJ_SETOFFSET;
            Timed(command, [&] { return syscall(SYS_adjtimex, &tx); });
        } else if (command == "now") {
            Now();
        } else if (command == "nanosleep") {
            const timespec t = SpanOf(args.Number());
            Timed(command, [&] { return nanosleep(&t, nullptr); });
        } else if (command == "clock_nanosleep") {
            const std::string clock_name = args.Take();
            const std::string mode = args.Take();
            const long long ns = args.Number();
            // Any name other than "realtime" selects the monotonic clock, and any mode other than
            // "abs" means a relative sleep.
            const clockid_t clock = clock_name == "realtime" ? CLOCK_REALTIME : CLOCK_MONOTONIC;
            timespec t = SpanOf(ns);
            int flags = 0;
            if (mode == "abs") {
                timespec now{};
                // An absolute target is built from the same clock that the sleep uses, read
                // through the ordinary call, so a pinned clock yields a target relative to the
                // pinned instant.
                clock_gettime(clock, &now);
                t = SpanOf(static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec + ns);
                flags = TIMER_ABSTIME;
            }
            // clock_nanosleep returns its error number directly, so a failure shows in rc and not
            // in errno.
            Timed(command, [&] { return clock_nanosleep(clock, flags, &t, nullptr); });
        } else if (command == "usleep") {
            const auto us = static_cast<useconds_t>(args.Number());
            Timed(command, [&] { return usleep(us); });
        } else if (command == "sleep") {
            const auto s = static_cast<unsigned>(args.Number());
            Timed(command, [&] { return static_cast<long long>(sleep(s)); });
        } else if (command == "socket") {
            Timed(command, [&] { return socket(AF_INET, SOCK_STREAM, 0); });
        } else if (command == "socket6") {
            Timed(command, [&] { return socket(AF_INET6, SOCK_STREAM, 0); });
        } else if (command == "threads-socket") {
            const int threads = static_cast<int>(args.Number());
            ThreadsSocket(threads, static_cast<int>(args.Number()));
        } else if (command == "session" || command == "session-alt") {
            Session(command, command == "session-alt");
        } else if (command == "close-socket") {
            const int fd = static_cast<int>(syscall(SYS_socket, AF_INET, SOCK_STREAM, 0));
            // Counted while fd is open and again after close, so released is 1 when the descriptor
            // is really gone, whatever close returned. errno is saved before fcntl, which may
            // change it.
            const int before = OpenFdCount();
            errno = ProbeErrnoSentinel;
            const int rc = close(fd);
            const int error = errno;
            const bool open_after = fcntl(fd, F_GETFD) != -1;
            Print(command, rc, error,
                  "open_after=" + std::to_string(open_after) + " released=" + std::to_string(before - OpenFdCount()));
        } else if (command == "pthread") {
            pthread_t thread{};
            errno = ProbeErrnoSentinel;
            // pthread_create reports failure through its result; thread is valid, and may be
            // joined, only when that is 0.
            const int rc = pthread_create(&thread, nullptr, Nothing, nullptr);
            Print(command, rc, errno);
            if (rc == 0) {
                pthread_join(thread, nullptr);
            }
        } else if (command == "gethostbyaddr" || command == "gethostbyaddr-short") {
            // -short passes an address one byte short: the C library then fails the same way
            // on every machine (NETDB_INTERNAL, EAFNOSUPPORT), whatever its name files hold.
            const in_addr_t address = htonl(INADDR_LOOPBACK);
            const socklen_t length = sizeof address - (command == "gethostbyaddr" ? 0 : 1);
            const std::int64_t start = MonotonicNs();
            h_errno = 0;
            const hostent* entry = gethostbyaddr(&address, length, AF_INET);
            Print(command, entry == nullptr ? -1 : 0, errno, "h_errno=" + std::to_string(h_errno) + " " + Ms(start));
        } else if (command == "gethostbyaddr_r" || command == "gethostbyaddr_r-short") {
            const in_addr_t address = htonl(INADDR_LOOPBACK);
            const socklen_t length = sizeof address - (command == "gethostbyaddr_r" ? 0 : 1);
            hostent entry{};
            hostent* found = nullptr;
            int lookup_error = 0;
            // Storage for the strings and lists that entry points to; it has to live as long as
            // entry is used.
            std::array<char, 4096> area{};
            const std::int64_t start = MonotonicNs();
            const int rc = gethostbyaddr_r(&address, length, AF_INET, &entry, area.data(), area.size(),
                                           &found, &lookup_error);
            // The errno column carries the function's own result here. A lookup that finds nothing
            // may return 0 with found left null, so found alone decides between rc 0 and -1.
            Print(command, found == nullptr ? -1 : 0, rc,
                  "h_errno=" + std::to_string(found == nullptr ? lookup_error : 0) + " " + Ms(start));
        } else if (command == "rcvtimeo") {
            ReceiveTimeout(args.Number());
        } else if (command == "sndtimeo") {
            SendTimeout(args.Number());
        } else if (command == "fds") {
            // The count itself is printed as rc.
            Print(command, OpenFdCount(), 0);
        } else {
            std::printf("unknown command %s\n", command.c_str());
            return UsageExitCode;
        }
    }
    return 0;
}
