// Reading the interposer's event log.
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "tests/support/support.h"

namespace support {

namespace {

// Turns the interposer's text log into a SeamLog and judges whether a clock setting was right.
// ParseSeamLog walks the text line by line, and ParseLine chooses the record by its first word and
// its number of words. The order of the lines matters, because a connect-at line leaves its time
// for the settime lines that follow. SettingProblem later uses both stamps to work out how far a
// setting may lie from the record.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

// Takes a word only if all of it is a decimal number: "12x" stops at the x and fails, and a number
// beyond 64 bits fails through errno. value is left alone on failure.
bool Integer(const std::string& text, std::int64_t& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    value = parsed;
    return true;
}

// Parses one line into log, last_connect_ns the monotonic start of the latest connect read
// so far; false when it has no known form.
bool ParseLine(const std::string& line, SeamLog& log, std::int64_t& last_connect_ns) {
    const std::vector<std::string> w = Words(line);
    if (w.empty()) {
        return false;
    }
    std::int64_t a = 0;
    std::int64_t b = 0;
    std::int64_t c = 0;
    const std::string& kind = w[0];
    std::int64_t d = 0;
    std::int64_t e = 0;
    if (kind == "settime" && w.size() == 3 && Integer(w[1], a) && Integer(w[2], b)) {
        log.settimes.push_back({a, b, false, 0});
    } else if (kind == "settime" && w.size() == 6 && Integer(w[1], a) && Integer(w[2], b) && Integer(w[3], c) &&
               Integer(w[4], d) && Integer(w[5], e)) {
        // last_connect_ns is still -1 when no connect-at line came before, and SettingProblem then
        // reports the stamp as missing.
        log.settimes.push_back({a, b, false, 0, true, c, d, e, last_connect_ns});
    } else if (kind == "connect-at" && w.size() == 2 && Integer(w[1], a)) {
        last_connect_ns = a;
    } else if (kind == "settime-failed" && w.size() == 4 && Integer(w[1], a) && Integer(w[2], b) &&
               Integer(w[3], c)) {
        log.settimes.push_back({a, b, true, static_cast<int>(c)});
    } else if (kind == "adjtime" && w.size() == 3 && Integer(w[2], a)) {
        log.adjtimes.push_back({w[1], a, false, 0});
    } else if (kind == "adjtime-failed" && w.size() == 4 && Integer(w[2], a) && Integer(w[3], b)) {
        log.adjtimes.push_back({w[1], a, true, static_cast<int>(b)});
    } else if (kind == "sleep" && w.size() == 2 && Integer(w[1], a) && a >= 0) {
        // The test for a negative number comes first because the cast would turn -1 into a huge
        // duration; such a line ends up in unknown instead.
        log.sleeps_ns.push_back(static_cast<std::uint64_t>(a));
    } else if (kind == "fail" && w.size() == 3 && Integer(w[2], a)) {
        log.fails.push_back({w[1], static_cast<int>(a)});
    } else if (kind == "delay" && w.size() == 3 && Integer(w[2], a) && a >= 0) {
        log.delays.push_back({w[1], static_cast<std::uint32_t>(a)});
    } else if (kind == "rcvtimeo" && w.size() == 3 && Integer(w[1], a) && Integer(w[2], b)) {
        log.rcvtimeos.push_back({a, b});
    } else if (kind == "sndtimeo" && w.size() == 3 && Integer(w[1], a) && Integer(w[2], b)) {
        log.sndtimeos.push_back({a, b});
    } else {
        return false;
    }
    return true;
}

}  // namespace

int SeamLog::FailCount(std::string_view call) const {
    int count = 0;
    for (const auto& fail : fails) {
        count += fail.call == call ? 1 : 0;
    }
    return count;
}

SeamLog ParseSeamLog(std::string_view text) {
    SeamLog log;
    std::istringstream in{std::string(text)};
    std::string line;
    std::int64_t last_connect_ns = -1;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        // Kept whether or not it parses, so lines holds the full sequence across all kinds, while
        // unknown lets a test notice a record that has no form here.
        log.lines.push_back(line);
        if (!ParseLine(line, log, last_connect_ns)) {
            log.unknown.push_back(line);
        }
    }
    return log;
}

SeamLog ReadSeamLog(const std::string& path) { return ParseSeamLog(ReadFile(path)); }

std::int64_t NsAfter(const SeamSettime& set, std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t NsPerSecond = 1000000000;
    // The nanosecond part may be negative and the sum still holds: 11 s 5 ns against 10 s
    // 999999999 ns gives 1000000000 - 999999994 = 6 ns. A negative result means the setting lies
    // before the given time.
    return (set.seconds - seconds) * NsPerSecond + (set.nanoseconds - nanoseconds);
}

std::string SettingProblem(const SeamSettime& set, std::int64_t seconds, std::int64_t nanoseconds) {
    const std::string shown = std::to_string(set.seconds) + "." + std::to_string(set.nanoseconds);
    if (set.failed) {
        return "the setting of " + shown + " failed";
    }
    // Without both stamps the permitted span cannot be worked out, so the setting is reported
    // rather than passed unchecked.
    if (set.monotonic_ns < 0 || set.connect_monotonic_ns < 0) {
        return "the setting of " + shown + " has no monotonic stamps of its own and its connect (SEAM_TRUE_TIME=1)";
    }
    const std::int64_t after = NsAfter(set, seconds, nanoseconds);
    const std::int64_t exchange_ns = set.monotonic_ns - set.connect_monotonic_ns;
    // The setting must be 5 ms past the record, plus at most the time from the connect's start to
    // the setting. If that took 2 ms, 5000000 to 7000000 ns pass, both ends included.
    if (after < HalfHundredthNs || after > HalfHundredthNs + exchange_ns) {
        return "set " + shown + ", " + std::to_string(after) + " ns after the record's " + std::to_string(seconds) +
               "." + std::to_string(nanoseconds) + ", where 5 ms to 5 ms + " + std::to_string(exchange_ns) +
               " ns (from the connect's start to the setting) are right";
    }
    return "";
}

}  // namespace support
