// loadgen: a bounded load against a time server on 127.0.0.1.
//
//   loadgen --port P --requests N --threads C [--max-seconds S] [--timeout-ms T] [--expect-bytes B]
//       N requests shared by C threads; each request is socket, connect, receive until the end
//       of the stream, close. Stops early when S seconds of wall time have passed. Prints one
//       line of key=value pairs (see PrintReport).
//   loadgen --wait-ready --port P [--max-seconds S]
//       Retries a single request until one is answered; exit 0 when it was, 1 when not.
//   loadgen --free-port
//       Prints a TCP port that was free a moment ago (bound to port 0 and let go).
//
// A request whose connect or receive takes 1 s or more is counted as a stall: on loopback that
// is a SYN dropped at a full listen queue and sent again by the kernel ~1 s later. Stalls are
// reported on their own and left out of the steady rate, so one retry does not hide how fast
// the server really answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Measured against the whole request, from before its socket call until after its close, so a slow
// connect and a slow receive that add up to a second also count as one stall.
constexpr std::int64_t StallThresholdUs = 1'000'000;
constexpr std::int64_t DefaultMaxSeconds = 60;
constexpr std::int64_t DefaultTimeoutMs = 5000;
constexpr std::int64_t DefaultExpectBytes = 11;
// A refused connect comes back at once; without this pause the ready loop would spin on the
// processor that the starting server needs.
constexpr std::int64_t ReadyRetryPauseMs = 10;
constexpr std::size_t ReceiveBufferBytes = 256;
constexpr std::int64_t LargestReportedSize = 64;  // larger replies share one bucket
constexpr std::int64_t MaxThreads = 1024;

// The values index ThreadResult::errors and ErrorKindNames, so a new kind goes before
// ErrorKindCount and gets its name at the same position in the table.
enum ErrorKind : std::size_t {
    ErrSocket,
    ErrConnectRefused,
    ErrConnectTimeout,
    ErrConnectOther,
    ErrRecvTimeout,
    ErrRecvReset,
    ErrRecvOther,
    ErrWrongSize,
    ErrorKindCount
};

// Printed as the keys of the report, in enum order. A missing name would still compile and leave
// an empty key at the end.
constexpr std::array<std::string_view, ErrorKindCount> ErrorKindNames = {
    "err_socket",   "err_connect_refused", "err_connect_timeout", "err_connect_other",
    "err_recv_timeout", "err_recv_reset",  "err_recv_other",      "err_wrong_size"};

// Zero in port or requests means "not given": NumberArg refuses 0 for both, so ParseOptions can
// tell an absent option from a given one.
struct Options {
    std::uint16_t port = 0;
    std::int64_t requests = 0;
    std::int64_t threads = 1;
    std::int64_t max_seconds = DefaultMaxSeconds;
    std::int64_t timeout_ms = DefaultTimeoutMs;
    std::int64_t expect_bytes = DefaultExpectBytes;
    bool wait_ready = false;
    bool free_port = false;
};

// Each thread writes only its own instance and RunLoad reads it after the join, so the counters
// need neither locks nor atomics. RunLoad uses one more instance for the sums.
struct ThreadResult {
    std::vector<std::uint32_t> latencies_us;  // every finished request, answered or not
    std::array<std::int64_t, ErrorKindCount> errors{};
    std::map<std::int64_t, std::int64_t> sizes;  // bytes received -> requests
    std::int64_t ok = 0;
    std::int64_t stalls = 0;
    // Requests counted in both ok and stalls; taken off ok for the steady rate.
    std::int64_t stall_ok = 0;
    std::int64_t stall_us_sum = 0;
};

// The error field has a meaning only while ok is false; its initial value is a placeholder, not a
// finding.
struct Outcome {
    bool ok = false;
    ErrorKind error = ErrSocket;
    std::int64_t bytes = -1;  // -1: the request never got as far as receiving
};

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr, "loadgen: %s\n", why);
    std::fprintf(stderr,
                 "usage: loadgen --port P --requests N --threads C [--max-seconds S] [--timeout-ms T]"
                 " [--expect-bytes B]\n"
                 "       loadgen --wait-ready --port P [--max-seconds S]\n"
                 "       loadgen --free-port\n");
    std::exit(2);
}

// Takes the whole text as a decimal number from low to high, both included, or ends the program
// through Usage. errno is cleared first because strtoll sets it on overflow but does not reset it
// on success. An empty text leaves end at text, and "12x" leaves end at the x; both are refused.
std::int64_t NumberArg(const char* text, std::int64_t low, std::int64_t high, const char* what) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        Usage(what);
    }
    return value;
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Steps i onto the option's value, so the loop does not take that value for an option
        // itself. It captures i by reference for this, and must be called just once per option.
        auto value = [&](const char* what) {
            if (i + 1 >= argc) {
                Usage(what);
            }
            return argv[++i];
        };
        if (arg == "--port") {
            options.port = static_cast<std::uint16_t>(NumberArg(value("--port needs a value"), 1, 65535, "bad port"));
        } else if (arg == "--requests") {
            options.requests = NumberArg(value("--requests needs a value"), 1, 100'000'000, "bad request count");
        } else if (arg == "--threads") {
            options.threads = NumberArg(value("--threads needs a value"), 1, MaxThreads, "bad thread count");
        } else if (arg == "--max-seconds") {
            options.max_seconds = NumberArg(value("--max-seconds needs a value"), 1, 3600, "bad wall-time bound");
        } else if (arg == "--timeout-ms") {
            options.timeout_ms = NumberArg(value("--timeout-ms needs a value"), 1, 600'000, "bad timeout");
        } else if (arg == "--expect-bytes") {
            // Zero is allowed here: a server that closes without sending then counts as ok.
            options.expect_bytes = NumberArg(value("--expect-bytes needs a value"), 0, 1'000'000, "bad size");
        } else if (arg == "--wait-ready") {
            options.wait_ready = true;
        } else if (arg == "--free-port") {
            options.free_port = true;
        } else {
            Usage("unknown argument");
        }
    }
    // Checked after the loop because options may come in any order. Only --free-port does without
    // a port, and only a load run needs a request count.
    if (!options.free_port && options.port == 0) {
        Usage("--port is required");
    }
    if (!options.free_port && !options.wait_ready && options.requests == 0) {
        Usage("--requests is required");
    }
    return options;
}

// Splits microseconds into the two fields the socket options take: 2,500,000 becomes 2 s and
// 500,000 us. A result of zero would mean "no timeout" to the kernel, which is why callers pass at
// least 1.
timeval TimevalOfUs(std::int64_t us) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
    return tv;
}

// One request: connect to 127.0.0.1:port and read until the server ends the stream. Both the
// connect (through SO_SNDTIMEO) and every receive are bounded by timeout_us.
Outcome OneRequest(std::uint16_t port, std::int64_t timeout_us, std::int64_t expect_bytes) {
    Outcome outcome;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        outcome.error = ErrSocket;
        return outcome;
    }
    const timeval limit = TimevalOfUs(timeout_us);
    // Set before connect, since on Linux the send timeout also bounds the connect. The limit holds
    // for each call by itself, so a reply that trickles in can take longer than timeout_us in
    // total.
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
        // Saved before close, which may overwrite errno. A connect that runs into the send timeout
        // reports EINPROGRESS on Linux, hence its place among the timeouts.
        const int err = errno;
        close(s);
        outcome.error = err == ECONNREFUSED                                  ? ErrConnectRefused
                        : (err == EINPROGRESS || err == ETIMEDOUT || err == EAGAIN) ? ErrConnectTimeout
                                                                              : ErrConnectOther;
        return outcome;
    }

    std::array<char, ReceiveBufferBytes> buffer;
    std::int64_t total = 0;
    // TCP keeps no message borders, so an 11-byte reply may arrive as 4 and then 7 bytes. Only the
    // end of the stream completes the request; the buffer is overwritten each time because just
    // the length is judged.
    for (;;) {
        const ssize_t n = recv(s, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            total += n;
            continue;
        }
        if (n == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        const int err = errno;
        close(s);
        // Bytes that came before the failure are kept, 0 included, so the request still appears in
        // the size table and WaitReady can see that something answered.
        outcome.bytes = total;
        outcome.error = (err == EAGAIN || err == EWOULDBLOCK) ? ErrRecvTimeout
                        : (err == ECONNRESET)                 ? ErrRecvReset
                                                              : ErrRecvOther;
        return outcome;
    }
    close(s);
    outcome.bytes = total;
    outcome.ok = total == expect_bytes;
    if (!outcome.ok) {
        outcome.error = ErrWrongSize;
    }
    return outcome;
}

std::int64_t UsSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::microseconds>(end - start).count();
}

// Body of one load thread: claims requests from the shared counter until they run out or the
// deadline passes, and records each finished one in result. Fast threads thus take more requests
// than slow ones.
void RunThread(const Options& options, Clock::time_point deadline, std::atomic<std::int64_t>& next,
               ThreadResult& result) {
    const std::int64_t timeout_us = options.timeout_ms * 1000;
    for (;;) {
        // The counter only hands out distinct numbers and the results are published by the join,
        // so relaxed order is enough. It runs past the limit: with 10 requests and 4 threads, the
        // threads may draw 10 to 13 as their last numbers, and each of those ends its thread.
        if (next.fetch_add(1, std::memory_order_relaxed) >= options.requests) {
            return;
        }
        const Clock::time_point start = Clock::now();
        if (start >= deadline) {
            return;  // the claimed request stays unfinished
        }
        // The timeout shrinks to the time left, so a request begun just before the deadline does
        // not wait its full timeout. Less than a microsecond left rounds down to 0, which the
        // lower bound of 1 keeps from meaning "wait forever".
        const std::int64_t left_us = UsSince(start, deadline);
        const Outcome outcome = OneRequest(options.port, std::max<std::int64_t>(1, std::min(timeout_us, left_us)),
                                           options.expect_bytes);
        const std::int64_t took_us = UsSince(start, Clock::now());
        // Capped rather than wrapped, so an overlong request cannot show up as a short one.
        result.latencies_us.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(took_us, UINT32_MAX)));
        if (outcome.bytes >= 0) {
            // A size of 64 keeps its own bucket; 65 and above all land on key 65, which the report
            // prints as ">64".
            ++result.sizes[std::min(outcome.bytes, LargestReportedSize + 1)];
        }
        if (outcome.ok) {
            ++result.ok;
        } else {
            ++result.errors[outcome.error];
        }
        // Independent of success: a request that runs into the default 5000 ms timeout is both an
        // error and a stall.
        if (took_us >= StallThresholdUs) {
            ++result.stalls;
            result.stall_us_sum += took_us;
            if (outcome.ok) {
                ++result.stall_ok;
            }
        }
    }
}

// Nearest-rank lookup; the input must be in ascending order. With 5 values and 0.50 the rank is
// 0.5 * 4 + 0.5 = 2.5, cut to index 2, the middle one; with 100 values and 0.99 it is 98.51, index
// 98. Returns 0 for no values.
std::uint32_t Percentile(const std::vector<std::uint32_t>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0;
    }
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(rank, sorted.size() - 1)];
}

int RunLoad(const Options& options) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(options.max_seconds);
    std::atomic<std::int64_t> next{0};
    std::vector<ThreadResult> results(static_cast<std::size_t>(options.threads));
    // An even split plus one for the remainder: 10 requests over 4 threads reserve 3 each. It is
    // only a hint to avoid regrowth while timing; a thread that claims more lets its vector grow.
    const std::size_t share = static_cast<std::size_t>(options.requests / options.threads + 1);
    for (ThreadResult& result : results) {
        result.latencies_us.reserve(share);
    }
    std::vector<std::thread> threads;
    threads.reserve(results.size());
    for (ThreadResult& result : results) {
        // The threads hold references to options, next and their element of results, so all of
        // these must outlive the joins, and results must not be resized while they run.
        threads.emplace_back(RunThread, std::cref(options), deadline, std::ref(next), std::ref(result));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Taken right after the last join, so merging and sorting do not count as load time.
    const double wall_s = static_cast<double>(UsSince(start, Clock::now())) / 1e6;

    ThreadResult total;
    for (ThreadResult& result : results) {
        total.latencies_us.insert(total.latencies_us.end(), result.latencies_us.begin(), result.latencies_us.end());
        for (std::size_t k = 0; k < ErrorKindCount; ++k) {
            total.errors[k] += result.errors[k];
        }
        for (const auto& [size, count] : result.sizes) {
            total.sizes[size] += count;
        }
        total.ok += result.ok;
        total.stalls += result.stalls;
        total.stall_ok += result.stall_ok;
        total.stall_us_sum += result.stall_us_sum;
    }
    // Percentile and the maximum, read from the back, both rely on this order.
    std::sort(total.latencies_us.begin(), total.latencies_us.end());
    // Each finished request left one latency and either an ok or one error, so done equals ok plus
    // errors.
    const auto done = static_cast<std::int64_t>(total.latencies_us.size());
    std::int64_t errors = 0;
    for (const std::int64_t count : total.errors) {
        errors += count;
    }

    // Steady rate: the answered requests that did not stall, over the wall time less the
    // stalls' share of it (C threads wait in parallel, so a stall costs 1/C of its length).
    const double stall_s = static_cast<double>(total.stall_us_sum) / 1e6 / static_cast<double>(options.threads);
    // Two stalls of 1 s among 4 threads take 0.5 s off the wall time. The floor keeps the divisor
    // positive when stalls fill nearly the whole run.
    const double steady_wall_s = std::max(wall_s - stall_s, 1e-6);
    const double rps = static_cast<double>(total.ok) / std::max(wall_s, 1e-6);
    const double steady_rps = static_cast<double>(total.ok - total.stall_ok) / steady_wall_s;

    // Builds a list such as "0:2,11:98,>64:1", ascending because the map is sorted by size. It
    // stays empty when no request got as far as receiving.
    std::string sizes;
    for (const auto& [size, count] : total.sizes) {
        if (!sizes.empty()) {
            sizes += ',';
        }
        sizes += (size > LargestReportedSize ? std::string(">") + std::to_string(LargestReportedSize)
                                             : std::to_string(size)) +
                 ':' + std::to_string(count);
    }
    if (sizes.empty()) {
        sizes = "none";
    }

    // The stall_s printed here is the plain sum over all threads, not the local variable of that
    // name, which is divided by the thread count. Requests claimed too late or not claimed at all
    // appear as unfinished.
    std::printf("loadgen port=%u threads=%lld requested=%lld done=%lld ok=%lld errors=%lld unfinished=%lld"
                " wall_s=%.4f rps=%.1f steady_rps=%.1f p50_us=%u p99_us=%u max_us=%u stalls=%lld"
                " stall_s=%.3f",
                options.port, static_cast<long long>(options.threads), static_cast<long long>(options.requests),
                static_cast<long long>(done), static_cast<long long>(total.ok), static_cast<long long>(errors),
                static_cast<long long>(options.requests - done), wall_s, rps, steady_rps,
                Percentile(total.latencies_us, 0.50), Percentile(total.latencies_us, 0.99),
                total.latencies_us.empty() ? 0u : total.latencies_us.back(), static_cast<long long>(total.stalls),
                static_cast<double>(total.stall_us_sum) / 1e6);
    for (std::size_t k = 0; k < ErrorKindCount; ++k) {
        // A string_view need not end in a null, so its length is passed along.
        std::printf(" %.*s=%lld", static_cast<int>(ErrorKindNames[k].size()), ErrorKindNames[k].data(),
                    static_cast<long long>(total.errors[k]));
    }
    std::printf(" sizes=%s\n", sizes.c_str());
    // Errors and unfinished requests both make the run fail, since either leaves ok below the
    // requested count.
    return total.ok == options.requests ? 0 : 1;
}

// Tries one request after another until the time is up. Each try is bounded by the smaller of the
// timeout and the time left.
int WaitReady(const Options& options) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.max_seconds);
    while (Clock::now() < deadline) {
        const std::int64_t left_us = UsSince(Clock::now(), deadline);
        const Outcome outcome = OneRequest(options.port, std::max<std::int64_t>(1, std::min<std::int64_t>(
                                                                                   options.timeout_ms * 1000, left_us)),
                                           options.expect_bytes);
        // Tests for received bytes, not for ok: a reply of another size, or one cut off by an
        // error, still shows that a server is answering. An accepted connection that closes
        // without data does not.
        if (outcome.bytes > 0) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ReadyRetryPauseMs));
    }
    std::fprintf(stderr, "loadgen: nothing answered on 127.0.0.1:%u within %lld s\n", options.port,
                 static_cast<long long>(options.max_seconds));
    return 1;
}

// Bound to the wildcard address like the server under test will be, so the port is free on
// every local address, not only on loopback.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        std::perror("loadgen: socket");
        return 1;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = 0;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof any;
    // Port 0 lets the system choose; getsockname then overwrites the address with the port it
    // picked.
    if (bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
        std::perror("loadgen: bind");
        close(s);
        return 1;
    }
    std::printf("%u\n", ntohs(any.sin_port));
    // From here on nothing holds the port, so another process may take it before the caller does.
    close(s);
    return 0;
}

}  // namespace

// Parsing covers the whole command line before a mode is chosen, so an unknown argument is refused
// in each mode. When both are given, --free-port wins over --wait-ready.
int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    if (options.free_port) {
        return FreePort();
    }
    if (options.wait_ready) {
        return WaitReady(options);
    }
    return RunLoad(options);
}
