// The look-ups of callers' names, one table of cases on an injected clock: one look-up per
// address, started oldest wanted first, no more fresh ones at once than their answers may
// come together, the oldest given up to make room, the bound on what the resolver holds given
// up, each look-up's time limit, and answers that come after their look-up was given up.
#include "server/lookup_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/server/address_from_text.h"

namespace {

using Ms = std::chrono::milliseconds;

enum class Op { Ask, Start, End, Expire, Stop, Expect };

// Addresses are kept as text so that a failed comparison prints readably; the members an operation
// does not use stay at their defaults.
struct Step {
    Op op = Op::Ask;
    int ms = 0;
    std::string address;               // Ask; End: the address it was for ("" none)
    std::string given_up;              // Ask: the waiting one given up for it
    std::vector<std::string> started;  // Start: "address#ticket"
    // Compared in order: those still waiting come before those running, each group oldest first.
    std::vector<std::string> gone;     // Start: running ones given up; Expire, Stop: all given up
    std::uint64_t ticket = 0;          // End
    bool awaited = false;              // End
    std::size_t running = 0;           // Expect
    std::size_t waiting = 0;           // Expect
    std::size_t held = 0;              // Expect: given up, still held by the resolver
    // The time of the next thing to do, be it a limit reached or a fresh look-up growing old
    // enough to let a waiting one start.
    std::optional<int> next_due;       // Expect
};

Step Ask(int ms, std::string address, std::string given_up = {}) {
    Step step;
    step.op = Op::Ask;
    step.ms = ms;
    step.address = std::move(address);
    step.given_up = std::move(given_up);
    return step;
}
Step Start(int ms, std::vector<std::string> started, std::vector<std::string> gone = {}) {
    Step step;
    step.op = Op::Start;
    step.ms = ms;
    step.started = std::move(started);
    step.gone = std::move(gone);
    return step;
}
// An empty address expects the plan not to know the ticket; awaited is then not compared.
Step End(std::uint64_t ticket, std::string address, bool awaited) {
    Step step;
    step.op = Op::End;
    step.ticket = ticket;
    step.address = std::move(address);
    step.awaited = awaited;
    return step;
}
// An empty list is a check too: nothing may be given up at that time.
Step Expire(int ms, std::vector<std::string> gone) {
    Step step;
    step.op = Op::Expire;
    step.ms = ms;
    step.gone = std::move(gone);
    return step;
}
Step Stop(std::vector<std::string> gone) {
    Step step;
    step.op = Op::Stop;
    step.gone = std::move(gone);
    return step;
}
Step Expect(std::size_t running, std::size_t waiting, std::size_t held, std::optional<int> next_due) {
    Step step;
    step.op = Op::Expect;
    step.running = running;
    step.waiting = waiting;
    step.held = held;
    step.next_due = next_due;
    return step;
}

// Three awaited at once, one more held given up, two fresh within 100 ms, three waiting, a
// second's limit.
constexpr LookupLimits Small{.running = 3, .given_up = 1, .fresh = 2, .fresh_age = Ms(100), .queued = 3,
                             .limit = Ms(1000)};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

const Case Cases[] = {
    {"one look-up per address; its answer ends it, and a later ask starts another",
     {Ask(0, "10.0.0.5"), Ask(1, "10.0.0.5"), Start(1, {"10.0.0.5#1"}), Ask(2, "10.0.0.5"), Start(2, {}),
      Expect(1, 0, 0, 1000), End(1, "10.0.0.5", true), Expect(0, 0, 0, std::nullopt), Ask(3, "10.0.0.5"),
      Start(3, {"10.0.0.5#2"}), End(1, "", false)}},
    {"no more fresh ones at once than may answer together; the rest start as they age or end",
     {Ask(0, "10.0.0.1"), Ask(0, "10.0.0.2"), Ask(0, "10.0.0.3"), Start(0, {"10.0.0.1#1", "10.0.0.2#2"}),
      Expect(2, 1, 0, 100), Start(99, {}), End(2, "10.0.0.2", true), Start(99, {"10.0.0.3#3"}), Expect(2, 0, 0, 1000)}},
    {"a full queue gives its oldest up for a newcomer",
     {Ask(0, "10.0.0.1"), Ask(1, "10.0.0.2"), Ask(2, "10.0.0.3"), Ask(3, "10.0.0.4", "10.0.0.1"), Expect(0, 3, 0, 1001),
      Start(3, {"10.0.0.2#1", "10.0.0.3#2"})}},
    {"beyond the running bound the oldest is given up; its late answer still names its address",
     {Ask(0, "10.0.0.1"), Ask(0, "10.0.0.2"), Start(0, {"10.0.0.1#1", "10.0.0.2#2"}), Ask(100, "10.0.0.3"),
      Start(100, {"10.0.0.3#3"}), Ask(200, "10.0.0.4"), Start(200, {"10.0.0.4#4"}, {"10.0.0.1"}), Expect(3, 0, 1, 1000),
      End(1, "10.0.0.1", false), Expect(3, 0, 0, 1000)}},
    {"with the resolver holding all it may, the next waits for one to end",
     {Ask(0, "10.0.0.1"), Ask(0, "10.0.0.2"), Start(0, {"10.0.0.1#1", "10.0.0.2#2"}), Ask(100, "10.0.0.3"),
      Ask(100, "10.0.0.4"), Start(100, {"10.0.0.3#3", "10.0.0.4#4"}, {"10.0.0.1"}), Ask(300, "10.0.0.5"),
      Start(300, {}), Expect(3, 1, 1, 1000), End(1, "10.0.0.1", false), Start(301, {"10.0.0.5#5"}, {"10.0.0.2"})}},
    {"a look-up past its limit is given up, counted from when it was wanted, waiting or running",
     {Ask(0, "10.0.0.1"), Ask(1, "10.0.0.2"), Ask(1, "10.0.0.3"), Start(1, {"10.0.0.1#1", "10.0.0.2#2"}),
      Expire(999, {}), Expire(1000, {"10.0.0.1"}), Expect(1, 1, 1, 1001), Expire(1001, {"10.0.0.3", "10.0.0.2"}),
      Expect(0, 0, 2, std::nullopt), Ask(1002, "2001:db8::5"), Start(1002, {"2001:db8::5#3"}),
      End(2, "10.0.0.2", false)}},
    {"a stop gives every look-up up, waiting or running",
     {Ask(0, "10.0.0.1"), Ask(0, "10.0.0.2"), Ask(0, "10.0.0.3"), Start(0, {"10.0.0.1#1", "10.0.0.2#2"}),
      Stop({"10.0.0.3", "10.0.0.1", "10.0.0.2"}), Expect(0, 0, 2, std::nullopt), End(2, "10.0.0.2", false),
      End(1, "10.0.0.1", false), Expect(0, 0, 0, std::nullopt)}},
};

TEST(LookupPlan, Cases) {
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        // A new plan for each case, so tickets begin at 1 again.
        LookupPlan plan(Small);
        int index = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(index++));
            // Keeps the order of the addresses, so the comparisons below check the order of giving
            // up as well.
            const auto texts = [](const std::vector<NetAddress>& addresses) {
                std::vector<std::string> out;
                for (const NetAddress& address : addresses) {
                    out.push_back(AddressText(address));
                }
                return out;
            };
            switch (step.op) {
            case Op::Ask: {
                const std::optional<NetAddress> gone = plan.Ask(Address(step.address), Ms(step.ms));
                EXPECT_EQ(gone ? AddressText(*gone) : "", step.given_up);
                break;
            }
            case Op::Start: {
                // Filled by Start with the running look-ups given up to make room; their callers
                // must learn that no name will come in time.
                std::vector<NetAddress> gone;
                std::vector<std::string> started;
                // Start runs once, before the first turn of the loop, so gone is complete by the
                // time it is compared below.
                for (const LookupStart& start : plan.Start(Ms(step.ms), gone)) {
                    started.push_back(AddressText(start.address) + "#" + std::to_string(start.ticket));
                }
                EXPECT_EQ(started, step.started);
                EXPECT_EQ(texts(gone), step.gone);
                break;
            }
            case Op::End: {
                // Known tickets include those given up: their answer still tells which address it
                // was for, with awaited false, and frees what the resolver held. A second end of
                // the same ticket finds nothing.
                const std::optional<LookupPlan::Ended> ended = plan.End(step.ticket);
                EXPECT_EQ(ended ? AddressText(ended->address) : "", step.address);
                if (ended) {
                    EXPECT_EQ(ended->awaited, step.awaited);
                }
                break;
            }
            case Op::Expire:
                // Takes the limit as reached at the exact millisecond: a look-up wanted at 0 stays
                // at 999 and goes at 1000.
                EXPECT_EQ(texts(plan.Expire(Ms(step.ms))), step.gone);
                break;
            case Op::Stop:
                // Running ones are given up but remain held until their End comes, so after this
                // the held count is 2 and falls to 0 with the two late answers.
                EXPECT_EQ(texts(plan.GiveUpAll()), step.gone);
                break;
            case Op::Expect: {
                EXPECT_EQ(plan.Running(), step.running);
                EXPECT_EQ(plan.Waiting(), step.waiting);
                EXPECT_EQ(plan.GivenUp(), step.held);
                // Empty when nothing waits or runs; look-ups merely held by the resolver have no
                // due time, as after the stop.
                const std::optional<Ms> due = plan.NextDue();
                EXPECT_EQ(due ? std::optional<int>(static_cast<int>(due->count())) : std::nullopt, step.next_due);
                break;
            }
            }
            // These bounds are checked after every step, not just where a case expects counts. The
            // last one limits the sum: with three running one more may be held, with none running
            // up to four.
            EXPECT_LE(plan.Running(), Small.running);
            EXPECT_LE(plan.Waiting(), Small.queued);
            EXPECT_LE(plan.Running() + plan.GivenUp(), Small.running + Small.given_up);
        }
    }
}

}  // namespace
