// The log's core as its loop uses it, one table of cases on an injected clock: a caller's
// name looked up once and kept, the lack of one kept or asked again by how the look-up ended,
// a kept name renewed while it serves, look-ups given up by their limit, callers left unnamed
// when no look-up has room, and the stop. Then a random walk of all of it.
#include "server/log_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "server/request_line.h"
#include "tests/server/address_from_text.h"
#include "tests/support/support.h"

namespace {

using Ms = std::chrono::milliseconds;

// The wake times expected in the table follow from the look-up limit of 4000 ms, counted from the
// request and not from the start: a request at 0 first taken at 1 wakes at 4000, and one at 30001
// wakes at 34001. Two look-ups may be awaited and one more held after being given up, so a third
// caller at once already forces the oldest out.
const LogLimits TestLimits{
    .book = {.name_wait = Ms(5000), .waiting_bytes = 1 << 20, .output_bytes = 1 << 20, .resume_bytes = 1 << 19},
    .names = {.found_life = Ms(60000), .refresh_after = Ms(30000), .missing_life = Ms(30000), .bytes = 1 << 20},
    .lookups = {.running = 2, .given_up = 1, .fresh = 8, .fresh_age = Ms(100), .queued = 4, .limit = Ms(4000)},
};

enum class Op { Request, Failed, Ended, Stop, Take };

// A step sets just the members its operation reads, as marked beside them; the others keep their
// defaults and are not looked at.
struct Step {
    Op op;
    int ms = 0;
    std::uint64_t place = 0;              // Request, Failed
    std::string address;                  // Request
    std::uint64_t ticket = 0;             // Ended
    LookupEnd end = LookupEnd::Found;     // Ended
    std::string name;                     // Ended
    std::vector<std::string> lines;       // Take: what went out, without line ends
    std::vector<std::string> lookups;     // Take: started, "address#ticket"
    // A time on the injected clock, not a delay from the step; empty means the queue must ask for
    // no wake at all.
    std::optional<int> wake;              // Take
    bool finished = false;                // Take
};

Step Request(int ms, std::uint64_t place, std::string address) {
    Step step; step.op = Op::Request; step.ms = ms; step.place = place; step.address = std::move(address); return step;
}
Step Failed(int ms, std::uint64_t place) { Step step; step.op = Op::Failed; step.ms = ms; step.place = place; return step; }
Step Ended(int ms, std::uint64_t ticket, LookupEnd end, std::string name = {}) {
    Step step; step.op = Op::Ended; step.ms = ms; step.ticket = ticket; step.end = end; step.name = std::move(name); return step;
}
// Carries no time because the queue's Stop takes none; what it changed is seen at the next Take.
Step Stop() { Step step; step.op = Op::Stop; return step; }
// An argument left out is still checked: no look-up may start, no wake may be asked for, and the
// queue must not be finished.
Step Take(int ms, std::vector<std::string> lines, std::vector<std::string> lookups = {},
          std::optional<int> wake = std::nullopt, bool finished = false) {
    Step step; step.op = Op::Take; step.ms = ms; step.lines = std::move(lines); step.lookups = std::move(lookups); step.wake = wake; step.finished = finished; return step;
}

// Sunday 13 October 1996, 09:05:07.42 at UTC+1.
constexpr TimeRecord Record{9, 5, 7, 42, 13, 10, 1996, -60, 0};
// The hour is padded with a blank to two places, hence two blanks before the 9; the record's 42
// hundredths do not show.
const std::string Ok = " - Sun Oct 13  9:05:07 1996 - OK.";

// A caller answered in full.
AnswerFacts Answered(const NetAddress& caller) {
    // A count of 11 sent makes the line end in the date and OK; the members not set here keep
    // their defaults, which add no line about a failed shutdown.
    AnswerFacts facts;
    facts.caller = caller;
    facts.record = Record;
    facts.sent = 11;
    return facts;
}

const std::string A = "TCP: request from alpha (010.000.000.005)" + Ok;
const std::string A0 = "TCP: request from hostname not found (010.000.000.005)" + Ok;
const std::string B = "TCP: request from beta (010.000.001.006)" + Ok;
const std::string B0 = "TCP: request from hostname not found (010.000.001.006)" + Ok;
const std::string C0 = "TCP: request from hostname not found (010.000.002.007)" + Ok;
// A failed accept: no caller (the record never filled), the send and shutdown failed.
const std::string Unknown = "TCP: request from unknown host (000.000.000.000) - socket send rc: -1";
const std::string ShutdownFailed = "Socket shutdown failed - rc: -1";

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// Tickets count from 1 in each case, in the order the look-ups start. In the case of the look-ups'
// bound, three callers at 0 start #1 to #3 and #1 is given up at once, so A0 goes out in the same
// Take. The caller at 1 gets no start, because two are awaited and one given up is still held.
// When #2 and #3 end at 2 there is room for #4, whose wake is 4001 as it was wanted at 1.
const Case Cases[] = {
    {"one look-up for a caller asked twice; its name serves both lines and is kept",
     {Request(0, 0, "10.0.0.5"), Request(1, 1, "10.0.0.5"), Take(1, {}, {"10.0.0.5#1"}, 4000),
      Ended(3, 1, LookupEnd::Found, "alpha"), Take(3, {A, A}), Request(10, 2, "10.0.0.5"), Take(10, {A})}},
    {"a kept name serves at once and, past its refresh time, is asked again while it serves",
     {Request(0, 0, "10.0.0.5"), Take(0, {}, {"10.0.0.5#1"}, 4000), Ended(1, 1, LookupEnd::Found, "alpha"),
      Take(1, {A}), Request(30001, 1, "10.0.0.5"), Take(30001, {A}, {"10.0.0.5#2"}, 34001),
      // Past the first name's life, the renewed one serves, and is not asked again yet.
      Ended(30030, 2, LookupEnd::Found, "alpha"), Request(60010, 2, "10.0.0.5"), Take(60010, {A})}},
    {"no name, or none in time, is kept; a failed look-up is asked again next time",
     {Request(0, 0, "10.0.0.5"), Request(0, 1, "10.0.1.6"), Take(0, {}, {"10.0.0.5#1", "10.0.1.6#2"}, 4000),
      Ended(1, 1, LookupEnd::Missing), Ended(1, 2, LookupEnd::Failed), Take(1, {A0, B0}),
      Request(2, 2, "10.0.0.5"), Request(2, 3, "10.0.1.6"), Take(2, {A0}, {"10.0.1.6#3"}, 4002)}},
    {"a look-up past its limit is given up and its lines go out unnamed; its late answer is kept",
     {Request(0, 0, "10.0.0.5"), Take(0, {}, {"10.0.0.5#1"}, 4000), Take(4000, {A0}),
      Ended(4500, 1, LookupEnd::Found, "alpha"), Request(4600, 1, "10.0.0.5"), Take(4600, {A})}},
    {"beyond the look-ups' bound the oldest is given up; a newcomer waits its turn",
     {Request(0, 0, "10.0.0.5"), Request(0, 1, "10.0.1.6"), Request(0, 2, "10.0.2.7"),
      Take(0, {A0}, {"10.0.0.5#1", "10.0.1.6#2", "10.0.2.7#3"}, 4000), Request(1, 3, "10.0.3.8"),
      Take(1, {}, {}, 4000), Ended(2, 2, LookupEnd::Found, "beta"), Ended(2, 3, LookupEnd::Missing),
      Take(2, {B, C0}, {"10.0.3.8#4"}, 4001)}},
    {"a failed accept's line needs no look-up",
     {Failed(0, 0), Take(0, {Unknown, ShutdownFailed})}},
    {"a stop writes every filled place, a name not known yet as not found, and starts no look-up",
     {Request(0, 0, "10.0.0.5"), Take(0, {}, {"10.0.0.5#1"}, 4000), Stop(), Request(1, 1, "10.0.1.6"),
      Take(1, {A0, B0}, {}, std::nullopt, true), Ended(2, 1, LookupEnd::Found, "alpha"), Take(2, {}, {}, std::nullopt, true)}},
};

TEST(LogQueue, Cases) {
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        LogQueue queue(TestLimits);
        // The number of places handed out so far, which is one more than the highest place. Taking
        // the maximum keeps it from falling if a case fills its places out of order.
        std::uint64_t handed = 0;
        int index = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(index++));
            const Ms now(step.ms);
            switch (step.op) {
            case Op::Request:
                handed = std::max(handed, step.place + 1);
                // A place is handed out before it is filled, so filling place 0 first needs
                // Handed(1).
                queue.Handed(handed);
                queue.FillRequest(step.place, Answered(Address(step.address)), now);
                break;
            case Op::Failed: {
                handed = std::max(handed, step.place + 1);
                queue.Handed(handed);
                AnswerFacts facts;
                // The zero address together with accepted being false gives "unknown host" in the
                // line, not "hostname not found". The record is set but does not show, since a
                // send of -1 puts the return code where the date would be.
                facts.caller = Ipv4Address(0);
                facts.accepted = false;
                facts.record = Record;
                facts.sent = -1;
                facts.shut = -1;
                queue.FillRequest(step.place, facts, now);
                break;
            }
            case Op::Ended:
                // The ticket may belong to a look-up already given up, or come after the stop. In
                // the case of the limit, the answer at 4500 writes no line but names the caller's
                // next request at 4600.
                queue.LookupEnded(step.ticket, step.end, step.name, now);
                break;
            case Op::Stop:
                queue.Stop();
                break;
            case Op::Take: {
                // Comes before any output is read, because NextPiece gets no time: a limit reached
                // by now takes effect here. At 4000 this call gives #1 up, and only then is A0
                // there to be read.
                const LogDue due = queue.TakeDue(now);
                std::vector<std::string> started;
                for (const LookupStart& start : due.lookups) {
                    started.push_back(AddressText(start.address) + "#" + std::to_string(start.ticket));
                }
                EXPECT_EQ(started, step.lookups);
                std::string out;
                // Drains all that is ready. A piece is a view that owns nothing, so its bytes are
                // copied before Written reports them as taken; an empty piece means there is
                // nothing more to write now.
                for (std::string_view piece = queue.NextPiece(4096); !piece.empty(); piece = queue.NextPiece(4096)) {
                    out += piece;
                    queue.Written(piece.size());
                }
                std::vector<std::string> lines;
                // Cuts the output at each CR LF and steps over both characters: in "a\r\nb\r\n"
                // the ends are found at 1 and 4, and the search goes on from 3 and 6.
                for (std::size_t at = 0, end = out.find("\r\n"); end != std::string::npos; end = out.find("\r\n", at)) {
                    lines.push_back(out.substr(at, end - at));
                    at = end + 2;
                }
                EXPECT_EQ(lines, step.lines);
                EXPECT_EQ(due.wake ? std::optional<int>(static_cast<int>(due.wake->count())) : std::nullopt, step.wake);
                // Asked after the output was drained, since a stop is finished only when its lines
                // have been written.
                EXPECT_EQ(queue.Book().Finished(), step.finished);
                break;
            }
            }
        }
    }
}

// The walk below tells its places apart by what each wrote: a line of its own "line #<place>",
// a request a failed send whose result is -1 - place.
AnswerFacts FactsOfPlace(const NetAddress& caller, std::uint64_t place) {
    AnswerFacts facts = Answered(caller);
    // Each place gets its own negative result, 0 giving -1 and 7 giving -8. None can be the 11 of
    // a full answer, so the number always reaches the line. A walk hands out fewer than 200
    // places, so the cast loses nothing.
    facts.sent = -1 - static_cast<std::int32_t>(place);
    return facts;
}
// Must stay in step with FactsOfPlace: place 7 has the tail " - socket send rc: -8".
std::string TailOfPlace(std::uint64_t place) { return " - socket send rc: -" + std::to_string(place + 1); }

// The place a written line belongs to.
std::optional<std::uint64_t> PlaceOfLine(const std::string& line) {
    // The place's own lines are tried first; no name or address in the walk contains " #". From
    // "line #12" the text after the two characters is "12".
    if (const std::size_t at = line.rfind(" #"); at != std::string::npos) {
        return std::stoull(line.substr(at + 2));
    }
    if (const std::size_t at = line.rfind(" rc: -"); at != std::string::npos) {
        // Undoes the shift by one: " rc: -" is six characters long, and the 8 behind it stands for
        // place 7.
        return std::stoull(line.substr(at + 6)) - 1;
    }
    return std::nullopt;
}

// A random walk of hand-outs, fills (in order and out of it), answers in any order, passing
// time, an output that takes a little or a lot, and a stop at a random moment. Whatever the
// order: every place is written exactly once and in place order, a request line's name is
// its caller's or none, look-ups stay within their bounds and none starts after the stop,
// and the stop finishes once all is written.
TEST(LogQueue, ARandomWalkKeepsOrderBoundsAndTheStop) {
    // One random stream runs through all the walks, so a walk depends on every pick before it. To
    // repeat a failing one, start from the printed seed at walk 0.
    const std::uint64_t seed = support::TestSeed();
    std::mt19937_64 random(seed);
    // Gives 0 to n - 1. The bound must be above zero, which is why picks from a list come after a
    // check that it is not empty.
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
        // Places handed out but not filled yet, oldest first.
        std::vector<std::uint64_t> unfilled;
        // Holds request places only; a place missing here wrote a line of its own.
        std::map<std::uint64_t, std::string> caller_of;
        // Plays the resolver: every look-up started and not yet answered, including those the
        // queue has given up.
        std::vector<LookupStart> running;
        std::uint64_t next_written = 0;
        // Bytes written whose line end has not come yet; they carry over to later steps.
        std::string partial;
        bool stopped = false;
        bool finished = false;
        const int steps = 50 + pick(150);
        const int stop_at = pick(steps);
        // The first part does everything at random; the 400 steps after it only give the stop time
        // to finish. The stop falls within the first part, at any step from its very first.
        for (int step = 0; step < steps + 400 && !finished; ++step) {
            if (step == stop_at) {
                queue.Stop();
                stopped = true;
            }
            // After the random part just 3 or 4 is picked, so time passes but nothing is handed
            // out and no look-up is answered. The stop must therefore finish without waiting for
            // the resolver.
            const int what = step >= steps ? 3 + pick(2) : pick(6);
            if (what == 0 && !stopped) {
                queue.Handed(++handed);
                unfilled.push_back(handed - 1);
            } else if (what == 1 && !unfilled.empty()) {
                // Three fills in four take the oldest place, the fourth any place, so later places
                // are often filled while an earlier one still holds the output back.
                const std::size_t at = pick(4) == 0 ? static_cast<std::size_t>(pick(static_cast<int>(unfilled.size()))) : 0;
                const std::uint64_t place = unfilled[at];
                unfilled.erase(unfilled.begin() + static_cast<std::ptrdiff_t>(at));
                if (pick(5) == 0) {
                    queue.FillLine(place, "line #" + std::to_string(place));
                } else {
                    const std::string& caller = callers[static_cast<std::size_t>(pick(static_cast<int>(callers.size())))];
                    caller_of[place] = caller;
                    queue.FillRequest(place, FactsOfPlace(Address(caller), place), Ms(now));
                }
            } else if (what == 2 && !running.empty()) {
                const std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(running.size())));
                // A copy, since the erase on the next line would leave a reference pointing at
                // another element or past the end.
                const LookupStart start = running[at];
                running.erase(running.begin() + static_cast<std::ptrdiff_t>(at));
                const auto found = names.find(AddressText(start.address));
                // A caller with a name is always found; the others end as missing or failed with
                // equal chance, so both the kept and the repeated look-up are met.
                const LookupEnd end = found != names.end() ? LookupEnd::Found
                                      : pick(2) == 0       ? LookupEnd::Missing
                                                           : LookupEnd::Failed;
                queue.LookupEnded(start.ticket, end, found != names.end() ? found->second : "", Ms(now));
            } else if (what >= 3) {
                // One time in three the clock may jump by up to 5999 ms, enough to pass the 4000
                // ms limit; otherwise it moves by less than 20 ms.
                now += pick(3) == 0 ? pick(6000) : pick(20);
            }
            // Places left unfilled would hold the stop up for good. One is filled per step, and
            // with fewer than 200 of them the 400 steps are enough.
            if (step >= steps && !unfilled.empty()) {
                const std::uint64_t place = unfilled.front();
                unfilled.erase(unfilled.begin());
                queue.FillLine(place, "line #" + std::to_string(place));
            }
            if (step >= steps && !stopped) {
                queue.Stop();
                stopped = true;
            }
            const LogDue due = queue.TakeDue(Ms(now));
            EXPECT_TRUE(!stopped || due.lookups.empty()) << "a look-up started after the stop";
            running.insert(running.end(), due.lookups.begin(), due.lookups.end());
            // Counts what the resolver holds, given up or not, so the bound is 2 + 1; the next
            // check counts only the awaited ones, at most 2.
            EXPECT_LE(running.size(), TestLimits.lookups.running + TestLimits.lookups.given_up);
            EXPECT_LE(queue.Lookups().Running(), TestLimits.lookups.running);
            // The output takes a little at a time, or all of it.
            std::size_t room = pick(3) == 0 ? static_cast<std::size_t>(pick(100)) : SIZE_MAX;
            // The room shrinks by each piece, so no piece may be larger than the room asked for,
            // or the unsigned subtraction would wrap. A room of 0 writes nothing in this step.
            for (std::string_view piece = queue.NextPiece(room); room > 0 && !piece.empty(); piece = queue.NextPiece(room)) {
                partial += piece;
                room -= piece.size();
                queue.Written(piece.size());
            }
            for (std::size_t end = partial.find("\r\n"); end != std::string::npos; end = partial.find("\r\n")) {
                const std::string line = partial.substr(0, end);
                partial.erase(0, end + 2);
                const std::optional<std::uint64_t> place = PlaceOfLine(line);
                ASSERT_TRUE(place.has_value()) << line;
                EXPECT_EQ(*place, next_written) << "out of place order: " << line;
                // Follows the line just read even when it was out of order, so one lost place
                // gives one failure and not one for every line after it.
                next_written = *place + 1;
                if (const auto request = caller_of.find(*place); request != caller_of.end()) {
                    const auto found = names.find(request->second);
                    const std::string tail = TailOfPlace(*place);
                    // Both texts are allowed because the name may not have been known when the
                    // line went out. For a caller without a name the two are the same.
                    const std::string named = RequestLineText(
                        HostText(found != names.end() ? found->second : "hostname not found", Address(request->second)), tail);
                    const std::string unnamed = RequestLineText(HostText("hostname not found", Address(request->second)), tail);
                    EXPECT_TRUE(line == named || line == unnamed) << line;
                }
            }
            finished = queue.Book().Finished();
            // The stop may report its end only when every place handed out has been read here and
            // no half line is left over.
            EXPECT_TRUE(!finished || (stopped && next_written == handed && partial.empty()))
                << "finished with places unwritten";
        }
        EXPECT_TRUE(finished) << "the stop never finished: " << next_written << " of " << handed << " written";
        EXPECT_EQ(next_written, handed);
    }
}

}  // namespace
