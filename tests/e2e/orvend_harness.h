#pragma once
// Runs the real orvend and gathers what it wrote, how it ended and what the seam saw.
// orvend sets the machine's clock, so the harness starts it only when the seam can be
// preloaded (it captures every clock setting) and when neither this process nor anything
// it starts can gain the right to set the clock; otherwise the test fails without a start.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.h"

namespace orvend_e2e {

using Env = std::vector<std::pair<std::string, std::string>>;

struct RunOptions {
    Env env;                          // over the harness's defaults, by name
    std::vector<std::string> unset;   // names removed besides the harness's own
    bool stdout_to_file = false;      // a regular file instead of a pipe
    bool close_standard = false;      // started with descriptors 0, 1 and 2 closed
    int timeout_ms = 20000;
};

struct Outcome {
    std::string out;                           // all of standard output
    std::optional<support::ExitStatus> status; // nullopt: not ended in time (then killed)
    support::SeamLog log;
    std::vector<std::string> trace;            // Trace(log)
};

// Empty when orvend may be started here; otherwise why not.
std::string StartRefusal();

// orvend with args (after the program name). Defaults: SEAM_LOG, SEAM_SKIP_SLEEP=1, SEAM_TRUE_TIME=1, TZ=UTC0;
// LANG, Vaskora2 and every SEAM_* setting of the calling environment removed.
Outcome RunOrvend(const std::vector<std::string>& args, const RunOptions& options = {});

// The same start, left running with standard output on a pipe; the seam log goes to
// log_path. A child that failed to start (see ok()) says why in error.
support::ChildProcess StartOrvend(const std::vector<std::string>& args, const std::string& log_path,
                                  const RunOptions& options = {});

// The seam events a test compares whole, in order: "settime", "settime-failed <errno>",
// "sleep <ms>" ("sleep <ns>ns" when not whole ms), "fail <call>"; other kinds are left out.
std::vector<std::string> Trace(const support::SeamLog& log);

// The sleeps of each pause in ms: the runs of sleeps between two clock settings (failed
// ones included), in order.
std::vector<std::vector<std::uint64_t>> PausesBetweenSettings(const support::SeamLog& log);

// The 80-column rule.
std::string Rule();
// The three pieces of the banner, exactly.
std::string Banner(std::int64_t port, const std::string& host, std::int64_t minutes);

struct Fields {
    int year, month, day, hours, minutes, seconds, hundredths, timezone, weekday;
};
// The 11 wire bytes of a record: year and timezone little-endian.
std::string WireRecord(const Fields& f);
// The record a server in UTC reads at seconds.nanoseconds since 1970: the hundredths cut
// off, zone 0.
Fields FieldsOfUtc(std::int64_t seconds, std::int64_t nanoseconds);
// Seconds since 1970 of a civil date and time taken as UTC.
std::int64_t UtcSeconds(int year, int month, int day, int hours, int minutes, int seconds);

// "Sunday, 13 October 1996, 09:05:07.42", zone value -60 (UTC+1), in English
// "Sun Oct 13  9:05:07 1996"; it names 1996-10-13 08:05:07.42 UTC.
// When a connect whose handshake frames are all dropped until at_ms goes through at the
// earliest: the system sends the first frame again 1 s after it, keeps that timeout for the
// resends net.ipv4.tcp_syn_linear_timeouts allows (of this network namespace; none on a
// system without it), and doubles it after each one from then on.
std::int64_t FirstSynResendAtOrAfterMs(std::int64_t at_ms);

inline constexpr Fields SampleRecord{1996, 10, 13, 9, 5, 7, 42, -60, 0};
inline constexpr const char* SampleLine = "Sun Oct 13  9:05:07 1996";

}  // namespace orvend_e2e
