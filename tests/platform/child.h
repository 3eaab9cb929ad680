#pragma once
// A probe process started by a test: its own environment, standard output to a pipe or a
// file, and a small hand-shake over its standard input and standard error. Every wait is
// bounded; a child still running at the end is killed by its PID.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ChildOptions {
    std::vector<std::string> argv;                             // argv[0] is the program path
    std::vector<std::pair<std::string, std::string>> setenv;  // set or replaced
    std::vector<std::string> unsetenv;
    std::string stdout_file;           // empty: standard output is a pipe to the test
    std::vector<int> ignored_signals;  // ignored by the "parent", so inherited as ignored
};

// How a child ended.
struct ChildEnd {
    bool exited;  // false: stopped by a signal
    int code;     // exit code, or the signal number
};

class Child {
public:
    explicit Child(const ChildOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits up to timeout_ms for the probe's "ready" mark on its standard error.
    bool AwaitReady(int timeout_ms);
    // Lets a probe that waits in its hand-shake go on.
    void Release();
    // Reads standard output (pipe) until want bytes arrived or timeout_ms passed.
    std::string ReadOutput(std::size_t want, int timeout_ms);
    // Reads standard output (pipe) until its end or timeout_ms passed.
    std::string ReadAllOutput(int timeout_ms);
    // Closes the test's end of the standard output pipe: the probe's reader is gone.
    void CloseOutput();
    // Reads standard error until its end or timeout_ms passed (for messages on failure).
    std::string ReadAllErrors(int timeout_ms);
    // True while the process has not ended.
    bool Running();
    // Waits up to timeout_ms for the end; kills the child by its PID and returns nothing when
    // it does not end in time.
    std::optional<ChildEnd> Wait(int timeout_ms);

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::optional<int> status_;
};

// The whole content of a file; empty when it cannot be read.
std::string FileContent(const std::string& path);

// A fresh private directory, removed with its files at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ToString(const std::optional<ChildEnd>& end);
