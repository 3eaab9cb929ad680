#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int StdoutFd = 1;
constexpr std::size_t BlockBytes = 4096;

enum class Mode { Direct, Blocks };

// One writer at a time.
std::mutex writer;
// Output held back for a regular file (guarded by writer).
std::array<char, BlockBytes> block;
std::size_t held = 0;

// Writes all of data, or gives up on an error: with nowhere left to report to, the output
// is lost and the program goes on. Standard output left non-blocking by whoever started us
// is waited for like a blocking one (a stop is bounded elsewhere).
void WriteAll(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(StdoutFd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{StdoutFd, POLLOUT, 0};
                if (poll(&ready, 1, -1) >= 0 || errno == EINTR) {
                    continue;
                }
            }
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void WriteOutHeld() {
    WriteAll(std::string_view(block.data(), held));
    held = 0;
}

void FlushAtExit() {
    ConsoleFlush();
}

Mode DetectMode() {
    struct stat info {};
    if (fstat(StdoutFd, &info) == 0 && S_ISREG(info.st_mode)) {
        // DosExit flushes itself; this covers a return from main or exit().
        std::atexit(FlushAtExit);
        return Mode::Blocks;
    }
    return Mode::Direct;
}

// Set by ConsoleImmediate: Direct whatever standard output is.
std::atomic<bool> immediate{false};

Mode OutputMode() {
    static const Mode mode = DetectMode();
    return immediate.load() ? Mode::Direct : mode;
}

// Holds the pieces back in the block, writing the block out first when they do not fit, and
// passing a piece larger than a block straight on.
void Hold(std::string_view first, std::string_view second) {
    const std::size_t size = first.size() + second.size();
    if (held + size > BlockBytes) {
        WriteOutHeld();
    }
    if (size > BlockBytes) {
        WriteAll(first);
        WriteAll(second);
        return;
    }
    first.copy(block.data() + held, first.size());
    second.copy(block.data() + held + first.size(), second.size());
    held += size;
}

// Writes first and second as one piece: into the block, or to the pipe or console, in one
// system call where it fits, so a reader never sees a line without its end.
void Put(std::string_view first, std::string_view second) {
    const std::lock_guard lock(writer);
    const Mode mode = OutputMode();
    if (mode == Mode::Blocks) {
        Hold(first, second);
        return;
    }
    std::array<char, BlockBytes> line;
    if (first.size() + second.size() <= line.size()) {
        first.copy(line.data(), first.size());
        second.copy(line.data() + first.size(), second.size());
        WriteAll(std::string_view(line.data(), first.size() + second.size()));
    } else {
        WriteAll(first);
        WriteAll(second);
    }
}

}  // namespace

void ConsoleWrite(std::string_view text) {
    Put(text, {});
}

void ConsoleLine(std::string_view text) {
    Put(text, LineEnd);
}

void ConsoleFlush() {
    if (OutputMode() == Mode::Blocks) {
        const std::lock_guard lock(writer);
        WriteOutHeld();
    }
}

void ConsoleImmediate() {
    const std::lock_guard lock(writer);
    if (OutputMode() == Mode::Blocks) {
        WriteOutHeld();
    }
    immediate.store(true);
}

namespace {

enum class OutputKind { File, Socket, Direct, Blocking };

// Set once by ConsoleOutputStart, then used by the one thread that writes the log.
struct LogOutput {
    OutputKind kind = OutputKind::File;
    int descriptor = StdoutFd;
};
LogOutput log_output;

// A blocking descriptor nobody else's setting may change: write only what fits at once.
constexpr std::size_t AtomicPipeBytes = 4096;

}  // namespace

void ConsoleOutputStart() {
    struct stat info {};
    if (fstat(StdoutFd, &info) == 0 && S_ISREG(info.st_mode)) {
        // A file never makes a writer wait (a full disk refuses instead); its offset stays
        // the one the start text moved.
        log_output = {OutputKind::File, StdoutFd};
        return;
    }
    if (S_ISSOCK(info.st_mode)) {
        log_output = {OutputKind::Socket, StdoutFd};
        return;
    }
    // Opened anew, the pipe or terminal is a description of its own, which may be set not to
    // wait without making the shell's descriptor (often the same terminal) non-blocking.
    const int own = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
        log_output = {OutputKind::Direct, own};
        return;
    }
    const int flags = fcntl(StdoutFd, F_GETFL);
    log_output = {flags >= 0 && (flags & O_NONBLOCK) != 0 ? OutputKind::Direct : OutputKind::Blocking, StdoutFd};
}

OutputTry ConsoleOutputTry(std::string_view bytes) {
    OutputTry result;
    while (result.taken < bytes.size()) {
        const char* from = bytes.data() + result.taken;
        std::size_t size = bytes.size() - result.taken;
        ssize_t n = 0;
        if (log_output.kind == OutputKind::Socket) {
            n = send(log_output.descriptor, from, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            if (log_output.kind == OutputKind::Blocking) {
                pollfd room{log_output.descriptor, POLLOUT, 0};
                if (poll(&room, 1, 0) == 0) {
                    result.state = OutputState::Later;
                    return result;
                }
                size = std::min(size, AtomicPipeBytes);
            }
            n = write(log_output.descriptor, from, size);
        }
        if (n > 0) {
            result.taken += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            result.state = OutputState::Later;
            return result;
        } else {
            result.state = OutputState::Refused;
            result.error = errno;
            return result;
        }
    }
    return result;
}

int ConsoleOutputDescriptor() {
    return log_output.kind == OutputKind::File ? -1 : log_output.descriptor;
}
