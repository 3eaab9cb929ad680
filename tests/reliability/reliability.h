#pragma once
// What the reliability tests share: the server as a child process with its log in a regular
// file, one request as a client makes it, the server's log read line by line, and the bounds that keep every loop short.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/support.h"

namespace reliability {

using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t RecordBytes = 11;

using support::TestSeed;

// A whole number from the environment (name), or fallback when unset or unusable.
long EnvNumber(const char* name, long fallback);

// Milliseconds since start.
long long MsSince(Clock::time_point start);

// vaskorad on a free loopback port, its standard output in a regular file and its standard
// error in another (which must stay empty), with the seam preloaded.
class Server {
public:
    explicit Server(Env env = {});
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts the server, makes one request through it and waits for its line, so that it is
    // known to serve and is idle. Retries on another port when the chosen one was taken
    // meanwhile. Empty, or what failed.
    std::string Start();
    // Starts it again on the same port (after Stop), also while old connections linger.
    std::string Restart();

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return child_.pid; }
    bool Running() { return support::IsRunning(child_); }
    bool Signal(int sig) { return support::SendSignal(child_, sig); }
    // Sends sig and waits for the end; nullopt when it did not end in time (then killed).
    std::optional<support::ExitStatus> Stop(int sig, int timeout_ms = 10000);

    std::string Log() const { return support::ReadFile(out_path_); }
    std::string Errors() const { return support::ReadFile(err_path_); }
    const std::string& log_path() const { return out_path_; }

private:
    std::string Launch();
    Env env_;
    support::TempDir dir_;
    std::string out_path_;
    std::string err_path_;
    std::uint16_t port_ = 0;
    support::ChildProcess child_;
};

// One request as a client makes it: connect, take everything up to the end of the stream.
struct Reply {
    bool connected = false;
    int connect_error = 0;
    support::Received received;
    // Exactly one record, then an orderly end of the stream.
    bool whole() const { return connected && received.eof && received.bytes.size() == RecordBytes; }
};
// With reset_at_end the connection ends with a reset once all is in, which leaves no
// TIME-WAIT entry behind: many thousands of those would crowd the tests that run beside.
Reply Request(std::uint16_t port, int timeout_ms, bool reset_at_end = false);

// orvend with the seam preloaded, so that its clock setting only shows in the seam log;
// standard output to a regular file, standard error to another. It is never started
// where the right to set the clock could be regained: Start refuses then.
class Client {
public:
    Client(std::vector<std::string> arguments, Env env = {});
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Leaves name out of the environment the client inherits.
    void Unset(std::string name) { unset_.push_back(std::move(name)); }
    // Empty, or why the client was not started.
    std::string Start();
    // Its end; nullopt when it did not end within timeout_ms (then it is killed).
    std::optional<support::ExitStatus> Wait(int timeout_ms);
    // Sends sig, then Wait.
    std::optional<support::ExitStatus> Stop(int sig, int timeout_ms = 10000);
    bool Running() { return support::IsRunning(child_); }

    pid_t pid() const { return child_.pid; }
    std::string Output() const { return support::ReadFile(out_path_); }
    std::string Errors() const { return support::ReadFile(err_path_); }
    support::SeamLog Seam() const { return support::ReadSeamLog(seam_path_); }

private:
    std::vector<std::string> arguments_;
    Env env_;
    std::vector<std::string> unset_;
    support::TempDir dir_;
    std::string out_path_;
    std::string err_path_;
    std::string seam_path_;
    support::ChildProcess child_;
};

// The 11 bytes name a date and time that exists (weekday not looked at).
bool PlausibleRecord(std::string_view bytes);

// The server's log split into lines at CR LF.
struct ServerLog {
    bool header_ok = false;        // rule, banner line, rule, start line with this port
    bool ends_with_line_end = false;  // nothing after the last CR LF
    std::string tail;              // what follows the last CR LF
    int answered = 0;              // request lines ending in " - OK."
    int send_failed = 0;           // request lines ending in " - socket send rc: -1"
    int clock_failed = 0;          // request lines ending in " DosGetDateTime failed"
    int shutdown_failed = 0;       // "Socket shutdown failed - rc: -1"
    std::vector<std::string> odd;  // lines of no form the server writes
    // Whole lines of the known forms only, the last one ended.
    bool clean() const { return header_ok && ends_with_line_end && odd.empty(); }
};
ServerLog ReadServerLog(std::string_view text, std::uint16_t port);
// A short account of a log for failure messages.
std::string Describe(const ServerLog& log);

// Lines of text split at CR LF; the part after the last CR LF goes to *tail.
std::vector<std::string> SplitLines(std::string_view text, std::string* tail);

// Bytes made printable for failure messages, at most limit of them.
std::string Printable(std::string_view bytes, std::size_t limit = 200);

}  // namespace reliability
