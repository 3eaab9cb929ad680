// The real orvend, against scripted servers on loopback, with the seam standing in for the
// clock and for failures of the calls around it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/orvend_harness.h"
#include "tests/support/support.h"

namespace {

using namespace orvend_e2e;
using support::ExitStatus;
using support::ServerAction;
using support::ServerScript;
using support::TestServer;
using Strings = std::vector<std::string>;

// Both usage texts start with this line; the run without words adds two more lines behind it. It
// is a plain char pointer, so an expression that joins it to another literal has to turn it into a
// std::string first.
constexpr const char* UsageLine = "usage: orvend host [Minutes]\r\n";
// Follows a failure text directly on the same line and brings the line end with it. A run without
// Minutes ends its failure text with a bare CR LF instead, which is why IncorrectData carries no
// line end of its own.
constexpr const char* Retry = " - trying again in 5 minutes\r\n";
constexpr const char* IncorrectData = "incorrect data received from server";

// A reset that reaches the client while its connect() is still on the way back (woken by
// the handshake but not yet run again) fails that connect() with ECONNRESET, which orvend
// rightly reports as "not responding". A server that resets at once after accept races
// this on a loaded machine; one that waits this long resets a client already receiving.
constexpr std::uint32_t ResetAfterMs = 100;

// Goes into Vaskora2, the setting through which orvend learns which loopback port the scripted
// server was given.
std::string PortText(const TestServer& server) { return std::to_string(server.port()); }

// The plain good exchange: one record in a single send, then an orderly close. Several tests make
// many runs or attempts against one server built from this one script and expect the same answer
// on each connection.
ServerScript Answer(const Fields& record) { return {ServerAction::Send(WireRecord(record)), ServerAction::Close()}; }

// ---- Command line and settings -------------------------------------------------------------

TEST(OrvendCommandLine, UsageTextsAndRejectedSettingsEndBeforeAnyAttempt) {
    struct Case {
        std::string what;
        Strings args;
        Env env;
        std::string out;
        int code;
    };
    // The tail belongs to the run without words alone. With -h or \x as first word the first usage
    // line stands by itself, even if the words behind it would be valid.
    const std::string full_usage_tail = "       or via environment set Vaskora2 = PortNo\r\n";
    // Two exit codes are told apart: 1 after a usage text, 99 after a rejected port. The port is
    // checked first, so a bad one wins even when usage would be shown. Size alone does not reject
    // it: 70000 has low 16 bits 4464 and passes, while 65536, its hexadecimal form $10000 and
    // 131072 all leave 0 and fail. The name of the setting is matched in capitals too.
    const Case cases[] = {
        {"no words", {}, {}, std::string(UsageLine) + "       default port is 10037\r\n" + full_usage_tail, 1},
        {"no words, port set", {}, {{"Vaskora2", "4711"}},
         std::string(UsageLine) + "       default port is 4711\r\n" + full_usage_tail, 1},
        {"no words, port name in capitals, above 65535", {}, {{"VASKORA2", "70000"}},
         std::string(UsageLine) + "       default port is 70000\r\n" + full_usage_tail, 1},
        {"-h", {"-h"}, {}, UsageLine, 1},
        {"\\x before a valid number", {"\\x", "5"}, {}, UsageLine, 1},
        {"-x before a bad number", {"-x", "abc"}, {}, UsageLine, 1},
        {"rejected port", {"127.0.0.1", "5"}, {{"Vaskora2", "abc"}}, "vaskorad error - not a value abc\r\n", 99},
        {"rejected port before usage", {}, {{"Vaskora2", "-80"}}, "vaskorad error - not a value -80\r\n", 99},
        {"port of blanks", {"127.0.0.1"}, {{"Vaskora2", "   "}}, "vaskorad error - not a value    \r\n", 99},
        // Low 16 bits 0: TCP port 0, refused before any network work.
        {"port 65536", {"127.0.0.1", "5"}, {{"Vaskora2", "65536"}}, "vaskorad error - not a value 65536\r\n", 99},
        {"port $10000", {"127.0.0.1"}, {{"Vaskora2", "$10000"}}, "vaskorad error - not a value $10000\r\n", 99},
        {"port 131072 before usage", {}, {{"Vaskora2", "131072"}}, "vaskorad error - not a value 131072\r\n", 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.env = c.env;
        // A socket made anyway would show up as a failure in the trace.
        options.env.emplace_back("SEAM_FAIL", "socket:EMFILE");
        const Outcome run = RunOrvend(c.args, options);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, ExitStatus::Code(c.code));
        // An empty trace means that neither a socket call was failed nor a clock setting or pause
        // was tried, so the run ended on its command line and settings.
        EXPECT_EQ(run.trace, Strings{});
    }
}

TEST(OrvendCommandLine, MinutesThatAreNoNumberAboveZeroAreRejectedAsTyped) {
    // 2147483648 and $80000000 are the same number, one above the largest accepted value of
    // 2147483647, in both notations. A lone $ has no digits, and -0 is still not above zero. The
    // word of 301 characters checks that the message repeats it whole, although a host name of
    // that length would be cut.
    const Strings words = {"abc", "0", "-3", "5x", "2147483648", "$", "-0", "$80000000", std::string(300, '7') + "x"};
    for (const std::string& word : words) {
        SCOPED_TRACE(word);
        RunOptions options;
        options.env = {{"SEAM_FAIL", "socket:EMFILE"}};
        const Outcome run = RunOrvend({"127.0.0.1", word}, options);
        // This message differs from the one for a bad port: it opens with an empty line and names
        // orvend, where the port message starts directly with vaskorad. Both end with code 99.
        EXPECT_EQ(run.out, "\r\norvend: error - not a value " + word + "\r\n");
        EXPECT_EQ(run.status, ExitStatus::Code(99));
        EXPECT_EQ(run.trace, Strings{});
    }
}

// With no socket to be had the first attempt is final and writes nothing, so what stands is
// exactly the banner.
TEST(OrvendCommandLine, AcceptedMinutesShowInTheBanner) {
    struct Case {
        std::string what;
        Strings args;
        Env env;
        std::string out;
    };
    const std::string long_host(300, 'h');
    // $1E is 16 + 14 = 30. The word of 299 zeros and a 5 must be read to its end: cut to 255
    // characters like the host it would be 0 and be rejected. The banner shows port 70000 as it
    // was set, not the 4464 that would be connected to. A -h counts as a request for usage as the
    // first word, not behind the minutes.
    const Case cases[] = {
        {"+7", {"127.0.0.1", "+7"}, {}, Banner(10037, "127.0.0.1", 7)},
        {"hexadecimal", {"127.0.0.1", "$1E"}, {}, Banner(10037, "127.0.0.1", 30)},
        {"largest", {"127.0.0.1", "2147483647"}, {}, Banner(10037, "127.0.0.1", 2147483647)},
        {"further words ignored", {"127.0.0.1", "10", "junk", "-h"}, {}, Banner(10037, "127.0.0.1", 10)},
        {"words split at a tab inside one argument", {"127.0.0.1\t12"}, {}, Banner(10037, "127.0.0.1", 12)},
        {"/x is a host name", {"/x", "5"}, {}, Banner(10037, "/x", 5)},
        {"port as set, above 65535", {"127.0.0.1", "5"}, {{"Vaskora2", "70000"}}, Banner(70000, "127.0.0.1", 5)},
        {"host cut to 255 characters", {long_host, "5"}, {}, Banner(10037, std::string(255, 'h'), 5)},
        {"minutes from a whole word of 300 characters", {"127.0.0.1", std::string(299, '0') + "5"}, {},
         Banner(10037, "127.0.0.1", 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.env = c.env;
        options.env.emplace_back("SEAM_FAIL", "socket:EMFILE");
        const Outcome run = RunOrvend(c.args, options);
        EXPECT_EQ(run.out, c.out);
        // A socket that cannot be made is no error to the caller of the program: the run ends
        // quietly with code 0.
        EXPECT_EQ(run.status, ExitStatus::Code(0));
        // No sleep follows, although Minutes asks for repetition. This is what lets the repeating
        // tests below end: a rule that fails a later socket call stops the cycle at a known
        // attempt.
        EXPECT_EQ(run.trace, Strings{"fail socket"});
    }
}

// Without a second word Minutes counts as 0, which means one attempt and no repetition. The output
// must be wholly empty, since neither a banner nor a failure text is written when the socket
// cannot be made.
TEST(OrvendCommandLine, HostAloneMakesOneAttemptWithoutBanner) {
    RunOptions options;
    options.env = {{"SEAM_FAIL", "socket:EMFILE"}};
    const Outcome run = RunOrvend({"127.0.0.1"}, options);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, ExitStatus::Code(0));
    EXPECT_EQ(run.trace, Strings{"fail socket"});
}

// ---- One exchange ------------------------------------------------------------------------------

// The instant set is the one the record names: its local time plus the zone value in
// minutes when that is a real zone, otherwise local time where the client runs.
TEST(OrvendExchange, ClockIsSetToTheInstantTheRecordNames) {
    // The date line shows the record's own local time, while utc is the instant the clock must
    // receive. They differ by the zone value, so a mistake in either shows up separately.
    struct Case {
        std::string what;
        Fields record;
        std::string client_tz;
        std::int64_t utc;
        std::string line;
    };
    // The zone value is added to local time to reach UTC. With 720, 23:59:59 on 31 December 1999
    // becomes 11:59:59 on 1 January 2000; with -840, midnight on 1 March 2000 falls back 14 hours
    // to 10:00 on 29 February. A value of -1, one beyond the range, or one that is no multiple of
    // 15 gives way to TZ: 12:00 in July under EDT is 16:00 UTC, and 8:03:09 in January under EST
    // is 13:03:09.
    const Case cases[] = {
        {"UTC+1", SampleRecord, "UTC0", UtcSeconds(1996, 10, 13, 8, 5, 7), SampleLine},
        {"zone value wins over the client's zone", SampleRecord, "JST-9", UtcSeconds(1996, 10, 13, 8, 5, 7),
         SampleLine},
        {"UTC", {1997, 1, 5, 8, 3, 9, 0, 0, 0}, "UTC0", UtcSeconds(1997, 1, 5, 8, 3, 9), "Sun Jan  5  8:03:09 1997"},
        {"UTC-12, westmost", {1999, 12, 31, 23, 59, 59, 99, 720, 5}, "UTC0", UtcSeconds(2000, 1, 1, 11, 59, 59),
         "Fri Dec 31 23:59:59 1999"},
        {"UTC+14, eastmost", {2000, 3, 1, 0, 0, 0, 1, -840, 3}, "UTC0", UtcSeconds(2000, 2, 29, 10, 0, 0),
         "Wed Mar  1  0:00:00 2000"},
        {"UTC+5:45", {2000, 2, 29, 5, 44, 59, 50, -345, 2}, "UTC0", UtcSeconds(2000, 2, 28, 23, 59, 59),
         "Tue Feb 29  5:44:59 2000"},
        {"zone not set, summer time where the client is", {1996, 7, 4, 12, 0, 0, 0, -1, 4},
         "EST5EDT,M4.1.0,M10.5.0", UtcSeconds(1996, 7, 4, 16, 0, 0), "Thu Jul  4 12:00:00 1996"},
        {"zone not set, winter time where the client is", {1997, 1, 5, 8, 3, 9, 0, -1, 0},
         "EST5EDT,M4.1.0,M10.5.0", UtcSeconds(1997, 1, 5, 13, 3, 9), "Sun Jan  5  8:03:09 1997"},
        {"zone value beyond UTC-12 is taken as not set", {1997, 1, 5, 8, 3, 9, 0, 721, 0}, "CET-1",
         UtcSeconds(1997, 1, 5, 7, 3, 9), "Sun Jan  5  8:03:09 1997"},
        {"zone value off the quarter hours is taken as not set", {1997, 1, 5, 8, 3, 9, 0, 7, 0}, "UTC0",
         UtcSeconds(1997, 1, 5, 8, 3, 9), "Sun Jan  5  8:03:09 1997"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server({Answer(c.record)});
        ASSERT_TRUE(server.ok());
        RunOptions options;
        options.env = {{"Vaskora2", PortText(server)}, {"TZ", c.client_tz}};
        const Outcome run = RunOrvend({"127.0.0.1"}, options);
        EXPECT_EQ(run.out, c.line + "\r\n");
        EXPECT_EQ(run.status, ExitStatus::Code(0));
        EXPECT_EQ(run.trace, Strings{"settime"});  // and no pause with Minutes 0
        // The count is asserted before the element is read: with an empty log, index 0 would be
        // out of bounds.
        ASSERT_EQ(run.log.settimes.size(), 1u);
        // A hundredth is 10,000,000 nanoseconds, so the record with 50 hundredths must set
        // 500,000,000 ns beside the whole seconds. The helper answers with a description of what
        // differs, and an empty one means a match.
        EXPECT_EQ(support::SettingProblem(run.log.settimes[0], c.utc, c.record.hundredths * 10000000LL), "");
        EXPECT_EQ(server.received(), "");  // the client sends nothing
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST(OrvendExchange, PortAbove65535ConnectsToItsLow16Bits) {
    TestServer server({Answer(SampleRecord)});
    ASSERT_TRUE(server.ok());
    // Adding 65536 leaves the low 16 bits alone: a server on port 40000 gives the setting 105536,
    // which is connected to as 40000. The banner must still show 105536.
    const std::int64_t port_setting = server.port() + 65536;
    RunOptions options;
    // The number behind the error name says which call the rule starts to fail. The first socket
    // works and the second one fails, so the repeating run ends after exactly one answered
    // attempt.
    options.env = {{"Vaskora2", std::to_string(port_setting)}, {"SEAM_FAIL", "socket:EMFILE:2"}};
    const Outcome run = RunOrvend({"127.0.0.1", "3"}, options);
    EXPECT_EQ(run.out, Banner(port_setting, "127.0.0.1", 3) + SampleLine + "\r\n");
    EXPECT_EQ(run.status, ExitStatus::Code(0));
    EXPECT_EQ(server.connections(), 1);
}

TEST(OrvendExchange, LangChoosesTheLanguageOfTheDateLine) {
    const std::string english = std::string(SampleLine) + "\r\n";
    const std::string german = "So, den 13.Okt 1996   9:05:07\r\n";
    struct Case {
        Env env;
        std::string out;
    };
    // The first two letters decide, and they must both be small or both be capitals: de_DE, DE and
    // deutsch give German, De and dE do not. They must also stand at the start, which xde fails.
    // The name of the variable itself may be written in small letters.
    const Case cases[] = {
        {{{"LANG", "de_DE"}}, german}, {{{"LANG", "DE"}}, german},    {{{"LANG", "deutsch"}}, german},
        {{{"lang", "de"}}, german},    {{{"LANG", "De"}}, english},   {{{"LANG", "dE"}}, english},
        {{{"LANG", "en_US"}}, english}, {{{"LANG", "xde"}}, english}, {{{"LANG", ""}}, english},
        {{}, english},
    };
    TestServer server({Answer(SampleRecord)});
    ASSERT_TRUE(server.ok());
    for (const Case& c : cases) {
        // The label is built from the case's own settings before the port is added, and the case
        // without settings needs its own text because there is no first element to read.
        SCOPED_TRACE(c.env.empty() ? "LANG unset" : c.env[0].first + "=" + c.env[0].second);
        RunOptions options;
        options.env = c.env;
        options.env.emplace_back("Vaskora2", PortText(server));
        const Outcome run = RunOrvend({"127.0.0.1"}, options);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, ExitStatus::Code(0));
    }
}

TEST(OrvendExchange, OnlyTheFirstElevenBytesAreRead) {
    const Fields later{2001, 2, 3, 4, 5, 6, 7, 0, 6};
    // Both records go out in one send, 22 bytes together, so the second is normally waiting when
    // the client receives. Its different date would show in the output and in the clock setting if
    // it were used.
    TestServer server({{ServerAction::Send(WireRecord(SampleRecord) + WireRecord(later)), ServerAction::Close()}});
    ASSERT_TRUE(server.ok());
    RunOptions options;
    // A second receive would fail here and show in the trace.
    options.env = {{"Vaskora2", PortText(server)}, {"SEAM_FAIL", "recv:ECONNRESET:2"}};
    const Outcome run = RunOrvend({"127.0.0.1"}, options);
    EXPECT_EQ(run.out, std::string(SampleLine) + "\r\n");
    EXPECT_EQ(run.status, ExitStatus::Code(0));
    EXPECT_EQ(run.trace, Strings{"settime"});
    ASSERT_EQ(run.log.settimes.size(), 1u);
    EXPECT_EQ(support::SettingProblem(run.log.settimes[0], UtcSeconds(1996, 10, 13, 8, 5, 7),
                                      SampleRecord.hundredths * 10000000LL),
              "");
}

// A server whose accept queue is full for hold_ms from its start: the system drops every
// handshake meanwhile, and the client's resends one a second later. Then it takes every
// connection and answers each, answer_after_ms after it took it, with the true time read
// just before the send.
class HeldQueueServer {
public:
    HeldQueueServer(int hold_ms, int answer_after_ms) : answer_after_ms_(answer_after_ms) {
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // A queue of one: the filler's connection fills it.
        if (!listener_.valid() || bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            listen(listener_.get(), 0) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        filler_ = support::ConnectLoopback(port_, 2000);
        if (!filler_.valid()) {
            port_ = 0;
            return;
        }
        thread_ = std::thread([this, hold_ms] { Serve(hold_ms); });
    }
    ~HeldQueueServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    HeldQueueServer(const HeldQueueServer&) = delete;
    HeldQueueServer& operator=(const HeldQueueServer&) = delete;
    std::uint16_t port() const { return port_; }
    // The true time read for each connection answered but the filler's, in order.
    std::vector<timespec> reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    void Serve(int hold_ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool filler_taken = false;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd ready{listener_.get(), POLLIN, 0};
            if (poll(&ready, 1, 50) != 1) {
                continue;
            }
            support::UniqueFd connection(accept(listener_.get(), nullptr, nullptr));
            if (!connection.valid()) {
                continue;
            }
            if (filler_taken) {
                std::this_thread::sleep_for(std::chrono::milliseconds(answer_after_ms_));
            }
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            const std::string record = WireRecord(FieldsOfUtc(now.tv_sec, now.tv_nsec));
            send(connection.get(), record.data(), record.size(), MSG_NOSIGNAL);
            shutdown(connection.get(), SHUT_RD);
            if (filler_taken) {
                std::lock_guard lock(mutex_);
                reads_.push_back(now);
            }
            filler_taken = true;
        }
    }

    int answer_after_ms_;
    support::UniqueFd listener_;
    support::UniqueFd filler_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<timespec> reads_;
    std::thread thread_;
};

// A handshake frame the server's system dropped is sent again a second later; the connect
// then took that second, the path's round trip did not. A server that answers late reads its
// clock late too. The lateness added to the record is never more than its true age (the
// true time from the server's clock read to the setting) by more than a millisecond, and
// the clock is within the record's hundredth of the truth.
TEST(OrvendExchange, AHandshakeDroppedAtAFullQueueIsNoRoundTrip) {
    constexpr std::int64_t NsPerMs = 1000000;
    constexpr std::int64_t NsPerSecond = 1000000000;
    struct Case {
        int hold_ms;
        int answer_after_ms;
    };
    // The last: both the connect and the wait for the record are stretched, and only the
    // system's own measure of the round trip is left.
    for (const Case c : {Case{500, 0}, Case{2000, 0}, Case{500, 300}}) {
        SCOPED_TRACE("queue full for " + std::to_string(c.hold_ms) + " ms, answers after " +
                     std::to_string(c.answer_after_ms) + " ms");
        const int hold_ms = c.hold_ms;
        HeldQueueServer server(c.hold_ms, c.answer_after_ms);
        ASSERT_NE(server.port(), 0);
        RunOptions options;
        options.env = {{"Vaskora2", std::to_string(server.port())}};
        const Outcome run = RunOrvend({"127.0.0.1"}, options);
        EXPECT_EQ(run.status, ExitStatus::Code(0)) << run.out;
        ASSERT_EQ(run.log.settimes.size(), 1u) << run.out;
        const support::SeamSettime& set = run.log.settimes[0];
        ASSERT_TRUE(set.has_true_time);
        const std::vector<timespec> reads = server.reads();
        ASSERT_EQ(reads.size(), 1u);
        // The handshake really was dropped and sent again: the exchange lasted until the first
        // resend after the hold, which a connect that went through at once and then waited for
        // the record would not.
        EXPECT_GE(set.monotonic_ns - set.connect_monotonic_ns, FirstSynResendAtOrAfterMs(hold_ms) * NsPerMs);
        const Fields record = FieldsOfUtc(reads[0].tv_sec, reads[0].tv_nsec);
        const std::int64_t record_ns = record.hundredths * 10 * NsPerMs;
        EXPECT_EQ(support::SettingProblem(set, reads[0].tv_sec, record_ns), "");
        const std::int64_t lateness_ns = support::NsAfter(set, reads[0].tv_sec, record_ns) - support::HalfHundredthNs;
        const std::int64_t age_ns =
            (set.true_seconds - reads[0].tv_sec) * NsPerSecond + (set.true_nanoseconds - reads[0].tv_nsec);
        EXPECT_LE(lateness_ns - age_ns, NsPerMs) << "lateness " << lateness_ns << " ns, true age " << age_ns << " ns";
        const std::int64_t error_ns = support::NsAfter(set, set.true_seconds, set.true_nanoseconds);
        EXPECT_LE(std::llabs(error_ns), 6 * NsPerMs) << "set " << error_ns << " ns from the true time";
    }
}

TEST(OrvendExchange, AnythingButElevenBytesInOneReceiveIsRejected) {
    const std::string record = WireRecord(SampleRecord);
    struct Case {
        std::string what;
        ServerScript script;
    };
    // The last case is the telling one: all 11 bytes do arrive, but 3 seconds apart. A client that
    // gathered bytes until the record was full would accept it, so the case fixes the rule that
    // one receive must bring the whole record.
    const Case cases[] = {
        {"10 bytes, then close", {ServerAction::Send(record.substr(0, 10)), ServerAction::Close()}},
        {"one byte, then close", {ServerAction::Send(record.substr(0, 1)), ServerAction::Close()}},
        {"nothing, then close", {ServerAction::Close()}},
        {"nothing, then reset", {ServerAction::Sleep(ResetAfterMs), ServerAction::Reset()}},
        {"10 bytes, a pause, the last byte",
         {ServerAction::Send(record.substr(0, 10)), ServerAction::Sleep(3000), ServerAction::Send(record.substr(10)),
          ServerAction::Close()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server({c.script});
        ASSERT_TRUE(server.ok());
        RunOptions options;
        // The second receive is made to fail, so a client that tries again leaves a trace entry
        // instead of quietly completing the record.
        options.env = {{"Vaskora2", PortText(server)}, {"SEAM_FAIL", "recv:ECONNRESET:2"}};
        const Outcome run = RunOrvend({"127.0.0.1"}, options);
        EXPECT_EQ(run.out, std::string(IncorrectData) + "\r\n");
        EXPECT_EQ(run.status, ExitStatus::Code(0));
        EXPECT_EQ(run.trace, Strings{});  // no clock setting, no second receive
    }
}

TEST(OrvendExchange, ServerThatNeverSendsIsGivenUpAfterTheReceiveLimit) {
    // The connection is accepted and then kept open without a byte, so neither data nor a close
    // can end the client's receive. Its own time limit is the only way out.
    TestServer server({{ServerAction::Hold()}});
    ASSERT_TRUE(server.ok());
    RunOptions options;
    // Replaces the receive limit with 300 ms so that the test does not wait a full minute. The log
    // keeps the value orvend asked for beside it, and the two are checked separately.
    options.env = {{"Vaskora2", PortText(server)}, {"SEAM_RCVTIMEO_MS", "300"}};
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = RunOrvend({"127.0.0.1"}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.out, std::string(IncorrectData) + "\r\n");
    EXPECT_EQ(run.status, ExitStatus::Code(0));
    EXPECT_EQ(run.trace, Strings{});
    ASSERT_EQ(run.log.rcvtimeos.size(), 1u);
    EXPECT_EQ(run.log.rcvtimeos[0].asked_ms, 60000);  // what orvend asks for without the seam
    // The lower bound sits a little under 300 ms to leave room for timer rounding, and shows that
    // the client did wait. The upper bound is far below the 60 seconds asked for, yet wide enough
    // for a loaded machine.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(OrvendExchange, ClockRefusalsGiveTheirCode) {
    struct Case {
        std::string errno_value;
        std::string out;
    };
    const Case cases[] = {
        {"1", "DosSetDateTime failed   rc = 5\r\n"},      // EPERM: no right to set the clock
        {"22", "DosSetDateTime failed   rc = 1340\r\n"},  // EINVAL: an instant the kernel refuses
    };
    // One server is enough for both cases, since the exchange itself is the same good one each
    // time and just the outcome of the clock call changes.
    TestServer server({Answer(SampleRecord)});
    ASSERT_TRUE(server.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errno_value);
        RunOptions options;
        options.env = {{"Vaskora2", PortText(server)}, {"SEAM_SETTIME_ERRNO", c.errno_value}};
        const Outcome run = RunOrvend({"127.0.0.1"}, options);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, ExitStatus::Code(0));
        // The refused call must appear in the trace with its error number. That separates this rc
        // = 1340 from the one for invalid records, where the clock call is not made at all.
        EXPECT_EQ(run.trace, Strings{"settime-failed " + c.errno_value});
    }
}

TEST(OrvendExchange, InvalidRecordsAreRefusedWithoutTouchingTheClock) {
    struct Case {
        std::string what;
        Fields record;
    };
    // Each record breaks one rule. February is tried at its edges: the 30th in leap year 1996, the
    // 29th in common year 1997, and the 29th in 1900, which is no leap year because it divides by
    // 100 but not by 400. Time fields are tried at the first value past their range, so a second
    // of 60 is refused as well.
    const Case cases[] = {
        {"month 13", {1997, 13, 5, 8, 3, 9, 0, 0, 0}},
        {"month 0", {1997, 0, 5, 8, 3, 9, 0, 0, 0}},
        {"30 February", {1996, 2, 30, 8, 3, 9, 0, 0, 5}},
        {"29 February of a common year", {1997, 2, 29, 8, 3, 9, 0, 0, 6}},
        {"29 February 1900", {1900, 2, 29, 8, 3, 9, 0, 0, 4}},
        {"31 April", {1997, 4, 31, 8, 3, 9, 0, 0, 4}},
        {"day 0", {1997, 1, 0, 8, 3, 9, 0, 0, 0}},
        {"hour 24", {1997, 1, 5, 24, 0, 0, 0, 0, 0}},
        {"minute 60", {1997, 1, 5, 8, 60, 0, 0, 0, 0}},
        {"second 60", {1997, 1, 5, 8, 3, 60, 0, 0, 0}},
        {"hundredths 100", {1997, 1, 5, 8, 3, 9, 100, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server({Answer(c.record)});
        ASSERT_TRUE(server.ok());
        RunOptions options;
        options.env = {{"Vaskora2", PortText(server)}};
        const Outcome run = RunOrvend({"127.0.0.1"}, options);
        EXPECT_EQ(run.out, "DosSetDateTime failed   rc = 1340\r\n");
        EXPECT_EQ(run.status, ExitStatus::Code(0));
        EXPECT_EQ(run.trace, Strings{});  // not even a failed setting
    }
}

// A loopback port that is bound but not listening: connections to it are refused, and no
// other process can take it while it is held.
class RefusingPort {
public:
    // The address is zeroed, so its port is 0 and bind lets the kernel choose a free one;
    // getsockname then writes the chosen port back into the same structure. There is no listen
    // call, and that is what makes connections fail. If socket, bind or getsockname fails, the
    // chain stops and the port stays 0.
    RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_.valid() && bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    std::uint16_t port() const { return port_; }  // 0: none could be had

private:
    // Holds the bound socket for as long as the object lives. Closing it earlier would let another
    // process take the port and perhaps listen on it.
    support::UniqueFd fd_;
    std::uint16_t port_ = 0;
};

TEST(OrvendExchange, NothingListening) {
    // Must outlive both runs below, so it is a named local and not a temporary from which just the
    // port is taken.
    const RefusingPort refusing;
    const std::uint16_t port = refusing.port();
    ASSERT_NE(port, 0);
    RunOptions options;
    options.env = {{"Vaskora2", std::to_string(port)}};
    const Outcome once = RunOrvend({"127.0.0.1"}, options);
    EXPECT_EQ(once.out, "server 127.0.0.1 not responding\r\n");
    EXPECT_EQ(once.status, ExitStatus::Code(0));
    EXPECT_EQ(once.trace, Strings{});

    // Repeating: 5 minutes after each failure, whatever Minutes says; the third socket fails.
    options.env.emplace_back("SEAM_FAIL", "socket:EMFILE:3");
    const Outcome repeated = RunOrvend({"127.0.0.1", "10"}, options);
    const std::string line = std::string("server 127.0.0.1 not responding") + Retry;
    EXPECT_EQ(repeated.out, Banner(port, "127.0.0.1", 10) + line + line);
    EXPECT_EQ(repeated.status, ExitStatus::Code(0));
    EXPECT_EQ(repeated.trace, (Strings{"sleep 300000", "sleep 300000", "fail socket"}));
}

TEST(OrvendExchange, CloseFailingAfterTheClockWasSet) {
    TestServer server({Answer(SampleRecord)});
    ASSERT_TRUE(server.ok());
    const std::string line = std::string(SampleLine) + "\r\n";
    RunOptions options;
    // Error 5 hits the first close and no other. The same options serve both runs because each new
    // process counts its calls from 1; the run with one attempt does not get as far as the rule
    // for the third socket.
    options.env = {{"Vaskora2", PortText(server)}, {"SEAM_FAIL", "close:5:1:1,socket:EMFILE:3"}};
    const Outcome once = RunOrvend({"127.0.0.1"}, options);
    // The date line is already out when the close fails. The attempt then counts as failed but has
    // no text of its own, which leaves just a second line end.
    EXPECT_EQ(once.out, line + "\r\n");
    EXPECT_EQ(once.status, ExitStatus::Code(0));
    EXPECT_EQ(once.trace, (Strings{"settime", "fail close"}));

    const Outcome repeated = RunOrvend({"127.0.0.1", "10"}, options);
    // In the repeating run the retry text stands where that bare line end was. The first attempt
    // set the clock and still earns the failure pause of 300000 ms; the second closes properly and
    // is followed by the 600000 ms of Minutes 10.
    EXPECT_EQ(repeated.out, Banner(server.port(), "127.0.0.1", 10) + line + Retry + line);
    EXPECT_EQ(repeated.status, ExitStatus::Code(0));
    EXPECT_EQ(repeated.trace,
              (Strings{"settime", "fail close", "sleep 300000", "settime", "sleep 600000", "fail socket"}));
}

// ---- Repetition ----------------------------------------------------------------------------------

TEST(OrvendRepeat, PauseIsFiveMinutesAfterAFailureAndMinutesAfterASuccess) {
    // One value lies below five minutes and one above, so a cycle that took the shorter or the
    // longer of the two pauses would be caught by one of them.
    for (const int minutes : {1, 10}) {
        SCOPED_TRACE(minutes);
        TestServer server({Answer(SampleRecord)});
        ASSERT_TRUE(server.ok());
        RunOptions options;
        // Three refused connections, two answered ones, then no socket: the end.
        options.env = {{"Vaskora2", PortText(server)}, {"SEAM_FAIL", "connect:ECONNREFUSED:1:3,socket:EMFILE:6"}};
        const Outcome run = RunOrvend({"127.0.0.1", std::to_string(minutes)}, options);
        const std::string refused = std::string("server 127.0.0.1 not responding") + Retry;
        const std::string answered = std::string(SampleLine) + "\r\n";
        EXPECT_EQ(run.out, Banner(server.port(), "127.0.0.1", minutes) + refused + refused + refused + answered + answered);
        EXPECT_EQ(run.status, ExitStatus::Code(0));
        const std::string pause = "sleep " + std::to_string(minutes * 60000);
        EXPECT_EQ(run.trace, (Strings{"fail connect", "sleep 300000", "fail connect", "sleep 300000", "fail connect",
                                      "sleep 300000", "settime", pause, "settime", pause, "fail socket"}));
        EXPECT_EQ(server.connections(), 2);
    }
}

// A pause longer than one sleep call can hold still lasts the full time.
TEST(OrvendRepeat, LongPausesAddUpToExactlyMinutes) {
    // 71582 minutes are 4,294,920,000 ms, the most whole minutes that fit 32 bits; one more gives
    // 4,294,980,000, past the limit of 4,294,967,295. The product needs a 64-bit type because it
    // is already too large for an int.
    constexpr std::uint64_t LongestSleepMs = 71582ULL * 60000;
    struct Case {
        std::int64_t minutes;
        std::vector<std::uint64_t> sleeps;  // empty: only the sum is checked
    };
    // The first case just fits one call, and the second spills one minute into another. 143165 is
    // 2 * 71582 + 1, hence two full calls and one minute. The largest Minutes would take about
    // 30,000 calls, so its pieces are not listed and their sum is compared.
    const Case cases[] = {
        {71582, {LongestSleepMs}},
        {71583, {LongestSleepMs, 60000}},
        {143165, {LongestSleepMs, LongestSleepMs, 60000}},
        {2147483647, {}},
    };
    TestServer server({Answer(SampleRecord)});
    ASSERT_TRUE(server.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minutes);
        RunOptions options;
        // Two good attempts run before the third socket fails, which gives exactly two pauses to
        // measure.
        options.env = {{"Vaskora2", PortText(server)}, {"SEAM_FAIL", "socket:EMFILE:3"}};
        const Outcome run = RunOrvend({"127.0.0.1", std::to_string(c.minutes)}, options);
        EXPECT_EQ(run.status, ExitStatus::Code(0));
        const auto pauses = PausesBetweenSettings(run.log);
        ASSERT_EQ(pauses.size(), 2u);
        for (const auto& pause : pauses) {
            std::uint64_t sum = 0;
            for (const std::uint64_t ms : pause) {
                // A value above this would not fit the 32-bit milliseconds of one sleep call, so
                // the sum alone is not enough: it could come out right with a single piece that is
                // too long.
                EXPECT_LE(ms, 4294967295ULL);
                sum += ms;
            }
            EXPECT_EQ(sum, static_cast<std::uint64_t>(c.minutes) * 60000);
            if (!c.sleeps.empty()) {
                EXPECT_EQ(pause, c.sleeps);
            }
        }
    }
}

// orvend runs on one thread: no thread of its own watches for signals or bounds a stop, so
// a stop signal acts by default, and ends it at once wherever it waits.
TEST(OrvendThreads, OneThreadWhileWaitingForTheRecordAndWhilePausing) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        ServerScript script;
        std::string out_before_stop;  // seen before the count; Banner for the repeating ones
    };
    // The three places where orvend can be waiting when it is counted and stopped. The silent
    // server keeps the client in its receive, while the answered one lets it go on to a pause of
    // ten minutes.
    const Case cases[] = {
        {"once, in the receive", {"127.0.0.1"}, {ServerAction::Hold()}, ""},
        {"repeating, in the receive", {"127.0.0.1", "10"}, {ServerAction::Hold()}, ""},
        {"repeating, in the pause", {"127.0.0.1", "10"}, Answer(SampleRecord), std::string(SampleLine) + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server({c.script});
        ASSERT_TRUE(server.ok());
        // Declared before the child process so that it is destroyed after it: the seam's log lives
        // in this directory while the child runs.
        support::TempDir dir;
        RunOptions options;
        // Elsewhere pauses are logged but not waited for. Here the child must really sleep, or the
        // repeating case would run through attempt after attempt and could not be caught in its
        // pause.
        options.env = {{"Vaskora2", PortText(server)}, {"SEAM_SKIP_SLEEP", "0"}};  // a real pause
        support::ChildProcess child = StartOrvend(c.args, dir.File("seam.log"), options);
        ASSERT_TRUE(child.ok()) << child.error;
        // The banner is expected when a second argument is present. In the receive cases nothing
        // else has been written yet, and in the pause case the date line marks that the exchange
        // is over.
        const std::string expected = (c.args.size() > 1 ? Banner(server.port(), "127.0.0.1", 10) : "") + c.out_before_stop;
        // The connection is awaited before the output. In the single attempt nothing is printed
        // before the receive, so the connection is the one sign that the client got that far.
        ASSERT_TRUE(server.WaitConnections(1, 10000));
        ASSERT_TRUE(support::ReadUntil(child, expected, 10000)) << child.output;
        // A moment more: the receive or the pause is reached, and a thread started late shows.
        support::ReadAvailable(child, 200);
        EXPECT_EQ(support::ThreadCount(child.pid), 1);
        EXPECT_TRUE(support::SendSignal(child, SIGTERM));
        // The result must be death by the signal, not an exit code: a handler that turned SIGTERM
        // into an orderly exit would fail here.
        EXPECT_EQ(support::WaitExit(child, 10000), ExitStatus::Signal(SIGTERM));
        // Reads what is left after the exit, so that the comparison below also catches a text
        // written in answer to the signal.
        support::ReadToEnd(child, 1000);
        EXPECT_EQ(child.output, expected);
    }
}

// 200 failed attempts of two kinds, then one that waits on a silent server: the client then
// holds exactly as many descriptors as one that waits there in its first attempt.
TEST(OrvendRepeat, FailedAttemptsLeaveNoDescriptorsBehind) {
    constexpr int Refused = 100;
    constexpr int Short = 100;
    // Returns the number of open descriptors while the client waits, or -1 if that state was not
    // reached. It reports trouble through ADD_FAILURE and a return, because the ASSERT macros of
    // GoogleTest work only in functions that return void.
    auto descriptors_while_waiting = [](int refused, int short_answers) -> int {
        // One script for each short answer, 10 bytes of the 11, and behind them the silent one.
        // The server works through them in order, so the client gets stuck exactly after the
        // failures.
        std::vector<ServerScript> scripts(static_cast<std::size_t>(short_answers),
                                          {ServerAction::Send(WireRecord(SampleRecord).substr(0, 10)), ServerAction::Close()});
        scripts.push_back({ServerAction::Hold()});
        TestServer server(scripts);
        if (!server.ok()) {
            ADD_FAILURE() << "no test server";
            return -1;
        }
        support::TempDir dir;
        RunOptions options;
        options.env = {{"Vaskora2", PortText(server)}};
        if (refused > 0) {
            // With 100 refusals the connect calls 1 to 100 fail in the seam; attempts 101 to 200
            // get the short answers and attempt 201 meets the silent server. Without refusals no
            // rule is set at all.
            options.env.emplace_back("SEAM_FAIL", "connect:ECONNREFUSED:1:" + std::to_string(refused));
        }
        support::ChildProcess child = StartOrvend({"127.0.0.1", "10"}, dir.File("seam.log"), options);
        if (!child.ok()) {
            ADD_FAILURE() << child.error;
            return -1;
        }
        // Refused attempts do not reach the server, so the count to wait for is the short answers
        // plus the held connection: 101 in the long run, 1 in the other.
        const bool waiting = server.WaitConnections(short_answers + 1, 20000);
        // The held connection is accepted; let the client reach its receive.
        support::ReadAvailable(child, 200);
        // Counted while the client is alive and before the signal is sent; afterwards there would
        // be no process left to look at.
        const int count = waiting && support::IsRunning(child) ? support::OpenFdCount(child.pid) : -1;
        EXPECT_TRUE(support::SendSignal(child, SIGTERM));
        EXPECT_EQ(support::WaitExit(child, 10000), ExitStatus::Signal(SIGTERM));
        support::ReadToEnd(child, 1000);
        const std::string refused_line = std::string("server 127.0.0.1 not responding") + Retry;
        const std::string short_line = std::string(IncorrectData) + Retry;
        std::string expected = Banner(server.port(), "127.0.0.1", 10);
        for (int i = 0; i < refused; ++i) {
            expected += refused_line;
        }
        for (int i = 0; i < short_answers; ++i) {
            expected += short_line;
        }
        EXPECT_EQ(child.output, expected);
        return count;
    };
    const int first = descriptors_while_waiting(0, 0);
    const int after_failures = descriptors_while_waiting(Refused, Short);
    // Guards the comparison below: if both runs failed to reach the waiting state, both would give
    // -1 and count as equal.
    ASSERT_GT(first, 0);
    EXPECT_EQ(after_failures, first);
}

// ---- Output to a file -------------------------------------------------------------------------

TEST(OrvendOutput, FileGetsTheSameBytesAsAPipe) {
    TestServer server({Answer(SampleRecord)});
    ASSERT_TRUE(server.ok());
    RunOptions options;
    // The pipe run and the file run use the same options and server. Each makes one good attempt
    // and ends at its second socket, so their outputs can be compared byte for byte.
    options.env = {{"Vaskora2", PortText(server)}, {"SEAM_FAIL", "socket:EMFILE:2"}};
    const std::string expected = Banner(server.port(), "127.0.0.1", 7) + SampleLine + "\r\n";
    const Outcome piped = RunOrvend({"127.0.0.1", "7"}, options);
    EXPECT_EQ(piped.out, expected);
    options.stdout_to_file = true;
    const Outcome filed = RunOrvend({"127.0.0.1", "7"}, options);
    // In the file the first rule and the text share a line and the cycle's output follows
    // directly behind the second rule.
    EXPECT_EQ(filed.out, expected);
    EXPECT_EQ(filed.status, ExitStatus::Code(0));
}

// ---- A mix of faults, attempt by attempt --------------------------------------------------------

// Random attempts, each a refused connection, a good record (alone or with more bytes behind
// it), a short or reset answer, or an invalid record; any close may fail as well. What must
// be written, set and slept follows attempt by attempt.
TEST(OrvendRepeat, RandomMixOfFaultsFollowsTheCycle) {
    const std::uint64_t seed = support::TestSeed();
    // Puts the seed into the message of a failing check, so that the same mix can be drawn again.
    SCOPED_TRACE("VASKORA_SEED=" + std::to_string(seed));
    std::mt19937_64 random(seed);
    // Gives 0 to n - 1, and n must be above zero. The standard fixes the numbers this generator
    // yields, and a plain remainder keeps the draws the same with every standard library, which
    // the distribution classes do not promise.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };

    struct Good {
        Fields record;  // zone value and hundredths are drawn anew
        const char* line;
    };
    const Good goods[] = {
        {SampleRecord, SampleLine},
        {{1997, 1, 5, 8, 3, 9, 0, 0, 0}, "Sun Jan  5  8:03:09 1997"},
        {{1999, 12, 31, 23, 59, 59, 0, 0, 5}, "Fri Dec 31 23:59:59 1999"},
        {{2000, 3, 1, 0, 0, 0, 0, 0, 3}, "Wed Mar  1  0:00:00 2000"},
        {{2024, 2, 29, 12, 30, 45, 0, 0, 4}, "Thu Feb 29 12:30:45 2024"},
    };
    // The months without a 31st. Giving one of them day 31 makes a record invalid in any year,
    // whatever its other fields are.
    const int short_months[] = {2, 4, 6, 9, 11};
    // 71582 is the longest pause that one sleep call holds. A larger choice would be split and
    // need more than the single trace entry written for each pause below.
    const int minutes_choices[] = {1, 7, 10, 71582};
    enum Kind { Refused, Plain, Extra, Short, Reset, Invalid, KindCount };

    // At most 14 attempts: two fault rules each and the final one stay within the seam's 32.
    constexpr int Attempts = 14;
    const int minutes = minutes_choices[pick(4)];
    std::vector<ServerScript> scripts;
    std::string fail_rules;
    Strings trace;
    std::vector<std::pair<std::int64_t, std::int64_t>> settimes;
    std::string out;
    for (int attempt = 1; attempt <= Attempts; ++attempt) {
        const int kind = pick(KindCount);
        const bool close_fails = pick(4) == 0;
        // A copy, because the zone and the hundredths are overwritten next and the table must stay
        // as it is for later attempts.
        Good good = goods[pick(5)];
        // Quarter hours from -840 up to -840 + 15 * 103 = 705. All of them count as real zones, so
        // the expected instant does not depend on where the test runs.
        good.record.timezone = -840 + 15 * pick(104);
        good.record.hundredths = pick(100);
        const std::string wire = WireRecord(good.record);
        bool clock_set = false;
        switch (kind) {
            case Refused:
                // The attempt number serves as the number of the connect call, since each attempt
                // makes one. No script is added: the server does not see this attempt, and an
                // extra script would shift the answers to later ones.
                fail_rules += "connect:ECONNREFUSED:" + std::to_string(attempt) + ":1,";
                trace.push_back("fail connect");
                out += "server 127.0.0.1 not responding";
                break;
            case Plain:
            case Extra:
                // The longer answer is sent in one piece, 15 bytes with the record in front. It
                // must be treated just like the plain one.
                scripts.push_back({ServerAction::Send(kind == Extra ? wire + "more" : wire), ServerAction::Close()});
                trace.push_back("settime");
                // The same rule as in the clock test: local time plus the zone value. With a zone
                // of -60, 23:59:59 becomes 22:59:59 UTC.
                settimes.emplace_back(UtcSeconds(good.record.year, good.record.month, good.record.day,
                                                 good.record.hours, good.record.minutes, good.record.seconds) +
                                          good.record.timezone * 60,
                                      good.record.hundredths * 10000000LL);
                out += std::string(good.line) + "\r\n";
                clock_set = true;
                break;
            case Short:
                scripts.push_back(
                    {ServerAction::Send(wire.substr(0, static_cast<std::size_t>(pick(11)))), ServerAction::Close()});
                out += IncorrectData;
                break;
            case Reset:
                scripts.push_back({ServerAction::Sleep(ResetAfterMs), ServerAction::Reset()});
                out += IncorrectData;
                break;
            default: {
                // Keeps the drawn zone and hundredths, which are valid, so the date is the one
                // reason for refusal. Nothing is added to the trace because the clock is not
                // touched.
                Fields bad = good.record;
                bad.day = 31;
                bad.month = short_months[pick(5)];
                scripts.push_back({ServerAction::Send(WireRecord(bad)), ServerAction::Close()});
                out += "DosSetDateTime failed   rc = 1340";
                break;
            }
        }
        // Stands after the switch because the close comes last in an attempt, so its entry follows
        // the connect or clock entry. Refused attempts close their socket too, which keeps the
        // close count equal to the attempt number.
        if (close_fails) {
            fail_rules += "close:5:" + std::to_string(attempt) + ":1,";
            trace.push_back("fail close");
        }
        // Only a set clock together with a good close counts as success. After a failed close the
        // date line has already ended, so the retry text starts a line of its own.
        if (clock_set && !close_fails) {
            // The long suffix is needed: 71582 * 60000 is 4,294,920,000, too large for an int.
            trace.push_back("sleep " + std::to_string(minutes * 60000LL));
        } else {
            out += Retry;
            trace.push_back("sleep 300000");
        }
    }
    // Every rule before this one ends in a comma, so this last one completes the list. It fails
    // socket 15 and thereby ends the run after the 14 attempts.
    fail_rules += "socket:EMFILE:" + std::to_string(Attempts + 1);
    trace.push_back("fail socket");

    TestServer server(scripts);
    ASSERT_TRUE(server.ok());
    RunOptions options;
    options.env = {{"Vaskora2", PortText(server)}, {"SEAM_FAIL", fail_rules}};
    const Outcome run = RunOrvend({"127.0.0.1", std::to_string(minutes)}, options);
    EXPECT_EQ(run.out, Banner(server.port(), "127.0.0.1", minutes) + out);
    EXPECT_EQ(run.status, ExitStatus::Code(0));
    EXPECT_EQ(run.trace, trace);
    // Asserted before the loop, which reads the log with the indexes of the expected list and
    // would run past its end if a setting were missing.
    ASSERT_EQ(run.log.settimes.size(), settimes.size());
    for (std::size_t i = 0; i < settimes.size(); ++i) {
        EXPECT_EQ(support::SettingProblem(run.log.settimes[i], settimes[i].first, settimes[i].second), "") << i;
    }
    // One connection for each script: the attempts that were not refused each connected once, and
    // no attempt connected twice.
    EXPECT_EQ(server.connections(), static_cast<int>(scripts.size()));
}

}  // namespace
