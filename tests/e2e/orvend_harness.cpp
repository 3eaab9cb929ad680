/*
 * Starts the real orvend as a child process with the seam preloaded and turns its output, exit and
 * seam log into values a test can compare. Both public starts go through Start, which asks
 * StartRefusal first and then builds the environment and spawn options. RunOrvend drains the
 * output, waits for the exit and reads the log, while StartOrvend hands the running child to its
 * caller. Trace and PausesBetweenSettings reduce a seam log; the remaining functions build the
 * texts, records and times that tests expect.
 */
#include "tests/e2e/orvend_harness.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace orvend_e2e {

namespace {

// Settings of the calling environment that would change what orvend does; the name lookup
// ignores the case of letters, so the usual spellings go too.
const std::vector<std::string> AlwaysUnset = {
    "Vaskora2", "VASKORA2", "vaskora2", "LANG",   "lang",      "Lang",          "SEAM_LOG",
    "SEAM_SETTIME_ERRNO", "SEAM_NOW", "SEAM_SKIP_SLEEP", "SEAM_FAIL", "SEAM_DELAY", "SEAM_RCVTIMEO_MS", "SEAM_SNDTIMEO_MS", "SEAM_TRUE_TIME",
    "TZ"};

// Drops each default whose name over also uses, then appends all of over: TZ=UTC0 overridden by
// TZ=CET-1 leaves TZ=CET-1 alone. Names compare by exact case, and a name given twice in over
// stays twice.
Env Merged(const Env& defaults, const Env& over) {
    Env result;
    for (const auto& entry : defaults) {
        bool replaced = false;
        for (const auto& other : over) {
            replaced = replaced || other.first == entry.first;
        }
        if (!replaced) {
            result.push_back(entry);
        }
    }
    result.insert(result.end(), over.begin(), over.end());
    return result;
}

support::SpawnOptions Options(const RunOptions& options, const std::string& stdout_path) {
    support::SpawnOptions spawn;
    spawn.preload_seam = true;  // never without: the seam is what keeps the clock untouched
    spawn.env_unset = AlwaysUnset;
    spawn.env_unset.insert(spawn.env_unset.end(), options.unset.begin(), options.unset.end());
    spawn.close_standard = options.close_standard;
    if (stdout_path.empty()) {
        spawn.stdout_pipe = true;
    } else {
        spawn.stdout_path = stdout_path;
    }
    return spawn;
}

support::ChildProcess Start(const std::vector<std::string>& args, const std::string& log_path,
                            const RunOptions& options, const std::string& stdout_path) {
    // A refusal comes back as a child that carries only an error, so callers must test ok() before
    // they use it.
    if (const std::string refusal = StartRefusal(); !refusal.empty()) {
        support::ChildProcess refused;
        refused.error = "orvend not started: " + refusal;
        return refused;
    }
    std::vector<std::string> argv = {support::OrvendPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const Env defaults = {{"SEAM_LOG", log_path}, {"SEAM_SKIP_SLEEP", "1"}, {"SEAM_TRUE_TIME", "1"}, {"TZ", "UTC0"}};
    return support::Spawn(argv, Merged(defaults, options.env), Options(options, stdout_path));
}

}  // namespace

std::string StartRefusal() {
    // The dynamic loader only warns about a preload library it cannot open and runs the program
    // without it, so the file is checked here first.
    if (access(support::SeamPath().c_str(), R_OK) != 0) {
        return "the seam " + support::SeamPath() + " is missing, so clock settings would reach the system";
    }
    return support::ClockGuardProblem();
}

support::ChildProcess StartOrvend(const std::vector<std::string>& args, const std::string& log_path,
                                  const RunOptions& options) {
    return Start(args, log_path, options, "");
}

Outcome RunOrvend(const std::vector<std::string>& args, const RunOptions& options) {
    Outcome run;
    support::TempDir dir;
    if (dir.path().empty()) {
        ADD_FAILURE() << "no temporary directory";
        return run;
    }
    const std::string log_path = dir.File("seam.log");
    const std::string out_path = options.stdout_to_file ? dir.File("stdout") : "";
    support::ChildProcess child = Start(args, log_path, options, out_path);
    if (!child.ok()) {
        ADD_FAILURE() << child.error;
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    // The pipe is drained before the wait for the exit: a child that fills it blocks in its write
    // and would never end. A regular file has no such limit and is read afterwards.
    if (!options.stdout_to_file) {
        support::ReadToEnd(child, options.timeout_ms);
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Reading and waiting share one budget: of 20000 ms, 19500 spent reading leave 500 for the
    // exit. An overrun still gives 1, never zero or a negative wait.
    const int left = std::max(1, options.timeout_ms - static_cast<int>(spent.count()));
    run.status = support::WaitExit(child, left);
    run.out = options.stdout_to_file ? support::ReadFile(out_path) : child.output;
    run.log = support::ReadSeamLog(log_path);
    run.trace = Trace(run.log);
    return run;
}

std::vector<std::string> Trace(const support::SeamLog& log) {
    std::vector<std::string> trace;
    for (const std::string& line : log.lines) {
        // In a line without a space find gives npos, so kind is the whole line and rest stays
        // empty.
        const std::string kind = line.substr(0, line.find(' '));
        const std::string rest = line.size() > kind.size() ? line.substr(kind.size() + 1) : "";
        if (kind == "settime") {
            trace.push_back("settime");
        } else if (kind == "settime-failed") {
            // The errno is the last word. If rest is a single word, rfind gives npos, npos + 1
            // wraps to 0 and all of rest is taken.
            trace.push_back("settime-failed " + rest.substr(rest.rfind(' ') + 1));
        } else if (kind == "sleep") {
            const std::uint64_t ns = std::stoull(rest);
            // 250000000 becomes "sleep 250"; 1500000 leaves a remainder of 500000 and becomes
            // "sleep 1500000ns", so no fraction is lost unseen.
            trace.push_back(ns % 1000000 == 0 ? "sleep " + std::to_string(ns / 1000000)
                                              : "sleep " + std::to_string(ns) + "ns");
        } else if (kind == "fail") {
            trace.push_back("fail " + rest.substr(0, rest.find(' ')));
        }
    }
    return trace;
}

std::vector<std::vector<std::uint64_t>> PausesBetweenSettings(const support::SeamLog& log) {
    std::vector<std::vector<std::uint64_t>> pauses;
    bool after_setting = false;
    for (const std::string& line : log.lines) {
        const std::string kind = line.substr(0, line.find(' '));
        if (kind == "settime" || kind == "settime-failed") {
            after_setting = true;
            // Each setting opens a new list for the sleeps after it; sleeps before the first
            // setting are skipped. Two settings in a row leave an empty list between them, which
            // stays.
            pauses.emplace_back();
        } else if (kind == "sleep" && after_setting) {
            pauses.back().push_back(std::stoull(line.substr(kind.size() + 1)) / 1000000);
        }
    }
    if (!pauses.empty() && pauses.back().empty()) {
        pauses.pop_back();  // the last setting had no pause after it
    }
    return pauses;
}

std::int64_t FirstSynResendAtOrAfterMs(std::int64_t at_ms) {
    const std::string linear_text = support::ReadFile("/proc/sys/net/ipv4/tcp_syn_linear_timeouts");
    const std::int64_t linear = linear_text.empty() ? 0 : std::atoll(linear_text.c_str());
    std::int64_t resend_ms = 0;
    std::int64_t timeout_ms = 1000;
    // For 3500 ms without linear timeouts the resends fall at 1000, 3000 and 7000, so the result
    // is 7000; with 4 linear ones they fall at 1000, 2000, 3000 and 4000, giving 4000. Zero or
    // less returns 0.
    for (std::int64_t resends = 1; resend_ms < at_ms; ++resends) {
        resend_ms += timeout_ms;
        if (resends > linear) {
            timeout_ms *= 2;
        }
    }
    return resend_ms;
}

std::string Rule() { return std::string(80, '-'); }

std::string Banner(std::int64_t port, const std::string& host, std::int64_t minutes) {
    // Only the middle text ends in CR LF; neither rule has a line end of its own.
    return Rule() + "Startup orvend - Port " + std::to_string(port) + " - Server " + host + " - New request every " +
           std::to_string(minutes) + " minutes\r\n" + Rule();
}

std::string WireRecord(const Fields& f) {
    const auto byte = [](int value) { return static_cast<char>(static_cast<unsigned>(value) & 0xFF); };
    // The list of chars fixes the length at 11, so zero bytes stay in the string. Year 1996
    // (0x07CC) goes out as CC 07, timezone -60 as C4 FF.
    return {byte(f.hours),    byte(f.minutes),       byte(f.seconds),  byte(f.hundredths),
            byte(f.day),      byte(f.month),         byte(f.year),     byte(f.year >> 8),
            byte(f.timezone), byte(f.timezone >> 8), byte(f.weekday)};
}

Fields FieldsOfUtc(std::int64_t seconds, std::int64_t nanoseconds) {
    const time_t whole = static_cast<time_t>(seconds);
    tm civil{};
    gmtime_r(&whole, &civil);
    // tm counts years from 1900 and months from 0. The division cuts: 429999999 ns still gives 42
    // hundredths.
    return {civil.tm_year + 1900, civil.tm_mon + 1, civil.tm_mday, civil.tm_hour, civil.tm_min, civil.tm_sec,
            static_cast<int>(nanoseconds / 10000000), 0, civil.tm_wday};
}

std::int64_t UtcSeconds(int year, int month, int day, int hours, int minutes, int seconds) {
    tm civil{};
    civil.tm_year = year - 1900;
    civil.tm_mon = month - 1;
    civil.tm_mday = day;
    civil.tm_hour = hours;
    civil.tm_min = minutes;
    civil.tm_sec = seconds;
    // timegm reads the fields as UTC whatever TZ says, where mktime would apply the local zone.
    return static_cast<std::int64_t>(timegm(&civil));
}

}  // namespace orvend_e2e
