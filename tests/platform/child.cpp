/*
 * Starts a program with fork and execve, its standard streams wired to pipes or a file, and lets a
 * test talk to it and learn how it ended. The constructor does the whole setup; a pipe, open or
 * fork that fails there leaves pid_ at -1. The reading methods share one step, a poll against a
 * fixed deadline and then a single read, and what one call takes is gone for the next. Running,
 * Wait and the destructor share status_: once it is set the process has been reaped, and its PID
 * is neither waited for nor signalled again.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Never negative, since poll takes a negative timeout as no limit at all.
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string NameOf(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// Drops each inherited entry named in either list, then appends the setenv pairs, so a name in
// both lists ends up set. With A=1 inherited and A set to 2, only A=2 remains.
std::vector<std::string> ChildEnvironment(const ChildOptions& options) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::string name = NameOf(text);
        bool replaced = false;
        for (const auto& [set_name, value] : options.setenv) {
            replaced = replaced || set_name == name;
        }
        for (const std::string& unset_name : options.unsetenv) {
            replaced = replaced || unset_name == name;
        }
        if (!replaced) {
            entries.push_back(text);
        }
    }
    for (const auto& [name, value] : options.setenv) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The pointers lead into texts, which must stay alive and unchanged while the list is used; execve
// needs the null at the end.
std::vector<char*> PointerList(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (std::string& text : texts) {
        list.push_back(text.data());
    }
    list.push_back(nullptr);
    return list;
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Reads what is there within the time left; false at the end of the stream or the deadline.
bool ReadSome(int fd, std::string& into, Clock::time_point deadline) {
    pollfd waiting{fd, POLLIN, 0};
    // A closed write end also wakes poll; read then returns 0, which is how the end of the stream
    // shows.
    const int ready = poll(&waiting, 1, MsLeft(deadline));
    if (ready <= 0) {
        return false;
    }
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
        return false;
    }
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

Child::Child(const ChildOptions& options) {
    // Built before the fork, because the child may not allocate memory between fork and exec.
    std::vector<std::string> arguments = options.argv;
    std::vector<std::string> environment = ChildEnvironment(options);
    std::vector<char*> argv = PointerList(arguments);
    std::vector<char*> envp = PointerList(environment);

    int in_pipe[2];
    int out_pipe[2] = {-1, -1};
    int err_pipe[2];
    // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes on 0, 1 and
    // 2 do not carry the flag.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return;
    }
    int out_fd = -1;
    if (options.stdout_file.empty()) {
        if (pipe2(out_pipe, O_CLOEXEC) == 0) {
            out_fd = out_pipe[1];
        }
    } else {
        out_fd = open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (out_fd >= 0) {
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            sigset_t none;
            sigemptyset(&none);
            // The signal mask survives fork and exec, so signals blocked in the test would
            // otherwise stay blocked in the probe.
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (const int signal_number : options.ignored_signals) {
                signal(signal_number, SIG_IGN);
            }
            dup2(in_pipe[0], 0);
            dup2(out_fd, 1);
            dup2(err_pipe[1], 2);
            execve(argv[0], argv.data(), envp.data());
            // Reached only when execve fails: started() is still true then, and Wait reports exit
            // code 127.
            _exit(127);
        }
    }
    // The test must give up its copies of the child's ends, or its reads would never see the end
    // of the stream.
    close(in_pipe[0]);
    close(err_pipe[1]);
    if (out_fd >= 0) {
        close(out_fd);
    }
    stdin_fd_ = in_pipe[1];
    stderr_fd_ = err_pipe[0];
    // Stays -1 when output goes to a file; poll skips a negative descriptor, so reads then wait
    // out their timeout and return nothing.
    stdout_fd_ = out_pipe[0];
    if (pid_ < 0) {
        CloseFd(stdin_fd_);
        CloseFd(stderr_fd_);
        CloseFd(stdout_fd_);
    }
}

Child::~Child() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    CloseFd(stdin_fd_);
    CloseFd(stdout_fd_);
    CloseFd(stderr_fd_);
}

bool Child::AwaitReady(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string seen;
    // Whatever arrives along with the 'R' is consumed here and missing from a later ReadAllErrors.
    while (seen.find('R') == std::string::npos) {
        if (!ReadSome(stderr_fd_, seen, deadline)) {
            return false;
        }
    }
    return true;
}

void Child::Release() {
    const char go = 'G';
    if (write(stdin_fd_, &go, 1) != 1) {
        CloseFd(stdin_fd_);  // the probe then sees the end of its input and goes on as well
    }
}

std::string Child::ReadOutput(std::size_t want, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string output;
    // May return more than want, as each read takes up to 4096 bytes: with want 5000, two full
    // reads give 8192.
    while (output.size() < want && ReadSome(stdout_fd_, output, deadline)) {
    }
    return output;
}

std::string Child::ReadAllOutput(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string output;
    while (ReadSome(stdout_fd_, output, deadline)) {
    }
    return output;
}

void Child::CloseOutput() {
    CloseFd(stdout_fd_);
}

std::string Child::ReadAllErrors(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string errors;
    while (ReadSome(stderr_fd_, errors, deadline)) {
    }
    return errors;
}

bool Child::Running() {
    if (status_ || pid_ <= 0) {
        return false;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The system hands out the status only once, so it is kept for Wait.
        status_ = status;
        return false;
    }
    return true;
}

std::optional<ChildEnd> Child::Wait(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Checks every 2 ms, and at least once, so a child that has already ended is reported even
    // with a timeout of 0.
    while (Running() && Clock::now() < deadline) {
        const timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
    }
    if (!status_) {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            // Recorded although this call returns nothing; a second Wait would report signal 9.
            status_ = status;
        }
        return std::nullopt;
    }
    if (WIFEXITED(*status_)) {
        return ChildEnd{true, WEXITSTATUS(*status_)};
    }
    return ChildEnd{false, WTERMSIG(*status_)};
}

std::string FileContent(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vaskora-platform-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real name; on failure path_
    // stays empty and the destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ignored;
        // The error_code overload reports a failed removal without throwing out of the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string ToString(const std::optional<ChildEnd>& end) {
    if (!end) {
        return "no end in time";
    }
    if (end->exited) {
        return "exit code " + std::to_string(end->code);
    }
    return std::string("signal ") + std::to_string(end->code) + " (" + strsignal(end->code) + ")";
}
