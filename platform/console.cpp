#include "platform/console.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int StdoutFd = 1;
constexpr std::size_t BlockBytes = 4096;
constexpr std::size_t LineScratchBytes = 512;
constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};

enum class Mode { Direct, Blocks };

// Output held back for a regular file; held is its fill level, raised only after the bytes
// are in place.
std::array<char, BlockBytes> block;
std::atomic<std::size_t> held{0};
// The bytes of the block up to and including its last line end: all that a stop signal
// writes out, so a line still being written (a request line comes in two writes) never
// reaches the file torn.
std::atomic<std::size_t> whole{0};
// Taken by whoever writes the block out; a stop handler takes it for good.
std::atomic<bool> writing_out{false};

static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void WriteAll(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(StdoutFd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere left to report to
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void StopHandler(int signal_number) {
    const int saved_errno = errno;
    // Another thread may be writing the block out right now: wait until it has.
    while (writing_out.exchange(true, std::memory_order_acquire)) {
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    WriteAll(block.data(), whole.load(std::memory_order_acquire));
    held.store(0, std::memory_order_release);
    whole.store(0, std::memory_order_release);
    errno = saved_errno;
    // SA_RESETHAND restored the default action; delivered again once this handler returns.
    raise(signal_number);
}

void InstallStopHandlers() {
    for (const int signal_number : StopSignals) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;  // a signal the caller chose to ignore stays ignored
        }
        struct sigaction action {};
        action.sa_handler = StopHandler;
        action.sa_flags = SA_RESETHAND | SA_RESTART;
        // The other stop signals wait while one is handled: a second one on the same thread
        // would spin for the block its own thread holds.
        sigemptyset(&action.sa_mask);
        for (const int other : StopSignals) {
            sigaddset(&action.sa_mask, other);
        }
        sigaction(signal_number, &action, nullptr);
    }
}

Mode DetectMode() {
    struct stat info {};
    if (fstat(StdoutFd, &info) == 0 && S_ISREG(info.st_mode)) {
        InstallStopHandlers();
        // DosExit writes the block out itself; this covers a return from main or exit().
        std::atexit(ConsoleFlush);
        return Mode::Blocks;
    }
    return Mode::Direct;
}

Mode OutputMode() {
    static const Mode mode = DetectMode();
    return mode;
}

// Runs write_out with the block taken and the stop signals held off on this thread, so a
// handler never interrupts its own thread half way through writing the block out.
template <typename Action>
void WithBlockTaken(Action write_out) {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal_number : StopSignals) {
        sigaddset(&stops, signal_number);
    }
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    while (writing_out.exchange(true, std::memory_order_acquire)) {
        const timespec pause{0, 1000000};  // only a dying process holds it this long
        nanosleep(&pause, nullptr);
    }
    write_out();
    writing_out.store(false, std::memory_order_release);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void WriteOutHeld() {
    WriteAll(block.data(), held.load(std::memory_order_acquire));
    held.store(0, std::memory_order_release);
    whole.store(0, std::memory_order_release);
}

// Writes out the whole lines and moves an unfinished one to the front of the block.
void WriteOutWholeLines() {
    const std::size_t used = held.load(std::memory_order_acquire);
    const std::size_t done = whole.load(std::memory_order_acquire);
    WriteAll(block.data(), done);
    std::memmove(block.data(), block.data() + done, used - done);
    whole.store(0, std::memory_order_release);
    held.store(used - done, std::memory_order_release);
}

// Where the last line end of first + second ends, counted from the start of first; 0 for none.
std::size_t PastLastLineEnd(std::string_view first, std::string_view second) {
    if (const std::size_t at = second.rfind('\n'); at != std::string_view::npos) {
        return first.size() + at + 1;
    }
    if (const std::size_t at = first.rfind('\n'); at != std::string_view::npos) {
        return at + 1;
    }
    return 0;
}

void CopyTo(std::size_t at, std::string_view text) {
    if (!text.empty()) {
        std::memcpy(block.data() + at, text.data(), text.size());
    }
}

// Appends first and second as one write: a stop signal writes out both or neither, so a
// line never reaches the file without its line end.
void Append(std::string_view first, std::string_view second = {}) {
    const std::size_t size = first.size() + second.size();
    std::size_t used = held.load(std::memory_order_relaxed);
    if (used + size > BlockBytes) {
        WithBlockTaken(WriteOutWholeLines);
        used = held.load(std::memory_order_relaxed);
        if (used + size > BlockBytes) {
            // A line longer than a block cannot be held whole: out with all of it at once.
            WithBlockTaken([&] {
                WriteOutHeld();
                WriteAll(first.data(), first.size());
                WriteAll(second.data(), second.size());
            });
            return;
        }
    }
    CopyTo(used, first);
    CopyTo(used + first.size(), second);
    held.store(used + size, std::memory_order_release);
    if (const std::size_t end = PastLastLineEnd(first, second); end > 0) {
        whole.store(used + end, std::memory_order_release);
    }
}

}  // namespace

void ConsoleWrite(std::string_view text) {
    if (OutputMode() == Mode::Direct) {
        WriteAll(text.data(), text.size());
    } else {
        Append(text);
    }
}

void ConsoleLine(std::string_view text) {
    if (OutputMode() == Mode::Blocks) {
        Append(text, LineEnd);
        return;
    }
    // One write for the whole line, so a pipe reader never sees the text without its end.
    std::array<char, LineScratchBytes> line;
    if (text.size() + LineEnd.size() <= line.size()) {
        std::memcpy(line.data(), text.data(), text.size());
        std::memcpy(line.data() + text.size(), LineEnd.data(), LineEnd.size());
        WriteAll(line.data(), text.size() + LineEnd.size());
    } else {
        WriteAll(text.data(), text.size());
        WriteAll(LineEnd.data(), LineEnd.size());
    }
}

void ConsoleFlush() {
    if (OutputMode() == Mode::Blocks && held.load(std::memory_order_acquire) > 0) {
        WithBlockTaken(WriteOutHeld);
    }
}
