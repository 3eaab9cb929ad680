// Callers' names with a resolver of the test's own that answers when the test lets it.
#include "server/caller_names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The fake resolver: every call waits until the test opens the gate for its address (or for
// all), and is counted.
struct FakeResolver {
    // Guards every other field here, since both the test's thread and the resolving threads touch
    // them.
    std::mutex mutex;
    // One condition variable serves both directions, tests waiting for a call to arrive and calls
    // waiting for a gate, so every signal is notify_all and every waiter checks its own predicate.
    std::condition_variable changed;
    std::map<std::uint32_t, int> calls;
    std::map<std::uint32_t, std::string> names;
    bool all_open = false;
    std::map<std::uint32_t, bool> open;
    int running = 0;
    // High-water mark of running, so even a brief excess is still visible when a test looks later.
    int most_running = 0;
    int notified = 0;
};
FakeResolver fake;

std::string Resolve(const CallerAddress& address) {
    std::unique_lock lock(fake.mutex);
    ++fake.calls[address.v4];
    ++fake.running;
    fake.most_running = std::max(fake.most_running, fake.running);
    // Wakes WaitRunning, which may be waiting for this very call to arrive.
    fake.changed.notify_all();
    // The wait releases the mutex, so several calls can be held here at once, each counted in
    // running. Looking up a gate that was never set inserts false, which means shut.
    fake.changed.wait(lock, [&] { return fake.all_open || fake.open[address.v4]; });
    --fake.running;
    const auto found = fake.names.find(address.v4);
    // Addresses missing from names, such as 8, 9 or 100, get this text, which the tests expect for
    // an address without a name.
    return found != fake.names.end() ? found->second : "hostname not found";
}

void Notify() {
    const std::lock_guard lock(fake.mutex);
    ++fake.notified;
    fake.changed.notify_all();
}

CallerAddress V4(std::uint32_t value) {
    CallerAddress address;
    address.v4 = value;
    return address;
}

class CallerNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::lock_guard lock(fake.mutex);
        fake.calls.clear();
        fake.names = {{1, "one"}, {2, "two"}, {3, "three"}};
        fake.all_open = false;
        fake.open.clear();
        fake.running = 0;
        fake.most_running = 0;
        fake.notified = 0;
    }
    // The threads of a CallerNames serve until the process ends: let them finish what they
    // hold, so the next test starts from a quiet resolver.
    void TearDown() override {
        {
            const std::lock_guard lock(fake.mutex);
            // Opens gates never opened by the test, so that calls still blocked in Resolve can
            // return.
            fake.all_open = true;
        }
        fake.changed.notify_all();
        std::unique_lock lock(fake.mutex);
        // Bounded, so a stuck call delays the run by at most five seconds instead of hanging it.
        fake.changed.wait_for(lock, 5s, [] { return fake.running == 0; });
    }

    // The gate stays open until the next SetUp, so later calls for the same address pass straight
    // through.
    static void OpenFor(std::uint32_t address) {
        {
            const std::lock_guard lock(fake.mutex);
            fake.open[address] = true;
        }
        fake.changed.notify_all();
    }
    // Waits for exactly this many calls, not at least this many. Use it while the gates concerned
    // are shut, or a call may come and go unseen. False means five seconds passed.
    static bool WaitRunning(int count) {
        std::unique_lock lock(fake.mutex);
        return fake.changed.wait_for(lock, 5s, [&] { return fake.running == count; });
    }
    // An address the resolver never saw yields 0, because the map inserts a zero for it.
    static int Calls(std::uint32_t address) {
        const std::lock_guard lock(fake.mutex);
        return fake.calls[address];
    }
    // Polls 500 times at 10 ms, about five seconds in all. On a timeout it returns nullopt, which
    // compares unequal to any expected name and so fails the caller's check.
    static std::optional<std::string> AwaitResult(CallerNames& names, const CallerNames::Lookup& lookup) {
        for (int i = 0; i < 500; ++i) {
            if (auto result = names.Result(lookup)) {
                return result;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
};

// Its threads serve for the life of the process, so an instance must live as long.
CallerNames& Make(const CallerNamesLimits& limits) {
    return *new CallerNames(Resolve, Notify, limits);
}

// Four threads and room for 16 waiting look-ups. Both lives are a minute, so nothing expires
// during a test, and the zero threshold lets even an instant no-name be kept.
constexpr CallerNamesLimits Roomy{4, 16, 16, 60000ms, 60000ms, 0ms};

TEST_F(CallerNamesTest, OneAddressIsLookedUpOnceWhileItsLookUpRuns) {
    CallerNames& names = Make(Roomy);
    const auto first = names.Ask(V4(1));
    // Address 1 is now held inside the resolver, so the next two requests meet a running look-up,
    // not a finished one.
    ASSERT_TRUE(WaitRunning(1));
    const auto second = names.Ask(V4(1));
    const auto third = names.Ask(V4(1));
    EXPECT_EQ(names.Result(*second), std::nullopt) << "answered before the resolver was";
    OpenFor(1);
    EXPECT_EQ(AwaitResult(names, *first), "one");
    EXPECT_EQ(names.Result(*second), "one");
    EXPECT_EQ(names.Result(*third), "one");
    EXPECT_EQ(Calls(1), 1);
}

TEST_F(CallerNamesTest, ASlowAddressHoldsUpNoOther) {
    CallerNames& names = Make(Roomy);
    const auto slow = names.Ask(V4(1));
    ASSERT_TRUE(WaitRunning(1));
    OpenFor(2);
    const auto prompt = names.Ask(V4(2));
    EXPECT_EQ(AwaitResult(names, *prompt), "two");
    EXPECT_EQ(names.Result(*slow), std::nullopt);
}

TEST_F(CallerNamesTest, NoMoreLookUpsRunAtOnceThanItsThreads) {
    // Room for 64 waiting look-ups means that none of the 20 is given up: three run and 17 wait.
    CallerNames& names = Make({3, 64, 16, 60000ms, 60000ms, 0ms});
    std::vector<std::shared_ptr<CallerNames::Lookup>> waiting;
    for (std::uint32_t address = 100; address < 120; ++address) {
        waiting.push_back(names.Ask(V4(address)));
    }
    ASSERT_TRUE(WaitRunning(3));
    // Gives a fourth call time to show itself before the high-water mark is read.
    std::this_thread::sleep_for(100ms);
    {
        const std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.most_running, 3);
    }
    EXPECT_EQ(names.Threads(), 3u);
    {
        const std::lock_guard lock(fake.mutex);
        fake.all_open = true;
    }
    fake.changed.notify_all();
    for (const auto& lookup : waiting) {
        EXPECT_EQ(AwaitResult(names, *lookup), "hostname not found");
    }
}

TEST_F(CallerNamesTest, ResultsAreKeptForTheirLifeAndThenAskedAgain) {
    struct Case {
        std::uint32_t address;
        std::string name;
        CallerNamesLimits limits;
    };
    // Each case shortens only the life it tests to 300 ms and leaves the other at a minute, so
    // applying the wrong one would fail the last count.
    const Case cases[] = {
        {1, "one", {2, 16, 16, 300ms, 60000ms, 0ms}},                    // a name found
        {9, "hostname not found", {2, 16, 16, 60000ms, 300ms, 0ms}},     // no name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shuts the gates and clears the counts left by the previous case.
        SetUp();
        CallerNames& names = Make(c.limits);
        OpenFor(c.address);
        // The temporary pointer lives until the whole expression ends, so the look-up keeps an
        // owner while it is polled.
        EXPECT_EQ(AwaitResult(names, *names.Ask(V4(c.address))), c.name);
        const auto kept = names.Ask(V4(c.address));
        EXPECT_EQ(names.Result(*kept), c.name) << "not kept";
        EXPECT_EQ(Calls(c.address), 1);
        // 400 ms outlasts the 300 ms life, so the next request must reach the resolver again,
        // though kept still holds the old look-up.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(AwaitResult(names, *names.Ask(V4(c.address))), c.name);
        EXPECT_EQ(Calls(c.address), 2) << "kept beyond its life";
    }
}

TEST_F(CallerNamesTest, AQuickNoNameIsNotKeptASlowOneIs) {
    // The last limit is the 200 ms that separates a quick no-name from a slow one.
    CallerNames& names = Make({2, 16, 16, 60000ms, 60000ms, 200ms});
    OpenFor(9);
    EXPECT_EQ(AwaitResult(names, *names.Ask(V4(9))), "hostname not found");
    EXPECT_EQ(AwaitResult(names, *names.Ask(V4(9))), "hostname not found");
    EXPECT_EQ(Calls(9), 2) << "a quick no-name was kept";

    const auto slow = names.Ask(V4(8));
    ASSERT_TRUE(WaitRunning(1));
    // Holds the call for 300 ms, beyond the 200 ms threshold, so its no-name counts as slow.
    std::this_thread::sleep_for(300ms);
    OpenFor(8);
    EXPECT_EQ(AwaitResult(names, *slow), "hostname not found");
    EXPECT_EQ(names.Result(*names.Ask(V4(8))), "hostname not found") << "a slow no-name was not kept";
    EXPECT_EQ(Calls(8), 1);
}

TEST_F(CallerNamesTest, AFloodOfAddressesGivesUpTheOldestWaitingLookUp) {
    CallerNames& names = Make({1, 2, 16, 60000ms, 60000ms, 0ms});
    const auto running = names.Ask(V4(1));
    // Address 1 must have left the queue for the only thread, or it would take one of the two
    // waiting places.
    ASSERT_TRUE(WaitRunning(1));
    const auto oldest = names.Ask(V4(2));
    const auto middle = names.Ask(V4(3));
    // Addresses 2 and 3 fill the queue, so asking for 4 pushes out 2, which ends as not found
    // although the resolver has a name for it.
    const auto newest = names.Ask(V4(4));
    EXPECT_EQ(names.Result(*oldest), "hostname not found") << "the queue outgrew its bound";
    EXPECT_EQ(names.Result(*middle), std::nullopt);
    EXPECT_EQ(names.Result(*newest), std::nullopt);
    OpenFor(1);
    OpenFor(3);
    OpenFor(4);
    EXPECT_EQ(AwaitResult(names, *middle), "three");
    EXPECT_EQ(AwaitResult(names, *newest), "hostname not found");
    EXPECT_EQ(Calls(2), 0);
}

// A look-up that has ended, but whose line still holds it, is no answer for a later
// request: neither a quick no-name (not kept) nor one given up in a flood.
TEST_F(CallerNamesTest, AnEndedLookUpStillHeldIsNotTheAnswerForALaterRequest) {
    CallerNames& names = Make({1, 1, 16, 60000ms, 60000ms, 200ms});
    OpenFor(9);
    const auto quick = names.Ask(V4(9));
    EXPECT_EQ(AwaitResult(names, *quick), "hostname not found");
    const auto again = names.Ask(V4(9));
    EXPECT_EQ(AwaitResult(names, *again), "hostname not found");
    EXPECT_EQ(Calls(9), 2) << "the ended quick no-name was handed out again";

    const auto running = names.Ask(V4(1));
    ASSERT_TRUE(WaitRunning(1));
    const auto given_up = names.Ask(V4(2));
    const auto pushing = names.Ask(V4(3));
    ASSERT_EQ(names.Result(*given_up), "hostname not found");
    // The queue holds one, so this request displaces address 3 in its turn; that result is not
    // checked.
    const auto asked_later = names.Ask(V4(2));
    EXPECT_EQ(names.Result(*asked_later), std::nullopt) << "the given-up look-up was handed out again";
    OpenFor(1);
    OpenFor(2);
    OpenFor(3);
    EXPECT_EQ(AwaitResult(names, *asked_later), "two");
    // The single call belongs to asked_later, as the given-up look-up never reached the resolver.
    EXPECT_EQ(Calls(2), 1);
}

TEST_F(CallerNamesTest, ALookUpNobodyWaitsForIsNotStarted) {
    CallerNames& names = Make({1, 16, 16, 60000ms, 60000ms, 0ms});
    const auto running = names.Ask(V4(1));
    ASSERT_TRUE(WaitRunning(1));
    names.Ask(V4(2)).reset();  // its line went out without it
    const auto later = names.Ask(V4(3));
    OpenFor(1);
    // The gate for address 2 stays shut: had its look-up started first, it would hold the only
    // thread and the wait for address 3 would time out.
    OpenFor(3);
    EXPECT_EQ(AwaitResult(names, *later), "three");
    EXPECT_EQ(Calls(2), 0);
}

TEST_F(CallerNamesTest, EveryEndedLookUpIsNotified) {
    CallerNames& names = Make(Roomy);
    OpenFor(1);
    OpenFor(2);
    const auto one = names.Ask(V4(1));
    const auto two = names.Ask(V4(2));
    ASSERT_TRUE(AwaitResult(names, *one));
    ASSERT_TRUE(AwaitResult(names, *two));
    std::unique_lock lock(fake.mutex);
    // A result may be readable before its notification arrives, so the count is waited for. The
    // lock is held again after the wait, which makes reading notified for the message sound.
    EXPECT_TRUE(fake.changed.wait_for(lock, 5s, [] { return fake.notified == 2; })) << fake.notified;
}

}  // namespace
