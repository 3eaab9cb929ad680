// The log's mailbox between threads: posters that take places and post facts, flat out
// through boxes small enough to fill, or one at a time to a loop that sleeps in between, to a
// loop that takes them and sleeps as the log's loop does. Every place taken arrives once, each
// box's facts in their order, none taken after a stop, and a loop asleep is woken by the fact
// posted (none waits for the next one, or for a timeout).
#include "server/log_mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/doscalls.h"
#include "platform/event_wait.h"
#include "tests/support/support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t GatherNs = 1'000'000;
// The loop's wait with nothing posted, which only a poster ends otherwise.
constexpr std::int64_t IdleWaitMs = 5000;
// A fact posted to a sleeping loop is taken within the gathering time once it is woken; one
// not taken in this long was posted without waking it.
constexpr auto WakeLimit = std::chrono::milliseconds(1000);
constexpr auto TestLimit = std::chrono::seconds(120);

// How the posters post. Flat out, the boxes fill and the posters wait for room, with now and
// then a pause of up to 200 us. In lockstep one poster posts a fact and waits until the loop
// has taken it, so that the loop has gone to sleep with nothing posted before each fact, and
// no other poster's wake can stand in for one that was missed.
struct Pace {
    const char* name;
    int posters;
    int facts_each;
    bool lockstep;
};
constexpr Pace FlatOut{"flat out", 4, 50000, false};
constexpr Pace Lockstep{"lockstep", 1, 1000, true};

struct Outcome {
    std::vector<int> arrived;        // by place: how often
    std::vector<bool> in_box_order;  // by poster
    int unwoken = 0;                 // lockstep: facts not taken within WakeLimit
    LogMailbox::Handed handed;
    std::uint64_t reserved = 0;  // places the posters were given
    bool in_time = true;
};

// Runs the posters, and a stop after stop_after facts in all (never: -1), against a loop.
Outcome PostAndTake(const Pace& pace, long stop_after) {
    LogMailbox mailbox;
    Outcome outcome;
    outcome.arrived.assign(static_cast<std::size_t>(pace.posters * pace.facts_each), 0);
    outcome.in_box_order.assign(static_cast<std::size_t>(pace.posters), true);
    std::atomic<int> done{0};
    Waker finished;  // wakes the loop when a poster has ended
    std::atomic<std::uint64_t> reserved{0};
    std::atomic<long> posted{0};
    std::atomic<long> taken_count{0};
    std::atomic<int> unwoken{0};
    const auto deadline = Clock::now() + TestLimit;

    std::vector<std::thread> posters;
    for (int p = 0; p < pace.posters; ++p) {
        posters.emplace_back([&, p] {
            const std::optional<LogMailbox::BoxId> box = mailbox.OpenBox(static_cast<std::size_t>(pace.posters));
            ASSERT_TRUE(box.has_value());
            std::mt19937 pauses(static_cast<unsigned>(p));
            for (int i = 0; i < pace.facts_each; ++i) {
                if (!pace.lockstep && pauses() % 64 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(pauses() % 200));
                }
                mailbox.Room(*box);
                const std::optional<std::uint64_t> place = mailbox.Reserve();
                if (!place) {
                    break;
                }
                reserved.fetch_add(1);
                ServiceFact fact;
                fact.place = *place;
                fact.rc = p;
                fact.error = i;
                mailbox.Post(*box, fact);
                const long count = posted.fetch_add(1) + 1;
                if (count == stop_after) {
                    mailbox.Stop();
                }
                if (pace.lockstep) {
                    const auto sent = Clock::now();
                    while (taken_count.load() < count && Clock::now() - sent < WakeLimit) {
                        std::this_thread::sleep_for(std::chrono::microseconds(20));
                    }
                    if (taken_count.load() < count) {
                        unwoken.fetch_add(1);
                        break;  // one shows the fault; the rest would each wait as long
                    }
                }
            }
            done.fetch_add(1);
            finished.Wake();
        });
    }

    std::vector<int> next(static_cast<std::size_t>(pace.posters), 0);
    std::vector<ServiceFact> taken;
    while (Clock::now() < deadline) {
        taken.clear();
        mailbox.TakeIfDue(taken, MonotonicNs(), GatherNs);
        for (const ServiceFact& fact : taken) {
            if (fact.place < outcome.arrived.size()) {
                ++outcome.arrived[fact.place];
            }
            const auto p = static_cast<std::size_t>(fact.rc);
            outcome.in_box_order[p] = outcome.in_box_order[p] && fact.error == next[p];
            next[p] = fact.error + 1;
        }
        taken_count.fetch_add(static_cast<long>(taken.size()));
        const bool all_done = done.load() == pace.posters;
        std::optional<std::int64_t> due_ns;
        const std::int64_t now_ns = MonotonicNs();
        if (!mailbox.Sleeping(now_ns, GatherNs, due_ns)) {
            continue;
        }
        if (all_done && !due_ns) {
            break;  // every poster has ended, and all it posted is taken
        }
        std::vector<WaitEntry> waits = {{mailbox.WakeDescriptor(), true, false, false, false},
                                        {finished.Descriptor(), true, false, false, false}};
        WaitForEvents(waits, due_ns ? (*due_ns - now_ns) / 1'000'000 + 1 : IdleWaitMs);
        if (waits[1].readable) {
            finished.Drain();
        }
        mailbox.Awake();
    }
    outcome.in_time = Clock::now() < deadline;
    for (std::thread& poster : posters) {
        poster.join();
    }
    outcome.handed = mailbox.HandedOut();
    outcome.reserved = reserved.load();
    outcome.unwoken = unwoken.load();
    return outcome;
}

// Places 0 to count - 1 arrived once each, and none beyond.
void ExpectEachOnce(const Outcome& outcome, std::uint64_t count) {
    std::size_t wrong = 0;
    for (std::size_t place = 0; place < outcome.arrived.size(); ++place) {
        const int expected = place < count ? 1 : 0;
        if (outcome.arrived[place] != expected && ++wrong <= 5) {
            ADD_FAILURE() << "place " << place << " arrived " << outcome.arrived[place] << " times";
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(LogMailbox, EveryPlaceTakenArrivesOnceInItsBoxsOrderAndASleepingLoopIsWoken) {
    for (const Pace& pace : {FlatOut, Lockstep}) {
        SCOPED_TRACE(pace.name);
        const Outcome outcome = PostAndTake(pace, -1);
        ASSERT_TRUE(outcome.in_time);
        const auto all = static_cast<std::uint64_t>(pace.posters * pace.facts_each);
        EXPECT_EQ(outcome.handed.count, all);
        EXPECT_FALSE(outcome.handed.stopping);
        ExpectEachOnce(outcome, all);
        for (int p = 0; p < pace.posters; ++p) {
            EXPECT_TRUE(outcome.in_box_order[static_cast<std::size_t>(p)]) << "poster " << p;
        }
        EXPECT_EQ(outcome.unwoken, 0) << "facts posted to a sleeping loop without waking it";
    }
}

// A stop at a random moment: the count the loop is told is final, and is exactly the places
// taken before it, each of which arrives; no place is handed out after it.
TEST(LogMailbox, AStopFromAnyThreadEndsTheCountAtThePlacesTakenBeforeIt) {
    const std::uint64_t seed = support::TestSeed();
    std::mt19937_64 random(seed);
    for (int round = 0; round < 3; ++round) {
        const long stop_after = std::uniform_int_distribution<long>(1, FlatOut.posters * FlatOut.facts_each - 1)(random);
        SCOPED_TRACE("stop after " + std::to_string(stop_after) + " facts, VASKORA_SEED=" + std::to_string(seed));
        const Outcome outcome = PostAndTake(FlatOut, stop_after);
        ASSERT_TRUE(outcome.in_time);
        EXPECT_TRUE(outcome.handed.stopping);
        EXPECT_EQ(outcome.handed.count, outcome.reserved);
        EXPECT_GE(outcome.handed.count, static_cast<std::uint64_t>(stop_after));
        ExpectEachOnce(outcome, outcome.handed.count);
    }
}

}  // namespace
