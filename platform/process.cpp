#include "platform/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"
#include "protocol/text.h"

extern char** environ;

namespace {

// A mask large enough for the CPUs of any machine the kernel was built for, growing as it
// says a smaller one is too small.
constexpr int FirstMaskCpus = 1024;
constexpr int MostMaskCpus = 1 << 16;

char LowerAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when entry starts with name (a-z without regard to case) followed at once by "=".
bool EntryNames(std::string_view entry, std::string_view name) {
    if (entry.size() <= name.size() || entry[name.size()] != '=') {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (LowerAsciiLetter(entry[i]) != LowerAsciiLetter(name[i])) {
            return false;
        }
    }
    return true;
}

bool IsWordBreak(char c) {
    return static_cast<unsigned char>(c) <= 32;
}

}  // namespace

std::string EnvLookup(const char* const* entries, std::string_view name) {
    for (const char* const* entry = entries; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (EntryNames(text, name)) {
            return CutText(text.substr(name.size() + 1));
        }
    }
    return {};
}

std::string EnvValue(std::string_view name) {
    return EnvLookup(environ, name);
}

std::vector<std::string> CommandWords(int argc, const char* const* argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        std::size_t at = 0;
        while (at < argument.size()) {
            while (at < argument.size() && IsWordBreak(argument[at])) {
                ++at;
            }
            const std::size_t start = at;
            while (at < argument.size() && !IsWordBreak(argument[at])) {
                ++at;
            }
            if (at > start) {
                words.emplace_back(argument.substr(start, at - start));
            }
        }
    }
    return words;
}

void ProcessStart() {
    constexpr int StandardDescriptors = 3;
    for (int fd = 0; fd < StandardDescriptors; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free number is fd itself, since the ones below it are open by now.
            int opened = open("/dev/null", O_RDWR);
            if (opened == -1) {
                opened = open("/", O_RDONLY | O_DIRECTORY);  // no /dev: any placeholder will do
            }
            if (opened != fd && opened != -1) {
                close(opened);
            }
        }
    }
    signal(SIGPIPE, SIG_IGN);
}

void DosExit(std::int32_t code) {
    ConsoleFlush();
    // _exit, not exit: the other thread may be inside the C library, and nothing else is
    // owed at the end but the console output written just now.
    _exit(code);
}

std::uint32_t UsableCpuCount() {
    for (int cpus = FirstMaskCpus; cpus <= MostMaskCpus; cpus *= 2) {
        cpu_set_t* mask = CPU_ALLOC(cpus);
        if (mask == nullptr) {
            return 1;
        }
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, mask);
        const int got = ::sched_getaffinity(0, bytes, mask);
        const int error = errno;
        const int count = got == 0 ? CPU_COUNT_S(bytes, mask) : 0;
        CPU_FREE(mask);
        if (got == 0) {
            return count > 0 ? static_cast<std::uint32_t>(count) : 1;
        }
        if (error != EINVAL) {
            return 1;
        }
    }
    return 1;
}
