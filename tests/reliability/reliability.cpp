/*
 * Drives the server and client programs as child processes and judges what they leave behind.
 * Server starts its child on a free port and waits until a probe request has been answered and
 * logged; Client starts the other program with a preloaded seam; both capture output in files.
 * Request makes one connection and PlausibleRecord checks the bytes of such an answer.
 * ReadServerLog splits the server's output into lines, has each request line classified and counts
 * the kinds, while Describe and Printable turn results into readable failure text.
 */
#include "tests/reliability/reliability.h"

#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace reliability {

namespace {

constexpr std::string_view Rule =
    "--------------------------------------------------------------------------------";
// Classify uses this to recognise request lines, and Launch looks for it to learn that the probe's
// line has reached the file.
constexpr std::string_view RequestHead = "TCP: request from ";
constexpr int StartAttempts = 3;
// Bounds the whole wait in Launch, counted from one start time; a probe begun just before the end
// can still run for its own ProbeTimeoutMs.
constexpr int ReadyTimeoutMs = 20000;
constexpr int ProbeTimeoutMs = 10000;
constexpr std::size_t DateChars = 24;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "Www Mmm dD hH:MM:SS YYYY" as the server writes the time it sent.
bool IsDateText(std::string_view text) {
    // Must come first, since the checks below index up to 23.
    if (text.size() != DateChars) {
        return false;
    }
    // Day and hour may be padded with a blank. Only the layout is tested: weekday and month
    // letters are not looked at, and 99:99:99 would pass.
    const auto digit_or_blank = [](char c) { return c == ' ' || IsDigit(c); };
    return text[3] == ' ' && text[7] == ' ' && digit_or_blank(text[8]) && IsDigit(text[9]) && text[10] == ' ' &&
           digit_or_blank(text[11]) && IsDigit(text[12]) && text[13] == ':' && IsDigit(text[14]) &&
           IsDigit(text[15]) && text[16] == ':' && IsDigit(text[17]) && IsDigit(text[18]) && text[19] == ' ' &&
           IsDigit(text[20]) && IsDigit(text[21]) && IsDigit(text[22]) && IsDigit(text[23]);
}

// " (ddd.ddd.ddd.ddd)" at the start of text; its length, or 0.
std::size_t AddressPart(std::string_view text) {
    constexpr std::string_view Form = " (ddd.ddd.ddd.ddd)";
    if (text.size() < Form.size()) {
        return 0;
    }
    for (std::size_t i = 0; i < Form.size(); ++i) {
        if (Form[i] == 'd' ? !IsDigit(text[i]) : text[i] != Form[i]) {
            return 0;
        }
    }
    return Form.size();
}

enum class LineKind { Answered, SendFailed, ClockFailed, ShutdownFailed, Odd };

// Only exact forms get a kind of their own; whatever deviates by a single character becomes Odd,
// so that unexpected output is reported instead of being counted as a success.
LineKind Classify(std::string_view line) {
    if (line == "Socket shutdown failed - rc: -1") {
        return LineKind::ShutdownFailed;
    }
    // SplitLines cuts at CR LF pairs only, so a lone CR or LF can still be inside a line and makes
    // it Odd.
    if (!line.starts_with(RequestHead) || line.find_first_of("\r\n") != std::string_view::npos) {
        return LineKind::Odd;
    }
    line.remove_prefix(RequestHead.size());
    // The host name may hold anything but a line end; the address part follows it.
    for (std::size_t at = line.find(" ("); at != std::string_view::npos; at = line.find(" (", at + 1)) {
        // A host name such as "a (b" contains " (" itself, so a candidate that is no address just
        // moves the search to the next one.
        const std::size_t length = AddressPart(line.substr(at));
        if (length == 0) {
            continue;
        }
        const std::string_view rest = line.substr(at + length);
        if (rest == " DosGetDateTime failed") {
            return LineKind::ClockFailed;
        }
        if (rest == " - socket send rc: -1") {
            return LineKind::SendFailed;
        }
        // The exact size, 3 + 24 + 6 = 33, leaves no room for extra text between the date and the
        // ending.
        constexpr std::string_view Ok = " - OK.";
        if (rest.starts_with(" - ") && rest.ends_with(Ok) && rest.size() == 3 + DateChars + Ok.size() &&
            IsDateText(rest.substr(3, DateChars))) {
            return LineKind::Answered;
        }
    }
    return LineKind::Odd;
}

}  // namespace

long EnvNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Text with trailing characters such as "10x", and zero or negative numbers, give the
    // fallback.
    return (*end == '\0' && value > 0) ? value : fallback;
}

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Server::Server(Env env) : env_(std::move(env)) {
    out_path_ = dir_.File("vaskorad.out");
    err_path_ = dir_.File("vaskorad.err");
}

// Starts the child on port_ and returns an empty string once it is ready, otherwise the reason. On
// some failures the child is still running, which Start relies on to tell them apart.
std::string Server::Launch() {
    // A copy, so that repeated launches do not pile up port entries in env_.
    Env env = env_;
    env.emplace_back("Vaskora2", std::to_string(port_));
    support::SpawnOptions options;
    options.stdout_path = out_path_;
    options.stderr_path = err_path_;
    child_ = support::Spawn({support::VaskoradPath()}, env, options);
    if (!child_.ok()) {
        return "vaskorad did not start: " + child_.error;
    }
    // The log goes out in blocks, so readiness shows only as an answered connection.
    const auto start = Clock::now();
    while (MsSince(start) < ReadyTimeoutMs) {
        // A child that has ended will never answer, so its status and output are reported at once
        // instead of after the timeout.
        if (!support::IsRunning(child_)) {
            std::ostringstream why;
            why << "vaskorad ended at start: " << *child_.status << ", output: " << Printable(Log());
            return why.str();
        }
        const Reply probe = Request(port_, ProbeTimeoutMs);
        if (probe.connected) {
            if (!probe.whole()) {
                return "the first request got " + Printable(probe.received.bytes);
            }
            // Its line written (the file starts empty) means its name is looked up: the server
            // is idle from here on.
            while (Log().find(RequestHead) == std::string::npos && MsSince(start) < ReadyTimeoutMs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Looked up again because the loop above also ends on timeout.
            return Log().find(RequestHead) != std::string::npos ? std::string()
                                                                : "the first request's line was not written";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "vaskorad did not answer within " + std::to_string(ReadyTimeoutMs) + " ms";
}

std::string Server::Start() {
    std::string why;
    for (int attempt = 0; attempt < StartAttempts; ++attempt) {
        port_ = support::FreeLoopbackPort();
        if (port_ == 0) {
            return "no free port";
        }
        // Success, a server that runs without becoming ready, or an exit code other than 99 ends
        // the attempts; a new port would not help there.
        why = Launch();
        // A port taken between the look-up and the bind ends the server with 99: try another.
        if (why.empty() || support::IsRunning(child_) || child_.status != support::ExitStatus::Code(99)) {
            return why;
        }
    }
    return why;
}

// Uses the port of the last Start, so clients can find the server again. The previous child should
// have ended first, because Launch replaces child_ and needs that port free.
std::string Server::Restart() { return Launch(); }

// An empty result means the child outlived timeout_ms after sig. It is then killed, and the status
// of that kill is dropped so that it cannot pass for an answer to sig.
std::optional<support::ExitStatus> Server::Stop(int sig, int timeout_ms) {
    if (!support::IsRunning(child_)) {
        return child_.status;
    }
    support::SendSignal(child_, sig);
    auto status = support::WaitExit(child_, timeout_ms);
    if (!status) {
        support::SendSignal(child_, SIGKILL);
        support::WaitExit(child_, timeout_ms);
    }
    return status;
}

Client::Client(std::vector<std::string> arguments, Env env) : arguments_(std::move(arguments)), env_(std::move(env)) {
    out_path_ = dir_.File("orvend.out");
    err_path_ = dir_.File("orvend.err");
    seam_path_ = dir_.File("seam.log");
}

std::string Client::Start() {
    const std::string problem = support::ClockGuardProblem();
    if (!problem.empty()) {
        return "refusing to start orvend: " + problem;
    }
    std::vector<std::string> argv = {support::OrvendPath()};
    argv.insert(argv.end(), arguments_.begin(), arguments_.end());
    Env env = env_;
    env.emplace_back("SEAM_LOG", seam_path_);
    env.emplace_back("SEAM_TRUE_TIME", "1");  // the stamps SettingProblem checks against
    support::SpawnOptions options;
    options.stdout_path = out_path_;
    options.stderr_path = err_path_;
    options.preload_seam = true;
    options.env_unset = unset_;
    child_ = support::Spawn(argv, env, options);
    return child_.ok() ? std::string() : "orvend did not start: " + child_.error;
}

// Empty either when the child was never started or when it had to be killed after the timeout.
std::optional<support::ExitStatus> Client::Wait(int timeout_ms) {
    if (!child_.ok()) {
        return std::nullopt;
    }
    auto status = support::WaitExit(child_, timeout_ms);
    if (!status) {
        support::SendSignal(child_, SIGKILL);
        support::WaitExit(child_, timeout_ms);
    }
    return status;
}

std::optional<support::ExitStatus> Client::Stop(int sig, int timeout_ms) {
    if (support::IsRunning(child_)) {
        support::SendSignal(child_, sig);
    }
    // Also taken when the child has already ended, so its status is returned without a signal
    // being sent.
    return Wait(timeout_ms);
}

Reply Request(std::uint16_t port, int timeout_ms, bool reset_at_end) {
    const auto start = Clock::now();
    Reply reply;
    support::UniqueFd fd = support::ConnectLoopback(port, timeout_ms);
    if (!fd.valid()) {
        // Read straight after the failed connect, before another call can overwrite errno.
        reply.connect_error = errno;
        return reply;
    }
    reply.connected = true;
    // Connecting and receiving share one time limit: with 10000 ms and 400 spent connecting, 9600
    // remain. The floor of 1 keeps zero and negative values out.
    const long long left = timeout_ms - MsSince(start);
    reply.received = support::ReceiveAll(fd.get(), static_cast<int>(left > 1 ? left : 1));
    if (reset_at_end) {
        // Lingering for zero seconds makes close send a reset instead of an orderly end; it takes
        // effect when fd is destroyed on return.
        const linger abort{1, 0};
        setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    return reply;
}

bool PlausibleRecord(std::string_view bytes) {
    if (bytes.size() != RecordBytes) {
        return false;
    }
    // Goes through unsigned char because a plain char may be signed, and bytes from 128 up would
    // turn negative.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
    tm fields{};
    // The year is stored low byte first: 0xD0 0x07 is 208 + 7 * 256 = 2000, which tm holds as 100.
    fields.tm_year = static_cast<int>(byte(6) | (byte(7) << 8)) - 1900;
    fields.tm_mon = static_cast<int>(byte(5)) - 1;
    fields.tm_mday = static_cast<int>(byte(4));
    fields.tm_hour = 12;
    if (byte(0) > 23 || byte(1) > 59 || byte(2) > 59 || byte(3) > 99 || byte(5) < 1 || byte(5) > 12 || byte(4) < 1) {
        return false;
    }
    // timegm carries impossible days over, so 31 April becomes 1 May and the comparison below
    // fails. A one-byte day is at most 255 and cannot wrap round to the same date a year later.
    const time_t noon = timegm(&fields);
    tm back{};
    return gmtime_r(&noon, &back) != nullptr && back.tm_mday == fields.tm_mday && back.tm_mon == fields.tm_mon;
}

// "a\r\nb" gives the line "a" and the tail "b"; empty lines are kept. A null tail drops the
// remainder.
std::vector<std::string> SplitLines(std::string_view text, std::string* tail) {
    std::vector<std::string> lines;
    for (std::size_t end = text.find("\r\n"); end != std::string_view::npos; end = text.find("\r\n")) {
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 2);
    }
    if (tail != nullptr) {
        *tail = std::string(text);
    }
    return lines;
}

ServerLog ReadServerLog(std::string_view text, std::uint16_t port) {
    ServerLog log;
    std::vector<std::string> lines = SplitLines(text, &log.tail);
    // Also true for empty text, where header_ok is false because there are fewer than two lines.
    log.ends_with_line_end = log.tail.empty();
    const std::string start_line = std::string(Rule) + "Startup TCP using Port " + std::to_string(port) +
                                   " complete  -  waiting for clients.";
    log.header_ok = lines.size() >= 2 && lines[0].starts_with(std::string(Rule) + "Vaskora for OS/2  Version ") &&
                    lines[1] == start_line;
    // Without a valid header, reading starts at the first line, so the faulty header lines show up
    // among the odd ones.
    for (std::size_t i = log.header_ok ? 2 : 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        // The rule after the start line runs on into the first request line.
        if (i == 2 && line.starts_with(Rule)) {
            line.remove_prefix(Rule.size());
        }
        switch (Classify(line)) {
            case LineKind::Answered: ++log.answered; break;
            case LineKind::SendFailed: ++log.send_failed; break;
            case LineKind::ClockFailed: ++log.clock_failed; break;
            case LineKind::ShutdownFailed: ++log.shutdown_failed; break;
            case LineKind::Odd: log.odd.emplace_back(line); break;
        }
    }
    return log;
}

std::string Describe(const ServerLog& log) {
    std::ostringstream text;
    text << "header " << (log.header_ok ? "ok" : "WRONG") << ", answered " << log.answered << ", send failed "
         << log.send_failed << ", clock failed " << log.clock_failed << ", shutdown failed " << log.shutdown_failed
         << ", odd lines " << log.odd.size();
    // Quotes at most five lines to keep the message short; the count above covers them all.
    for (std::size_t i = 0; i < log.odd.size() && i < 5; ++i) {
        text << "\n  odd: '" << Printable(log.odd[i]) << "'";
    }
    if (!log.ends_with_line_end) {
        text << "\n  after the last line end: '" << Printable(log.tail) << "'";
    }
    return text.str();
}

std::string Printable(std::string_view bytes, std::size_t limit) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The backslash is escaped too, so a literal "\x41" in the data cannot be mistaken for an
        // escaped byte.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    // The limit counts input bytes, not output characters: an escaped byte takes four.
    if (bytes.size() > limit) {
        text += "...(" + std::to_string(bytes.size()) + " bytes)";
    }
    return text;
}

}  // namespace reliability
