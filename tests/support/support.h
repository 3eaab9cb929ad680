#pragma once
// Helpers for tests that run the built programs as child processes and talk to them over
// TCP. Every wait is bounded by the timeout its caller passes (milliseconds).
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace support {

// ---- Built binaries ------------------------------------------------------------------------

std::string VaskoradPath();  // the server program (in library `support` only)
std::string OrvendPath();    // the client program (in library `support` only)
std::string SeamPath();      // the LD_PRELOAD interposer

// ---- Randomised tests ----------------------------------------------------------------------

// The seed of a randomised test: VASKORA_SEED when set, else a fresh one. Printed as
// "VASKORA_SEED=<n>" so that a failing run can be replayed with that setting.
std::uint64_t TestSeed();

// ---- Descriptors ---------------------------------------------------------------------------

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }                 // the descriptor, -1 when none
    bool valid() const { return fd_ >= 0; }         // holds a descriptor
    int release();                                  // gives up ownership, returns the descriptor
    void reset(int fd = -1);                        // closes the held descriptor, takes fd

private:
    int fd_ = -1;
};

// ---- Child processes -----------------------------------------------------------------------

// How a child ended: by exit with a code, or by a signal.
struct ExitStatus {
    bool signaled = false;  // true: value is the signal number; false: the exit code
    int value = 0;
    static ExitStatus Code(int code) { return {false, code}; }
    static ExitStatus Signal(int signal_number) { return {true, signal_number}; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);  // "exit 99" / "signal 9"

struct SpawnOptions {
    std::string stdout_path;             // stdout to this file (created or truncated)
    bool stdout_pipe = false;            // stdout to a pipe read by the Read* calls below
    bool stdout_nonblocking = false;     // that pipe's write end left O_NONBLOCK, as some parents do
    std::string stderr_path;             // stderr to this file; empty: inherited
    bool preload_seam = true;            // LD_PRELOAD the seam, ahead of any preload inherited
    std::vector<std::string> env_unset;  // names removed from the inherited environment
    bool close_standard = false;         // descriptors 0, 1 and 2 closed (the stdout and stderr settings are moot)
    std::vector<int> cpus;               // the CPUs it may run on from its start; empty: those of the test
};

// The CPUs this process may run on, in ascending order.
std::vector<int> UsableCpus();

// A started child. Move-only; destruction kills it with SIGKILL and reaps it if still running.
struct ChildProcess {
    pid_t pid = -1;                    // -1: the spawn failed, error says why
    std::string error;                 // why the spawn failed
    int out = -1;                      // read end of the stdout pipe (non-blocking), or -1
    std::string output;                // everything read from the pipe so far
    bool eof = false;                  // the pipe reached end of file
    std::optional<ExitStatus> status;  // set once reaped

    ChildProcess() = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();
    bool ok() const { return pid > 0; }  // the program was started

private:
    void Release();
};

// Starts argv[0] (a path, or a name searched in PATH) with the parent's environment minus
// options.env_unset, then env_set applied, stdin from /dev/null. The child gets SIGKILL when
// the spawning thread ends, and starts with default signal dispositions and an empty mask.
// With the seam preloaded, ASAN_OPTIONS gains verify_asan_link_order=0.
ChildProcess Spawn(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env_set = {},
                   SpawnOptions options = {});

// The exit status once the child has ended (reaping it), or nullopt after timeout_ms.
std::optional<ExitStatus> WaitExit(ChildProcess& child, int timeout_ms);
// True while the child has not ended (reaps it when it has).
bool IsRunning(ChildProcess& child);
// Sends sig to a child that has not been reaped; false otherwise or on failure.
bool SendSignal(ChildProcess& child, int sig);

// Waits up to timeout_ms for output on the pipe, then takes all that is ready; returns the
// new bytes (also appended to child.output).
std::string ReadAvailable(ChildProcess& child, int timeout_ms);
// Reads until done(child.output) holds (true), end of file or timeout_ms (false).
bool ReadUntil(ChildProcess& child, const std::function<bool(std::string_view)>& done, int timeout_ms);
// Reads until child.output contains text.
bool ReadUntil(ChildProcess& child, std::string_view text, int timeout_ms);
// Reads until end of file (true) or timeout_ms (false).
bool ReadToEnd(ChildProcess& child, int timeout_ms);

// ---- Files and /proc -----------------------------------------------------------------------

// The whole content of a file, empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Polls the file until its content contains text (true) or timeout_ms passes (false).
bool WaitFileContains(const std::string& path, std::string_view text, int timeout_ms);
// Open descriptors of a process (/proc/<pid>/fd), -1 when unknown.
int OpenFdCount(pid_t pid);
// OpenFdCount once it equals expected, else the last count after timeout_ms: a descriptor a
// name look-up holds for a moment (a resolver's socket) is not one left open.
int OpenFdCountReaching(pid_t pid, int expected, int timeout_ms);
// The lowest OpenFdCount seen over over_ms: what a process holds that is not a moment's.
int LowestOpenFdCount(pid_t pid, int over_ms);
// Resident memory of a process in KiB (VmRSS), -1 when unknown.
std::int64_t ResidentKiB(pid_t pid);
// Threads of a process, -1 when unknown.
int ThreadCount(pid_t pid);

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }  // empty when it could not be made
    std::string File(std::string_view name) const;     // path() + "/" + name

private:
    std::string path_;
};

// ---- The clock guard -----------------------------------------------------------------------

inline constexpr int CapSysTimeBit = 25;
// A capability set ("CapEff", "CapPrm", "CapInh", "CapBnd", "CapAmb") of a process (0: this
// one) from /proc, or nullopt when it cannot be read.
std::optional<std::uint64_t> CapabilitySet(pid_t pid, std::string_view name);
// Empty when neither this process nor what it starts can gain the right to set the clock;
// otherwise what is wrong and how to run the tests instead.
std::string ClockGuardProblem();

// ---- Network -------------------------------------------------------------------------------

// A TCP port on 127.0.0.1 that was free a moment ago (bound, read back, released); 0 on failure.
// Where IPv6 is available it was free on the dual-stack wildcard [::], so for every address
// of both families.
std::uint16_t FreeLoopbackPort();
// A connected TCP socket to address:port (dotted IPv4), bound first to source_address when
// given; invalid with errno set on failure or after timeout_ms (errno ETIMEDOUT).
UniqueFd ConnectIPv4(std::string_view address, std::uint16_t port, int timeout_ms,
                     std::string_view source_address = {});
// ConnectIPv4 for IPv6: address and source_address in IPv6 text (EINVAL for any other).
UniqueFd ConnectIPv6(std::string_view address, std::uint16_t port, int timeout_ms,
                     std::string_view source_address = {});
// ConnectIPv4 to 127.0.0.1.
UniqueFd ConnectLoopback(std::uint16_t port, int timeout_ms);

struct Received {
    std::string bytes;  // everything received
    bool eof = false;   // the peer ended the stream in order
    int error = 0;      // errno of a failed receive (ECONNRESET for a reset), else 0
    bool timed_out() const { return !eof && error == 0; }
};
// Receives until end of stream, a failed receive, or timeout_ms in all.
Received ReceiveAll(int fd, int timeout_ms);

// One step of what TestServer does with a connection.
struct ServerAction {
    enum class Kind { Send, Sleep, Close, Reset, Hold };
    Kind kind = Kind::Close;
    std::string bytes;     // Send: the bytes, in one send where the system allows
    std::uint32_t ms = 0;  // Sleep: milliseconds
    static ServerAction Send(std::string bytes) { return {Kind::Send, std::move(bytes), 0}; }
    static ServerAction Sleep(std::uint32_t ms) { return {Kind::Sleep, {}, ms}; }
    static ServerAction Close() { return {Kind::Close, {}, 0}; }  // orderly close
    static ServerAction Reset() { return {Kind::Reset, {}, 0}; }  // close with SO_LINGER 0: RST
    // Sends nothing and keeps the connection until the peer closes it or the server stops.
    static ServerAction Hold() { return {Kind::Hold, {}, 0}; }
};
using ServerScript = std::vector<ServerAction>;

// A scripted TCP server on its own thread, serving one connection after the other. Connection
// i (from 0) runs scripts[i], the last script repeating for later ones; a script that ends
// without Close or Reset closes. Before closing it takes what the peer has sent. The bind
// address is IPv4 or IPv6 text.
class TestServer {
public:
    explicit TestServer(std::vector<ServerScript> scripts, std::string bind_address = "127.0.0.1");
    ~TestServer();  // Stop()
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    bool ok() const { return port_ != 0; }       // listening
    std::uint16_t port() const { return port_; }  // the port it listens on
    int connections() const { return connections_.load(); }  // accepted so far
    // Waits until at least count connections were accepted.
    bool WaitConnections(int count, int timeout_ms) const;
    std::string received() const;  // bytes the peers sent, all connections in order
    void Stop();                   // ends the current connection and the thread

private:
    void Run();
    void Serve(int fd, const ServerScript& script);
    bool Pause(int timeout_ms);  // false: stop requested
    std::vector<ServerScript> scripts_;
    UniqueFd listener_;
    UniqueFd stop_;  // eventfd: written by Stop
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

// ---- Seam log ------------------------------------------------------------------------------

struct SeamSettime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool failed = false;
    int error = 0;  // errno of a failed one
    // With SEAM_TRUE_TIME=1: the machine's real clock at the moment of the setting, the
    // monotonic clock then, and at the start of the last connect before it (-1: none).
    bool has_true_time = false;
    std::int64_t true_seconds = 0;
    std::int64_t true_nanoseconds = 0;
    std::int64_t monotonic_ns = -1;
    std::int64_t connect_monotonic_ns = -1;
};
struct SeamAdjtime {
    std::string call;
    std::int64_t modes = 0;
    bool failed = false;
    int error = 0;
};
struct SeamFail {
    std::string call;
    int error = 0;
};
struct SeamDelay {
    std::string call;
    std::uint32_t ms = 0;
};
struct SeamRcvtimeo {
    std::int64_t asked_ms = 0;
    std::int64_t given_ms = 0;
};

// The events of a SEAM_LOG file, by kind, each in the order written.
struct SeamLog {
    std::vector<std::string> lines;  // every line
    std::vector<SeamSettime> settimes;
    std::vector<SeamAdjtime> adjtimes;
    std::vector<std::uint64_t> sleeps_ns;
    std::vector<SeamFail> fails;
    std::vector<SeamDelay> delays;
    std::vector<SeamRcvtimeo> rcvtimeos;
    std::vector<SeamRcvtimeo> sndtimeos;  // SO_SNDTIMEO, asked and given
    std::vector<std::string> unknown;  // lines of no known form
    int FailCount(std::string_view call) const;  // fail events of that call
};
SeamLog ParseSeamLog(std::string_view text);
SeamLog ReadSeamLog(const std::string& path);

// How far the instant set lies after seconds.nanoseconds, in ns (negative: before it).
std::int64_t NsAfter(const SeamSettime& set, std::int64_t seconds, std::int64_t nanoseconds);

// The client sets the record's instant plus half a hundredth plus half a round trip no
// longer than its connect took, plus the time from the record's arrival to the setting: at
// least 5 ms after the record, and no more than 5 ms + the time from the start of its last
// connect to the setting (both as the seam saw them, which SEAM_TRUE_TIME=1 records). ""
// when set is such a setting (and not a failed one) for a record naming
// seconds.nanoseconds; otherwise what is wrong with it.
inline constexpr std::int64_t HalfHundredthNs = 5000000;
std::string SettingProblem(const SeamSettime& set, std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace support
