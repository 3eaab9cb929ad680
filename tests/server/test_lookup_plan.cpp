// The look-ups under way, one table of cases on an injected clock: one look-up per address,
// the oldest given up to make room, the bound on what the resolver holds given up, each
// look-up's time limit, and answers that come after their look-up was given up.
#include "server/lookup_plan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Ms = std::chrono::milliseconds;

NetAddress Address(const std::string& text) {
    NetAddress address;
    address.family = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    EXPECT_EQ(inet_pton(address.family, text.c_str(), address.bytes.data()), 1) << text;
    return address;
}

std::string Text(const NetAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.family, address.bytes.data(), text, sizeof text);
    return text;
}

enum class Op { Ask, End, Expire, Stop, Expect };

struct Step {
    Op op;
    int ms = 0;
    std::string address;                  // Ask
    std::uint64_t ticket = 0;             // Ask: the ticket expected (0: none); End: the ticket
    bool awaited = false;                 // Ask: joins one under way; End: it was awaited
    std::string given_up;                 // Ask: the address given up to make room; End: the address
    std::vector<std::string> expired;     // Expire, Stop: the addresses given up
    std::size_t running = 0;              // Expect
    std::size_t held = 0;                 // Expect: given up, still held by the resolver
    std::optional<int> next_limit;        // Expect
};

Step Ask(int ms, std::string address, std::uint64_t ticket, std::string given_up = {}) {
    Step step; step.op = Op::Ask; step.ms = ms; step.address = std::move(address); step.ticket = ticket; step.given_up = std::move(given_up); return step;
}
Step Joins(int ms, std::string address) { Step step; step.op = Op::Ask; step.ms = ms; step.address = std::move(address); step.awaited = true; return step; }
Step Refused(int ms, std::string address) { Step step; step.op = Op::Ask; step.ms = ms; step.address = std::move(address); return step; }
Step End(std::uint64_t ticket, std::string address, bool awaited) {
    Step step; step.op = Op::End; step.ticket = ticket; step.awaited = awaited; step.given_up = std::move(address); return step;
}
Step Expire(int ms, std::vector<std::string> expired) { Step step; step.op = Op::Expire; step.ms = ms; step.expired = std::move(expired); return step; }
Step Stop(std::vector<std::string> given_up) { Step step; step.op = Op::Stop; step.expired = std::move(given_up); return step; }
Step Expect(std::size_t running, std::size_t held, std::optional<int> next_limit) {
    Step step; step.op = Op::Expect; step.running = running; step.held = held; step.next_limit = next_limit; return step;
}

// Two awaited at once, one more held given up, a second's limit.
constexpr LookupLimits Small{.running = 2, .given_up = 1, .limit = Ms(1000)};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

const Case Cases[] = {
    {"one look-up per address; its answer ends it, and a later ask starts another",
     {Ask(0, "10.0.0.5", 1), Joins(1, "10.0.0.5"), Expect(1, 0, 1000), End(1, "10.0.0.5", true), Expect(0, 0, std::nullopt),
      Ask(2, "10.0.0.5", 2), End(1, "", false)}},
    {"beyond the bound the oldest is given up; its late answer still names its address",
     {Ask(0, "10.0.0.5", 1), Ask(10, "10.0.1.6", 2), Ask(20, "10.0.2.7", 3, "10.0.0.5"), Expect(2, 1, 1010),
      End(1, "10.0.0.5", false), Expect(2, 0, 1010), Ask(30, "10.0.3.8", 4, "10.0.1.6"), Expect(2, 1, 1020)}},
    {"with the resolver holding all it may, a new caller gets no look-up, and one that joins still does",
     {Ask(0, "10.0.0.5", 1), Ask(0, "10.0.1.6", 2), Ask(0, "10.0.2.7", 3, "10.0.0.5"), Refused(1, "10.0.3.8"),
      Joins(1, "10.0.2.7"), End(1, "10.0.0.5", false), Ask(2, "10.0.3.8", 4, "10.0.1.6")}},
    {"a look-up past its limit is given up, oldest first, and holds its place until the resolver ends it",
     {Ask(0, "10.0.0.5", 1), Ask(500, "2001:db8::5", 2), Expire(999, {}), Expire(1000, {"10.0.0.5"}),
      Expect(1, 1, 1500), Ask(1001, "10.0.1.6", 3), Expire(1600, {"2001:db8::5"}), Expect(1, 2, 2001),
      Refused(1601, "10.0.2.7"), End(2, "2001:db8::5", false), Ask(1700, "10.0.2.7", 4)}},
    {"a stop gives every awaited look-up up",
     {Ask(0, "10.0.0.5", 1), Ask(1, "10.0.1.6", 2), Stop({"10.0.0.5", "10.0.1.6"}), Expect(0, 2, std::nullopt),
      End(2, "10.0.1.6", false), End(1, "10.0.0.5", false), Expect(0, 0, std::nullopt)}},
};

TEST(LookupPlan, Cases) {
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        LookupPlan plan(Small);
        int index = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(index++));
            switch (step.op) {
            case Op::Ask: {
                const LookupPlan::Want want = plan.Ask(Address(step.address), Ms(step.ms));
                EXPECT_EQ(want.awaited, step.awaited);
                EXPECT_EQ(want.ticket.value_or(0), step.ticket);
                EXPECT_EQ(want.given_up ? Text(*want.given_up) : "", step.given_up);
                break;
            }
            case Op::End: {
                const std::optional<LookupPlan::Ended> ended = plan.End(step.ticket);
                EXPECT_EQ(ended.has_value(), !step.given_up.empty());
                if (ended) {
                    EXPECT_EQ(Text(ended->address), step.given_up);
                    EXPECT_EQ(ended->awaited, step.awaited);
                }
                break;
            }
            case Op::Expire:
            case Op::Stop: {
                const std::vector<NetAddress> gone = step.op == Op::Stop ? plan.GiveUpAll() : plan.Expire(Ms(step.ms));
                std::vector<std::string> texts;
                for (const NetAddress& address : gone) {
                    texts.push_back(Text(address));
                }
                EXPECT_EQ(texts, step.expired);
                break;
            }
            case Op::Expect: {
                EXPECT_EQ(plan.Running(), step.running);
                EXPECT_EQ(plan.GivenUp(), step.held);
                const std::optional<Ms> limit = plan.NextLimit();
                EXPECT_EQ(limit ? std::optional<int>(static_cast<int>(limit->count())) : std::nullopt, step.next_limit);
                break;
            }
            }
            EXPECT_LE(plan.Running(), Small.running);
            EXPECT_LE(plan.Running() + plan.GivenUp(), Small.running + Small.given_up);
        }
    }
}

}  // namespace
