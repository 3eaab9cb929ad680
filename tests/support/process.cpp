// Child processes, /proc readings and the clock guard check.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>

#include "tests/support/support.h"

// Starts child processes for tests, collects their output and exit status, and reads facts about
// processes from /proc. Spawn prepares strings and descriptors before it forks, ExecChild does the
// rest in the child, and a close-on-exec pipe carries a failed start back to the parent. A
// ChildProcess then holds the state between calls: Poll stores the exit status once, and Drain
// appends to output and sets eof, so a later call goes on where an earlier one stopped. The
// waiting loops are bounded by a steady_clock deadline. Temporary directories and the search for
// CAP_SYS_TIME in this process's capability sets complete it.
extern char** environ;

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, never negative.
int MsLeft(Clock::time_point deadline) {
    // Rounded up, so that a wait of this many milliseconds never ends before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cap keeps the narrowing to int from overflowing. With 0.3 ms left the ceil gives 1; with
    // the deadline 5 ms past it gives -5 and the result is 0.
    return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

Clock::time_point After(int timeout_ms) { return Clock::now() + std::chrono::milliseconds(timeout_ms); }

// Resolves the program before the fork, since execve does no PATH search of its own. The search
// uses this process's PATH, not one given in env_set. When no directory has the program, the bare
// name is returned and execve takes it relative to the working directory.
std::string FindInPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH element means the current directory, so "/usr/bin::/bin" tries ./name
        // second.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return name;
}

// The '=' right after the name makes this a match of the whole name: PATH matches PATH=/bin but
// not PATHS=/bin. The size test keeps that index inside the entry.
bool NameIs(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=';
}

// Merges the preload settings into a copy of env_set, then copies environ without the names that
// are unset or set, and appends the set ones. A name in both env_set and env_unset therefore ends
// up set.
std::vector<std::string> ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& env_set,
                                          const SpawnOptions& options) {
    std::vector<std::pair<std::string, std::string>> set = env_set;
    // The result points into set and dies when the vector grows, so ASAN_OPTIONS is looked up only
    // after LD_PRELOAD has been stored.
    auto find_set = [&](std::string_view name) -> std::pair<std::string, std::string>* {
        for (auto& entry : set) {
            if (entry.first == name) {
                return &entry;
            }
        }
        return nullptr;
    };
    // Honours env_unset, so that a value the caller wants gone does not come back through the
    // merged variables below.
    auto inherited = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& unset : options.env_unset) {
            if (unset == name) {
                return std::nullopt;
            }
        }
        const char* value = std::getenv(std::string(name).c_str());
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    };
    if (options.preload_seam) {
        auto* preload = find_set("LD_PRELOAD");
        const std::string rest = preload != nullptr ? preload->second : inherited("LD_PRELOAD").value_or("");
        // Libraries already listed stay, behind the interposer: with /a.so given, the value is
        // SeamPath() followed by ":/a.so".
        const std::string value = SeamPath() + (rest.empty() ? "" : ":" + rest);
        if (preload != nullptr) {
            preload->second = value;
        } else {
            set.emplace_back("LD_PRELOAD", value);
        }
        // The seam precedes a sanitizer runtime, which would otherwise refuse to start.
        auto* asan = find_set("ASAN_OPTIONS");
        std::string asan_value = asan != nullptr ? asan->second : inherited("ASAN_OPTIONS").value_or("");
        // A caller that names the option keeps its own choice. Otherwise "detect_leaks=1" becomes
        // "detect_leaks=1:verify_asan_link_order=0".
        if (asan_value.find("verify_asan_link_order") == std::string::npos) {
            asan_value += (asan_value.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
        }
        if (asan != nullptr) {
            asan->second = asan_value;
        } else {
            set.emplace_back("ASAN_OPTIONS", asan_value);
        }
    }
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool drop = false;
        for (const auto& name : options.env_unset) {
            drop = drop || NameIs(text, name);
        }
        for (const auto& [name, value] : set) {
            drop = drop || NameIs(text, name);
        }
        if (!drop) {
            result.emplace_back(text);
        }
    }
    for (const auto& [name, value] : set) {
        result.push_back(name + "=" + value);
    }
    return result;
}

// The pointers refer to the strings' own buffers, so texts must outlive the result and stay
// unchanged while it is in use. The closing null marks the end for execve.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(pid_t parent, int report_fd, int stdin_fd, int stdout_fd, int stderr_fd,
                            bool close_standard, const cpu_set_t* cpus, const char* path, char* const* argv,
                            char* const* envp) {
    // Asking for the signal comes before the parent check: a parent that died earlier sends none,
    // but getppid then differs. The kernel ties this signal to the thread that forked, so a child
    // started from a short-lived thread dies with that thread.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(127);
    }
    if (cpus != nullptr && sched_setaffinity(0, sizeof *cpus, cpus) != 0) {
        const int error = errno;
        [[maybe_unused]] const ssize_t n = write(report_fd, &error, sizeof error);
        _exit(127);
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // Ignored signals and the blocked mask survive an exec, so both are reset to keep the test
    // process's settings out of the program. The calls for SIGKILL and SIGSTOP fail, and their
    // result is not looked at.
    for (int sig = 1; sig < NSIG; ++sig) {
        sigaction(sig, &default_action, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    // dup2 leaves close-on-exec off on the copy, so the standard descriptors survive the exec
    // while the O_CLOEXEC originals close. A negative stdout_fd or stderr_fd leaves the inherited
    // stream in place.
    if (dup2(stdin_fd, STDIN_FILENO) < 0 || (stdout_fd >= 0 && dup2(stdout_fd, STDOUT_FILENO) < 0) ||
        (stderr_fd >= 0 && dup2(stderr_fd, STDERR_FILENO) < 0)) {
        const int error = errno;
        [[maybe_unused]] const ssize_t n = write(report_fd, &error, sizeof error);
        _exit(127);
    }
    // Done after the redirections and so overrides them; the program starts with descriptors 0, 1
    // and 2 closed.
    if (close_standard) {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
    }
    // Returns only on failure. On success report_fd closes by itself, and Spawn reads end of file
    // instead of an errno.
    execve(path, argv, envp);
    const int error = errno;
    [[maybe_unused]] const ssize_t n = write(report_fd, &error, sizeof error);
    _exit(127);
}

std::optional<ExitStatus> Decode(int raw) {
    if (WIFEXITED(raw)) {
        return ExitStatus::Code(WEXITSTATUS(raw));
    }
    if (WIFSIGNALED(raw)) {
        return ExitStatus::Signal(WTERMSIG(raw));
    }
    return std::nullopt;
}

// Reaps the child if it has ended.
bool Poll(ChildProcess& child) {
    // Once a status is stored the pid is not waited on again, because the kernel may give the
    // number to another process after the reap.
    if (child.status || child.pid <= 0) {
        return child.status.has_value();
    }
    int raw = 0;
    const pid_t got = waitpid(child.pid, &raw, WNOHANG);
    if (got == child.pid) {
        child.status = Decode(raw);
        if (!child.status) {
            // Some status has to be stored here, since its presence is what keeps later calls from
            // waiting on or signalling this pid.
            child.status = ExitStatus::Signal(0);
        }
    }
    return child.status.has_value();
}

// Reads what is ready on the pipe without waiting; false when nothing was there.
bool Drain(ChildProcess& child) {
    bool got = false;
    char buffer[4096];
    // The limit bounds one call to 4096 reads of 4096 bytes, 16 MiB, so a child that writes
    // without pause cannot keep the caller from checking its deadline. An empty pipe ends the loop
    // through EAGAIN, which needs the nonblocking read end that Spawn sets up.
    for (int round = 0; round < 4096 && child.out >= 0 && !child.eof; ++round) {
        const ssize_t n = read(child.out, buffer, sizeof buffer);
        if (n > 0) {
            child.output.append(buffer, static_cast<std::size_t>(n));
            got = true;
        } else if (n == 0) {
            child.eof = true;
        } else if (errno != EINTR) {
            break;
        }
    }
    return got;
}

// Waits up to timeout_ms for the pipe to become readable (or hung up).
void WaitReadable(ChildProcess& child, int timeout_ms) {
    if (child.out < 0 || child.eof) {
        return;
    }
    pollfd entry{child.out, POLLIN, 0};
    // The result is not needed: after a timeout or an interrupted wait, ReadUntil drains nothing
    // and looks at its deadline again.
    poll(&entry, 1, timeout_ms);
}

std::optional<std::string> StatusField(pid_t pid, std::string_view name) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon test keeps longer names apart: Cpus_allowed does not match the line of
        // Cpus_allowed_list. The returned rest still has its leading blanks, which the strto
        // functions skip.
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
            return line.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
    return out << (status.signaled ? "signal " : "exit ") << status.value;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid(other.pid),
      error(std::move(other.error)),
      out(other.out),
      output(std::move(other.output)),
      eof(other.eof),
      status(other.status) {
    // With pid and out at -1 the source's destructor has nothing to kill or close, so one object
    // alone owns the child and its pipe.
    other.pid = -1;
    other.out = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far must go before its pid is overwritten, or nobody would kill and
        // reap it.
        Release();
        pid = other.pid;
        error = std::move(other.error);
        out = other.out;
        output = std::move(other.output);
        eof = other.eof;
        status = other.status;
        other.pid = -1;
        other.out = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() { Release(); }

// Kills only a child without a stored status, as the pid of a reaped one may be in use again. The
// wait after the kill also reaps, so no zombie is left behind. Output and status stay readable
// afterwards.
void ChildProcess::Release() {
    if (pid > 0 && !status) {
        kill(pid, SIGKILL);
        // SIGKILL cannot be caught; the bound only covers a child stuck in the kernel.
        WaitExit(*this, 10000);
    }
    if (out >= 0) {
        ::close(out);
        out = -1;
    }
    pid = -1;
}

std::vector<int> UsableCpus() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::vector<int> cpus;
    // The mask covers the CPUs the calling thread may run on, so limits set from outside are
    // respected. If the call fails the list stays empty.
    if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &mask)) {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

// A failed start comes back as text in error. The argument and environment arrays are built before
// the fork, because the child may not allocate between fork and exec.
ChildProcess Spawn(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env_set,
                   SpawnOptions options) {
    ChildProcess child;
    if (argv.empty()) {
        child.error = "no program given";
        return child;
    }
    const std::string path = FindInPath(argv[0]);
    std::vector<std::string> env = ChildEnvironment(env_set, options);
    std::vector<char*> argv_pointers = Pointers(argv);
    std::vector<char*> env_pointers = Pointers(env);

    // The child's stdin is /dev/null, so a program that reads it gets end of file instead of
    // waiting on the terminal.
    UniqueFd stdin_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
    UniqueFd pipe_read;
    // A path wins over a pipe when both are asked for.
    if (!options.stdout_path.empty()) {
        stdout_fd.reset(open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    } else if (options.stdout_pipe) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            pipe_read.reset(ends[0]);
            stdout_fd.reset(ends[1]);
            if (options.stdout_nonblocking) {
                // O_NONBLOCK belongs to the open file description, so it reaches the child through
                // dup2 and exec, and a write to a full pipe fails with EAGAIN there. The read end
                // is a separate description with its own flag.
                fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
            }
        }
    }
    if (!options.stderr_path.empty()) {
        stderr_fd.reset(open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    }
    int report[2];
    // pipe2 stands last so that it runs only when the earlier opens succeeded, and report is used
    // only after it has been filled.
    if (!stdin_fd.valid() || ((!options.stdout_path.empty() || options.stdout_pipe) && !stdout_fd.valid()) ||
        (!options.stderr_path.empty() && !stderr_fd.valid()) || pipe2(report, O_CLOEXEC) != 0) {
        child.error = std::string("cannot prepare the child's descriptors: ") + std::strerror(errno);
        return child;
    }
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);

    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (const int cpu : options.cpus) {
        if (cpu < 0 || cpu >= CPU_SETSIZE) {
            child.error = "no such CPU: " + std::to_string(cpu);
            return child;
        }
        CPU_SET(cpu, &cpus);
    }

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        ExecChild(parent, report_write.get(), stdin_fd.get(), stdout_fd.get(), stderr_fd.get(),
                  options.close_standard, options.cpus.empty() ? nullptr : &cpus, path.c_str(), argv_pointers.data(),
                  env_pointers.data());
    }
    if (pid < 0) {
        child.error = std::string("fork: ") + std::strerror(errno);
        return child;
    }
    // The parent's copy of the write end must be closed before the read, which would otherwise
    // never see end of file after a successful exec and would block.
    report_write.reset();
    int exec_error = 0;
    ssize_t n = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Blocks until the child has sent an errno or its write end is closed by the exec or by
        // its exit, which gives 0.
        n = read(report_read.get(), &exec_error, sizeof exec_error);
        if (n >= 0 || errno != EINTR) {
            break;
        }
    }
    child.pid = pid;
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
        // The child is about to call _exit(127), so this reaps it. Clearing pid and status then
        // makes the result a program that never started, not one that ended with code 127.
        WaitExit(child, 10000);
        child.pid = -1;
        child.status.reset();
        child.error = "cannot start " + path + ": " + std::strerror(exec_error);
        return child;
    }
    if (pipe_read.valid()) {
        fcntl(pipe_read.get(), F_SETFL, fcntl(pipe_read.get(), F_GETFL) | O_NONBLOCK);
        child.out = pipe_read.release();
    }
    return child;
}

// Polls because waitpid has no timeout. The status is looked at before the deadline, so a timeout
// of 0 still picks up a child that has ended. An empty result means that time ran out or that
// there is no child.
std::optional<ExitStatus> WaitExit(ChildProcess& child, int timeout_ms) {
    const auto deadline = After(timeout_ms);
    for (;;) {
        if (Poll(child)) {
            return child.status;
        }
        if (child.pid <= 0 || Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(2, MsLeft(deadline) + 1)));
    }
}

// More than a query: Poll may reap the child here and store its status.
bool IsRunning(ChildProcess& child) { return child.pid > 0 && !Poll(child); }

bool SendSignal(ChildProcess& child, int sig) {
    // A reaped child's pid may belong to another process, so a stored status refuses the signal.
    if (child.pid <= 0 || child.status) {
        return false;
    }
    return kill(child.pid, sig) == 0;
}

std::string ReadAvailable(ChildProcess& child, int timeout_ms) {
    // output gathers everything since the start, so the old length marks where the text new to
    // this call begins.
    const std::size_t before = child.output.size();
    WaitReadable(child, timeout_ms);
    Drain(child);
    return child.output.substr(before);
}

// done is given the whole output so far, so text that arrived during an earlier call satisfies it
// at once. Draining and testing come before the end and deadline checks, so the last bytes before
// end of file still count.
bool ReadUntil(ChildProcess& child, const std::function<bool(std::string_view)>& done, int timeout_ms) {
    const auto deadline = After(timeout_ms);
    for (;;) {
        Drain(child);
        if (done(child.output)) {
            return true;
        }
        if (child.out < 0 || child.eof || Clock::now() >= deadline) {
            return false;
        }
        WaitReadable(child, MsLeft(deadline));
    }
}

bool ReadUntil(ChildProcess& child, std::string_view text, int timeout_ms) {
    return ReadUntil(
        child, [text](std::string_view output) { return output.find(text) != std::string_view::npos; }, timeout_ms);
}

bool ReadToEnd(ChildProcess& child, int timeout_ms) {
    // A condition that is never met keeps ReadUntil going to end of file or the deadline. End of
    // file needs every write end closed, so a grandchild that holds stdout can delay it beyond the
    // child's exit.
    ReadUntil(child, [](std::string_view) { return false; }, timeout_ms);
    return child.eof;
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, which lets WaitFileContains wait for one
    // that does not exist yet.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

bool WaitFileContains(const std::string& path, std::string_view text, int timeout_ms) {
    const auto deadline = After(timeout_ms);
    for (;;) {
        if (ReadFile(path).find(text) != std::string::npos) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int OpenFdCount(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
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
    if (pid == getpid()) {
        --count;  // the listing's own descriptor
    }
    return count;
}

int OpenFdCountReaching(pid_t pid, int expected, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int count = OpenFdCount(pid);
    // A failed reading is -1 and counts as a mismatch like any other. The last reading is returned
    // even on timeout, so the caller can show the actual number.
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        count = OpenFdCount(pid);
    }
    return count;
}

int LowestOpenFdCount(pid_t pid, int over_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(over_ms);
    int lowest = OpenFdCount(pid);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int count = OpenFdCount(pid);
        // Failed readings are left out, so 7, -1, 5 gives 5, and a failed first reading gives way
        // to the first good one.
        if (count >= 0 && (lowest < 0 || count < lowest)) {
            lowest = count;
        }
    }
    return lowest;
}

std::int64_t ResidentKiB(pid_t pid) {
    const auto field = StatusField(pid, "VmRSS");
    // The value is followed by its unit, as in "1234 kB"; strtoll stops at the blank before it.
    return field ? std::strtoll(field->c_str(), nullptr, 10) : -1;
}

int ThreadCount(pid_t pid) {
    const auto field = StatusField(pid, "Threads");
    return field ? static_cast<int>(std::strtol(field->c_str(), nullptr, 10)) : -1;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X characters in
    // pattern; if it fails, path_ stays empty and the destructor removes nothing.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vaskora-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

namespace {
// Removes path and what lies beneath it, not following symbolic links; bounded in depth.
void RemoveTree(const std::string& path, int depth) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        return;
    }
    if (S_ISDIR(info.st_mode) && depth < 32) {
        if (DIR* dir = opendir(path.c_str())) {
            // Names are collected and the directory closed before the recursion, so one stream is
            // open at a time and no entry is removed during the listing.
            std::vector<std::string> names;
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    names.push_back(name);
                }
            }
            closedir(dir);
            for (const auto& name : names) {
                RemoveTree(path + "/" + name, depth + 1);
            }
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}
}  // namespace

TempDir::~TempDir() {
    if (!path_.empty()) {
        RemoveTree(path_, 0);
    }
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

std::optional<std::uint64_t> CapabilitySet(pid_t pid, std::string_view name) {
    const auto field = StatusField(pid, name);
    if (!field) {
        return std::nullopt;
    }
    // strtoull reports overflow through errno alone, so it is cleared first; end still at the
    // start means that no hex digit was found.
    errno = 0;
    char* end = nullptr;
    const unsigned long long bits = std::strtoull(field->c_str(), &end, 16);
    if (errno != 0 || end == field->c_str()) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(bits);
}

std::string ClockGuardProblem() {
    // Effective and permitted: this process; inheritable and ambient: what an exec passes on;
    // bounding: what a root exec may gain, so it matters when running as root.
    std::vector<std::string> sets = {"CapEff", "CapPrm", "CapInh", "CapAmb"};
    if (geteuid() == 0) {
        sets.emplace_back("CapBnd");
    }
    std::string problem;
    for (const auto& set : sets) {
        const auto bits = CapabilitySet(0, set);
        if (!bits) {
            // A set that cannot be read counts as a problem too. An empty result therefore means
            // that each listed set was read and lacks the capability.
            problem += set + " unreadable; ";
        } else if ((*bits >> CapSysTimeBit) & 1u) {
            problem += "CAP_SYS_TIME in " + set + "; ";
        }
    }
    if (!problem.empty()) {
        problem += "this run could set the machine's clock: run the tests through scripts/run-tests";
    }
    return problem;
}

}  // namespace support
