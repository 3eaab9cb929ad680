#include "platform/console.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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

void ConsoleLines(const std::vector<std::string>& lines) {
    const Mode mode = OutputMode();
    const std::lock_guard lock(writer);
    for (const std::string& line : lines) {
        Hold(line, LineEnd);
    }
    // Nothing is held back from a pipe or a terminal: the lines go out now, as whole-line
    // pieces of at most a block.
    if (mode == Mode::Direct) {
        WriteOutHeld();
    }
}

void ConsoleSeal() {
    // Taken for good: nothing may be written after what goes out now.
    writer.lock();
    if (OutputMode() == Mode::Blocks) {
        WriteOutHeld();
    }
}
