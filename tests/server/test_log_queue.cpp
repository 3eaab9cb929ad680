// The request log's bookkeeping, one table of cases on an injected clock: places in accept
// order, names before and after their deadline, the bound on waiting lines, the stop, the
// look-ups it starts and the lanes that keep slow reverse zones out of the way of the rest.
#include "server/log_queue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "server/request_line.h"
#include "tests/support/support.h"

namespace {

// The limits are small so that a few steps reach each one. A seventh waiting line passes waiting =
// 6 and sends the oldest out, and a fourth queued look-up passes queued = 3 and drops the oldest.
// With lookups = 4, two hanging look-ups and two prompt ones use up the total, so a slow look-up
// has to wait even though its own lane is free. Changing a number here shifts the times and orders
// expected in the table below.
constexpr LogQueueLimits TestLimits{
    .name_wait = LogMs(5000),
    .waiting = 6,
    .cached = 8,
    .found_life = LogMs(60000),
    .missing_life = LogMs(30000),
    .slow = LogMs(1000),
    .slow_life = LogMs(300000),
    .prompt_lookups = 2,
    .slow_lookups = 1,
    .lookups = 4,
    .queued = 3,
};

// A colon decides the family, since IPv4 text has none. A malformed address is reported as a test
// failure with its text, but the run goes on with whatever the bytes then hold.
NetAddress Address(const std::string& text) {
    NetAddress address;
    address.family = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    EXPECT_EQ(inet_pton(address.family, text.c_str(), address.bytes.data()), 1) << text;
    return address;
}

// The reverse of Address, used to compare started look-ups as text. inet_ntop writes IPv6 in its
// short lower-case form, so expected look-ups must be spelled that way, as in 2001:db8:0:2::9. The
// buffer size fits either family with its closing null.
std::string Text(const NetAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.family, address.bytes.data(), text, sizeof text);
    return text;
}

enum class Op { Hand, Request, Failed, Line, Name, Stop, Take };

// One record serves all operations, and fields an operation does not use keep their defaults. For
// Take the defaults are expectations too: no lines, no look-ups, not finished and no wake time.
struct Step {
    Op op;
    int ms = 0;                  // the time of the call
    std::uint64_t place = 0;     // Hand: places handed out in all; Request, Failed, Line: the place
    std::string address;         // Request, Name
    std::string text;            // Request: the tail; Line: the line; Name: the name
    int took_ms = 0;             // Name
    // Take: what must be due.
    std::vector<std::string> lines;
    // Compared in order, because the order in which look-ups start is part of what is tested.
    std::vector<std::string> lookups;
    bool finished = false;
    // A point on the test clock, not a delay: a look-up started at 1 with slow = 1000 gives 1001.
    // Left empty, it demands that the queue asks for no wake at all.
    std::optional<int> wake_ms;
};

// Hand, Line and Stop leave ms at 0 because the queue calls behind them take no time.
Step Make(Op op, int ms = 0) {
    Step step;
    step.op = op;
    step.ms = ms;
    return step;
}
// The number is a running total, not an increment: Hand(2) after Hand(1) adds just place 1.
Step Hand(std::uint64_t handed) {
    Step step = Make(Op::Hand);
    step.place = handed;
    return step;
}
// Each request gets the same tail, which is why the expected request lines below end in " - ok".
Step Request(int ms, std::uint64_t place, std::string address) {
    Step step = Make(Op::Request, ms);
    step.place = place;
    step.address = std::move(address);
    step.text = " - ok";
    return step;
}
// Takes no address: the test loop fills in the zero IPv4 address and the name "unknown host"
// itself.
Step Failed(int ms, std::uint64_t place) {
    Step step = Make(Op::Failed, ms);
    step.place = place;
    return step;
}
Step Line(std::uint64_t place, std::string text) {
    Step step = Make(Op::Line);
    step.place = place;
    step.text = std::move(text);
    return step;
}
// The duration is given apart from the time of the call, as the queue is told it and cases rely on
// it: an answer of "hostname not found" after 1 ms is asked again, while one after 1998 ms, beyond
// slow = 1000, is kept.
Step Name(int ms, std::string address, std::string name, int took_ms) {
    Step step = Make(Op::Name, ms);
    step.address = std::move(address);
    step.text = std::move(name);
    step.took_ms = took_ms;
    return step;
}
Step Stop() { return Make(Op::Stop); }
// The defaults make the common check short: Take(0, {}) states that nothing at all is due.
Step Take(int ms, std::vector<std::string> lines, std::vector<std::string> lookups = {},
          std::optional<int> wake_ms = std::nullopt, bool finished = false) {
    Step step = Make(Op::Take, ms);
    step.lines = std::move(lines);
    step.lookups = std::move(lookups);
    step.wake_ms = wake_ms;
    step.finished = finished;
    return step;
}

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// Request lines as the log writes them, for the addresses the cases use.
const std::string A = "TCP: request from alpha (010.000.000.005) - ok";
// The constants ending in 0, and S1 and S2, are lines that went out without a name. IPv4 parts are
// padded to three digits here, while the steps use the plain form.
const std::string A0 = "TCP: request from hostname not found (010.000.000.005) - ok";
const std::string B = "TCP: request from beta (010.000.001.006) - ok";
const std::string B0 = "TCP: request from hostname not found (010.000.001.006) - ok";
const std::string C0 = "TCP: request from hostname not found (010.000.002.007) - ok";
const std::string S1 = "TCP: request from hostname not found (192.000.002.001) - ok";
const std::string S2 = "TCP: request from hostname not found (192.000.002.002) - ok";
// The line a Failed step leads to, with its name supplied by the fill and not by a look-up.
const std::string Unknown = "TCP: request from unknown host (000.000.000.000) - ok";
// IPv6 addresses are written in their short form, without the padding of the IPv4 ones.
const std::string Six = "TCP: request from six (2001:db8::5) - ok";

// Each case starts from an empty queue at time 0. In the first, both look-ups start with the Take
// at 1, so the queue wants waking at 1001, when they count as hanging, well before the first
// line's deadline at 5000. Beta arrives at 5, but place 1 stays behind place 0; alpha at 7
// releases both. In the case of a kept name, half of found_life is 30000: the request at 29000
// uses the name without a look-up, and the one at 31000 still goes out at once but starts a fresh
// look-up.
const Case Cases[] = {
    {"a line waits for its name, and the next waits behind it",
     {Hand(2), Request(0, 0, "10.0.0.5"), Request(1, 1, "10.0.1.6"),
      Take(1, {}, {"10.0.1.6", "10.0.0.5"}, 1001),
      Name(5, "10.0.1.6", "beta", 4), Take(5, {}, {}, 1001),
      Name(7, "10.0.0.5", "alpha", 7), Take(7, {A, B})}},
    {"a name after its line's deadline: the line goes out without it, the next request has it",
     {Hand(1), Request(0, 0, "10.0.0.5"), Take(0, {}, {"10.0.0.5"}, 1000),
      Take(4999, {}, {}, 5000), Take(5000, {A0}),
      Name(6000, "10.0.0.5", "alpha", 6000),
      Hand(2), Request(6001, 1, "10.0.0.5"), Take(6001, {A})}},
    {"one look-up for an address asked twice; its name serves both lines",
     {Hand(2), Request(0, 0, "10.0.0.5"), Request(1, 1, "10.0.0.5"), Take(1, {}, {"10.0.0.5"}, 1001),
      Name(3, "10.0.0.5", "alpha", 3), Take(3, {A, A})}},
    {"more lines waiting than the bound: the oldest goes out without its name",
     {Hand(7), Request(0, 0, "10.0.0.5"), Request(0, 1, "10.0.0.5"), Request(0, 2, "10.0.0.5"),
      Request(0, 3, "10.0.0.5"), Request(0, 4, "10.0.0.5"), Request(0, 5, "10.0.0.5"),
      Take(0, {}, {"10.0.0.5"}, 1000), Request(1, 6, "10.0.0.5"), Take(1, {A0}, {}, 1000)}},
    {"lines of their own keep their place among the requests",
     {Hand(3), Line(0, "first"), Request(0, 1, "10.0.0.5"), Line(2, "last"),
      Take(0, {"first"}, {"10.0.0.5"}, 1000), Name(2, "10.0.0.5", "alpha", 2), Take(2, {A, "last"})}},
    {"a place filled out of order waits for the one before it",
     {Hand(2), Line(1, "second"), Take(0, {}), Line(0, "first"), Take(0, {"first", "second"})}},
    {"a failed accept's line needs no look-up",
     {Hand(1), Failed(0, 0), Take(0, {Unknown})}},
    {"a stop writes every filled place, unnamed ones as not found, and waits for the rest",
     {Hand(3), Request(0, 0, "10.0.0.5"), Line(1, "close"), Take(0, {}, {"10.0.0.5"}, 1000), Stop(),
      Take(1, {A0, "close"}), Request(2, 2, "10.0.1.6"), Take(2, {B0}, {}, std::nullopt, true)}},
    {"a stop with nothing under way is finished at once and starts no look-up",
     {Hand(1), Request(0, 0, "10.0.0.5"), Stop(), Take(0, {A0}, {}, std::nullopt, true)}},
    {"a name is kept, and asked again once half its life has passed",
     {Hand(1), Request(0, 0, "10.0.0.5"), Take(0, {}, {"10.0.0.5"}, 1000), Name(1, "10.0.0.5", "alpha", 1),
      Take(1, {A}), Hand(2), Request(29000, 1, "10.0.0.5"), Take(29000, {A}),
      Hand(3), Request(31000, 2, "10.0.0.5"), Take(31000, {A}, {"10.0.0.5"}, 32000),
      Name(31001, "10.0.0.5", "alpha", 1), Hand(4), Request(90000, 3, "10.0.0.5"),
      // Past the first name's life, the refreshed one serves.
      Take(90000, {A}, {"10.0.0.5"}, 91000)}},
    {"a quick no-name is asked again; a slow one is kept",
     {Hand(1), Request(0, 0, "10.0.0.5"), Take(0, {}, {"10.0.0.5"}, 1000), Name(1, "10.0.0.5", "hostname not found", 1),
      Take(1, {A0}), Hand(2), Request(2, 1, "10.0.0.5"), Take(2, {}, {"10.0.0.5"}, 1002),
      Name(2000, "10.0.0.5", "hostname not found", 1998), Take(2000, {A0}),
      Hand(3), Request(2001, 2, "10.0.0.5"), Take(2001, {A0})}},
    {"look-ups wait for a free resolver and start newest first",
     {Hand(3), Request(0, 0, "10.0.0.5"), Request(0, 1, "10.0.1.6"), Request(0, 2, "10.0.2.7"),
      Take(0, {}, {"10.0.2.7", "10.0.1.6"}, 1000),
      Name(5, "10.0.1.6", "hostname not found", 5), Take(5, {}, {"10.0.0.5"}, 1000)}},
    {"a full lane gives up its oldest look-up, whose line goes out at once",
     {Hand(6), Request(0, 0, "10.0.0.5"), Request(0, 1, "10.0.1.6"), Take(0, {}, {"10.0.1.6", "10.0.0.5"}, 1000),
      Request(1, 2, "10.0.2.7"), Request(1, 3, "10.0.3.8"), Request(1, 4, "10.0.4.9"), Request(1, 5, "10.0.5.10"),
      Name(2, "10.0.0.5", "alpha", 2), Name(2, "10.0.1.6", "beta", 2),
      Take(2, {A, B, C0}, {"10.0.5.10", "10.0.4.9"}, 1002)}},
    {"a look-up that hangs marks its network slow: that network's callers take the slow lane",
     {Hand(4), Request(0, 0, "192.0.2.1"), Take(0, {}, {"192.0.2.1"}, 1000),
      // Still prompt: the look-up has not hung long enough yet.
      Request(999, 1, "192.0.2.2"), Take(999, {}, {"192.0.2.2"}, 1000),
      Request(1000, 2, "192.0.2.3"), Request(1000, 3, "10.0.0.5"),
      // Both hang now; 192.0.2.3 goes to the slow lane, 10.0.0.5 gets a prompt resolver at once.
      Take(1000, {}, {"10.0.0.5", "192.0.2.3"}, 1999),
      Name(1001, "10.0.0.5", "alpha", 1), Take(1001, {}, {}, 1999),
      Take(5000, {S1}, {}, 5999), Take(5999, {S2}, {}, 6000)}},
    {"the slow lane has its own resolvers, and the bound in all holds",
     {Hand(6), Request(0, 0, "192.0.2.1"), Request(0, 1, "192.0.2.2"), Take(0, {}, {"192.0.2.2", "192.0.2.1"}, 1000),
      Take(1000, {}, {}, 5000), Request(1001, 2, "192.0.2.3"), Request(1001, 3, "192.0.2.4"),
      Request(1001, 4, "10.0.0.5"), Request(1001, 5, "10.0.1.6"),
      // Four running at most: the two hanging and two prompt ones; the slow lane waits.
      Take(1001, {}, {"10.0.1.6", "10.0.0.5"}, 2001),
      Name(1002, "10.0.1.6", "beta", 1), Take(1002, {}, {"192.0.2.4"}, 2001)}},
    {"IPv6 callers are named, and their network is their /48",
     {Hand(5), Request(0, 0, "2001:db8::5"), Take(0, {}, {"2001:db8::5"}, 1000),
      Name(1, "2001:db8::5", "six", 1), Take(1, {Six}),
      Request(2, 1, "2001:db8::6"), Take(2, {}, {"2001:db8::6"}, 1002), Take(1002, {}, {}, 5002),
      // 2001:db8::/48 is slow now: its callers share the one slow resolver; others go on.
      Request(1003, 2, "2001:db8:0:1::9"), Request(1003, 3, "2001:db8:0:2::9"), Request(1003, 4, "2001:db9::5"),
      Take(1003, {}, {"2001:db9::5", "2001:db8:0:2::9"}, 2003)}},
};

// Steps of a case share one queue, so each expectation depends on all steps before it. The checks
// do not abort, so one wrong step can make later ones in the same case fail as well; the first
// failure reported is the one to look at.
TEST(LogQueue, Cases) {
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        LogQueue queue(TestLimits);
        int index = 0;
        for (const Step& step : c.steps) {
            // Steps are counted from 0, and Hand, Stop and the like count too.
            SCOPED_TRACE("step " + std::to_string(index++));
            // Time comes from the table alone and nothing sleeps, so a deadline can be tested to
            // the millisecond: 4999 holds a line back and 5000 lets it go.
            const LogMs now(step.ms);
            switch (step.op) {
            case Op::Hand:
                queue.Handed(step.place);
                break;
            case Op::Request:
                // The empty name with true makes the queue look the caller up. The Failed fill
                // below passes false with a ready name, and its line is due at once with no
                // look-up.
                queue.FillRequest(step.place, RequestFill{Address(step.address), true, "", step.text, {}}, now);
                break;
            case Op::Failed:
                queue.FillRequest(step.place, RequestFill{Ipv4Address(0), false, "unknown host", " - ok", {}}, now);
                break;
            case Op::Line:
                queue.FillLine(step.place, step.text);
                break;
            case Op::Name:
                queue.NameFound(Address(step.address), step.text, LogMs(step.took_ms), now);
                break;
            case Op::Stop:
                queue.Stop();
                break;
            case Op::Take: {
                // TakeDue hands over what it returns: lines and look-ups taken here are not due
                // again in a later Take. It is also the moment a look-up starts, so its hanging
                // time runs from this call and not from the request.
                const LogDue due = queue.TakeDue(now);
                EXPECT_EQ(due.lines, step.lines);
                std::vector<std::string> started;
                for (const NetAddress& address : due.lookups) {
                    started.push_back(Text(address));
                }
                EXPECT_EQ(started, step.lookups);
                EXPECT_EQ(due.finished, step.finished);
                // An absent wake and an unwanted one both have to match, so the optional is
                // compared whole. The count is narrowed to int, which is ample for the table's
                // times.
                EXPECT_EQ(due.wake ? std::optional<int>(static_cast<int>(due.wake->count())) : std::nullopt,
                          step.wake_ms);
                break;
            }
            }
        }
    }
}

// A request's lines below it (a failed shutdown) follow it at once, and every written place
// gives its room back: as many places as lines of their own and requests went out.
TEST(LogQueue, LinesBelowARequestFollowItAndEveryWrittenPlaceIsCounted) {
    LogQueue queue(TestLimits);
    // Opens places 0 to 2, which are then filled with a request, a line of its own and a second
    // request from the same caller.
    queue.Handed(3);
    queue.FillRequest(0, RequestFill{Address("10.0.0.5"), true, "", " - ok", {"Socket shutdown failed - rc: -1"}},
                      LogMs(0));
    queue.FillLine(1, "TCP accept rc: -1");
    queue.FillRequest(2, RequestFill{Address("10.0.0.5"), true, "", " - ok", {}}, LogMs(0));
    // Place 1 is complete but sits behind place 0, which has no name yet, so nothing is written.
    // This call also starts the look-up that the next line answers.
    EXPECT_EQ(queue.TakeDue(LogMs(0)).places_written, 0u);
    queue.NameFound(Address("10.0.0.5"), "alpha", LogMs(1), LogMs(1));
    const LogDue due = queue.TakeDue(LogMs(1));
    // Four lines for three places: the shutdown line belongs to place 0 and must come before place
    // 1, and it does not count as a place. One answer names both requests.
    EXPECT_EQ(due.lines, (std::vector<std::string>{A, "Socket shutdown failed - rc: -1", "TCP accept rc: -1", A}));
    EXPECT_EQ(due.places_written, 3u);
}

}  // namespace

namespace {

// The place a written line belongs to, from the tail the walk below gives each place.
std::optional<std::uint64_t> PlaceOfLine(const std::string& line) {
    // Searching from the end finds the tail even if the same characters stood earlier in the line.
    // For "line #12" the match is at 4, and the digits begin two characters on, at 6.
    const std::size_t at = line.rfind(" #");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(line.substr(at + 2));
}

}  // namespace

// A random walk of hand-outs, fills (in order and out of it), names, passing time and a stop
// at a random moment. Whatever the order: every place is written exactly once and in place
// order, a request line's name is the one found for its caller or none, look-ups stay within
// their bounds and none starts after the stop, and the stop finishes once all is written.
TEST(LogQueue, ARandomWalkKeepsOrderBoundsAndTheStop) {
    // All 200 walks draw from this one generator, so a failing walk depends on those before it:
    // repeat the whole test with the printed seed, not a single walk.
    const std::uint64_t seed = support::TestSeed();
    std::mt19937_64 random(seed);
    // Gives 0 to n - 1. n must be above zero, which is why the branches below test for an empty
    // list before picking from it.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
    const std::vector<std::string> callers = {"10.0.0.5", "10.0.0.6", "10.0.1.5", "192.0.2.1",
                                              "192.0.2.2", "2001:db8::5", "2001:db8:1::5"};
    const std::map<std::string, std::string> names = {{"10.0.0.5", "alpha"}, {"10.0.1.5", "beta"},
                                                     {"192.0.2.2", "gamma"}, {"2001:db8::5", "six"}};
    for (int walk = 0; walk < 200; ++walk) {
        SCOPED_TRACE("walk " + std::to_string(walk) + ", VASKORA_SEED=" + std::to_string(seed));
        LogQueue queue(TestLimits);
        int now = 0;
        std::uint64_t handed = 0;
        // Places handed out and not yet filled, kept in ascending order, so the front is the
        // oldest.
        std::vector<std::uint64_t> unfilled;
        std::map<std::uint64_t, std::string> caller_of;  // requests' callers by place
        std::vector<std::string> running;                // look-ups started, not yet answered
        // The place the next line must have. As places start at 0, it is also the number written
        // so far.
        std::uint64_t next_written = 0;
        bool stopped = false;
        bool finished = false;
        const int steps = 50 + pick(150);
        // Below steps, so the stop falls within the walk proper. At 0 the queue is stopped before
        // any place is handed out and has to finish with nothing written.
        const int stop_at = pick(steps);
        // The 400 extra steps are for draining. A step hands out at most one place, so fewer than
        // 200 can be unfilled when the drain begins, and each drain step fills one.
        for (int step = 0; step < steps + 400 && !finished; ++step) {
            if (step == stop_at) {
                queue.Stop();
                stopped = true;
            }
            // Of six choices, three let time pass. In the drain only time passes here, so look-ups
            // still running are not answered any more and the stop must finish without them.
            const int what = step >= steps ? 3 + pick(2) : pick(6);
            // No place is handed out after the stop, but fills and names go on, as work under way
            // would.
            if (what == 0 && !stopped) {
                // The queue is told the new total, so the place just opened is one less.
                queue.Handed(++handed);
                unfilled.push_back(handed - 1);
            } else if (what == 1 && !unfilled.empty()) {
                // Mostly in order, sometimes not.
                const std::size_t at = pick(4) == 0 ? static_cast<std::size_t>(pick(static_cast<int>(unfilled.size()))) : 0;
                const std::uint64_t place = unfilled[at];
                unfilled.erase(unfilled.begin() + static_cast<std::ptrdiff_t>(at));
                // About one fill in five is a line of its own. Both kinds end in " #" and the
                // place, which is what PlaceOfLine reads back.
                if (pick(5) == 0) {
                    queue.FillLine(place, "line #" + std::to_string(place));
                } else {
                    const std::string& caller = callers[static_cast<std::size_t>(pick(static_cast<int>(callers.size())))];
                    // Recorded for requests only: the check on names below skips places missing
                    // from this map.
                    caller_of[place] = caller;
                    queue.FillRequest(place, RequestFill{Address(caller), true, "", " #" + std::to_string(place), {}},
                                      LogMs(now));
                }
            } else if (what == 2 && !running.empty()) {
                const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(running.size())));
                // A copy, because the erase that follows would leave a reference to the wrong
                // element or to none.
                const std::string caller = running[at];
                running.erase(running.begin() + static_cast<std::ptrdiff_t>(at));
                const auto found = names.find(caller);
                // About one answer in three takes 1000 to 9999 ms, at or beyond the slow limit,
                // and the rest under 50 ms. The duration is drawn independently of the walk's
                // clock, so it need not match the time since the look-up started.
                const int took = pick(3) == 0 ? 1000 + pick(9000) : pick(50);
                queue.NameFound(Address(caller), found != names.end() ? found->second : "hostname not found",
                                LogMs(took), LogMs(now));
            } else if (what >= 3) {
                // Small steps keep requests close together, while a jump of up to 5999 ms can
                // carry lines past their 5000 ms deadline and look-ups past the 1000 ms after
                // which they hang.
                now += pick(3) == 0 ? pick(6000) : pick(20);
            }
            // After the walk, the rest is filled so that the stop can finish.
            if (step >= steps && !unfilled.empty()) {
                const std::uint64_t place = unfilled.front();
                unfilled.erase(unfilled.begin());
                queue.FillLine(place, "line #" + std::to_string(place));
            }
            if (step >= steps && !stopped) {
                queue.Stop();
                stopped = true;
            }
            // Called on every step, even one that changed nothing, so each intermediate state is
            // checked.
            const LogDue due = queue.TakeDue(LogMs(now));
            EXPECT_TRUE(!stopped || due.lookups.empty()) << "a look-up started after the stop";
            for (const NetAddress& address : due.lookups) {
                running.push_back(Text(address));
            }
            // running shrinks only when an answer is delivered, so hanging look-ups still count
            // against the total of four.
            EXPECT_LE(running.size(), TestLimits.lookups);
            EXPECT_EQ(due.places_written, due.lines.size()) << "one line per place here";
            for (const std::string& line : due.lines) {
                const std::optional<std::uint64_t> place = PlaceOfLine(line);
                // Ends the test on failure, since the place is dereferenced next.
                ASSERT_TRUE(place.has_value()) << line;
                // Equality with the expected place catches repeats, gaps and swaps alike. Going on
                // from the place actually seen keeps one gap from failing every later line.
                EXPECT_EQ(*place, next_written) << "out of place order: " << line;
                next_written = *place + 1;
                if (const auto request = caller_of.find(*place); request != caller_of.end()) {
                    const auto found = names.find(request->second);
                    // For a caller without an entry in names this is the same text as unnamed, so
                    // just one form is accepted.
                    const std::string named = RequestLineText(
                        HostText(found != names.end() ? found->second : "hostname not found", Address(request->second)),
                        " #" + std::to_string(*place));
                    const std::string unnamed = RequestLineText(HostText("hostname not found", Address(request->second)),
                                                                " #" + std::to_string(*place));
                    // Either form is right, because a line can go out before its answer through
                    // its deadline, the waiting bound, a dropped look-up or the stop. Another
                    // caller's name fails.
                    EXPECT_TRUE(line == named || line == unnamed) << line;
                }
            }
            // Finishing is allowed only after the stop and with every place handed out written;
            // finishing later than that is not an error at this point.
            EXPECT_TRUE(!due.finished || (stopped && next_written == handed)) << "finished with places unwritten";
            finished = due.finished;
        }
        EXPECT_TRUE(finished) << "the stop never finished: " << next_written << " of " << handed << " written";
        // Checked apart from finished, so lost places show up by number as well.
        EXPECT_EQ(next_written, handed);
    }
}
