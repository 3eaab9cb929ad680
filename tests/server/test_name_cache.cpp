// The names kept, one table of cases on an injected clock: a name kept for its life and asked
// again after the refresh time, the lack of a name kept for its shorter life, a new answer in
// place of the old one, and the bound on memory, where the least recently used go first.
#include "server/name_cache.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/server/address_from_text.h"

namespace {

using Ms = std::chrono::milliseconds;

enum class Op { Name, Missing, Find };
enum class Found { Nothing, Name, Missing };

struct Step {
    Op op;
    int ms;
    std::string address;
    std::string name = {};        // Name; Find: the name expected
    Found found = Found::Nothing; // Find
    bool ask_again = false;       // Find
};

Step Keep(int ms, std::string address, std::string name) { return {Op::Name, ms, std::move(address), std::move(name)}; }
Step KeepNone(int ms, std::string address) { return {Op::Missing, ms, std::move(address)}; }
Step Has(int ms, std::string address, std::string name, bool ask_again = false) {
    return {Op::Find, ms, std::move(address), std::move(name), Found::Name, ask_again};
}
Step HasNone(int ms, std::string address) { return {Op::Find, ms, std::move(address), {}, Found::Missing}; }
Step Lacks(int ms, std::string address) { return {Op::Find, ms, std::move(address), {}, Found::Nothing}; }

constexpr NameCacheLimits Limits{.found_life = Ms(60000), .refresh_after = Ms(30000), .missing_life = Ms(20000),
                                 .bytes = 1 << 20};
// Room for exactly three entries of short names.
const NameCacheLimits ThreeShort{.found_life = Ms(60000), .refresh_after = Ms(30000), .missing_life = Ms(20000),
                                 .bytes = 3 * NameCache::EntryBytes(5)};

struct Case {
    const char* name;
    std::vector<Step> steps;
    NameCacheLimits limits = Limits;
};

const Case Cases[] = {
    {"a name is kept for its life, and asked again once the refresh time has passed",
     {Lacks(0, "10.0.0.5"), Keep(0, "10.0.0.5", "alpha"), Has(29999, "10.0.0.5", "alpha"),
      Has(30000, "10.0.0.5", "alpha", true), Has(59999, "10.0.0.5", "alpha", true), Lacks(60000, "10.0.0.5"),
      Lacks(60001, "10.0.0.5")}},
    {"the lack of a name is kept for its own life, never to be refreshed early",
     {KeepNone(0, "10.0.0.5"), HasNone(19999, "10.0.0.5"), Lacks(20000, "10.0.0.5")}},
    {"a new answer takes the old one's place and starts a life of its own",
     {Keep(0, "10.0.0.5", "alpha"), KeepNone(40000, "10.0.0.5"), HasNone(40001, "10.0.0.5"),
      Keep(50000, "10.0.0.5", "alpha2"), Has(79999, "10.0.0.5", "alpha2"), Has(80000, "10.0.0.5", "alpha2", true)}},
    {"addresses of both families, and a scope, are told apart",
     {Keep(0, "10.0.0.5", "four"), Keep(0, "2001:db8::5", "six"), Has(1, "10.0.0.5", "four"),
      Has(1, "2001:db8::5", "six"), Lacks(1, "2001:db8::6"), Lacks(1, "::ffff:10.0.0.5")}},
    {"at its bound the least recently used goes first",
     {Keep(0, "10.0.0.1", "one"), Keep(1, "10.0.0.2", "two"), Keep(2, "10.0.0.3", "three"),
      // Used, so 10.0.0.2 is now the least recently used.
      Has(3, "10.0.0.1", "one"), Keep(4, "10.0.0.4", "four"), Lacks(5, "10.0.0.2"), Has(5, "10.0.0.1", "one"),
      Has(5, "10.0.0.3", "three"), Has(5, "10.0.0.4", "four")},
     ThreeShort},
    {"a long name takes more of the bound than a short one",
     {Keep(0, "10.0.0.1", "one"), Keep(1, "10.0.0.2", "two"), Keep(2, "10.0.0.3", std::string(40, 'l')),
      Lacks(3, "10.0.0.1"), Has(3, "10.0.0.2", "two"), Has(3, "10.0.0.3", std::string(40, 'l'))},
     ThreeShort},
};

TEST(NameCache, Cases) {
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        NameCache cache(c.limits);
        int index = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(index++));
            const Ms now(step.ms);
            switch (step.op) {
            case Op::Name:
                cache.KeepName(Address(step.address), step.name, now);
                break;
            case Op::Missing:
                cache.KeepMissing(Address(step.address), now);
                break;
            case Op::Find: {
                const std::optional<NameCache::Kept> kept = cache.Find(Address(step.address), now);
                const Found found = !kept ? Found::Nothing : kept->name ? Found::Name : Found::Missing;
                EXPECT_EQ(found, step.found);
                if (kept && kept->name) {
                    EXPECT_EQ(std::string(*kept->name), step.name);
                }
                if (kept) {
                    EXPECT_EQ(kept->ask_again, step.ask_again);
                }
                break;
            }
            }
            EXPECT_LE(cache.Bytes(), c.limits.bytes);
        }
    }
}

// Tens of thousands of callers fit the bound the server uses, and the bound holds whatever
// the names are.
TEST(NameCache, ItsBoundHoldsForManyCallersAndLongNames) {
    constexpr std::size_t Bound = 8u << 20;
    constexpr std::size_t LongNameChars = 255;
    NameCache cache({.found_life = Ms(60000), .refresh_after = Ms(30000), .missing_life = Ms(30000), .bytes = Bound});
    for (std::uint32_t i = 0; i < 30000; ++i) {
        NetAddress address = Address("10.0.0.0");
        address.bytes[1] = static_cast<std::uint8_t>(i >> 16);
        address.bytes[2] = static_cast<std::uint8_t>(i >> 8);
        address.bytes[3] = static_cast<std::uint8_t>(i);
        cache.KeepName(address, "host-" + std::to_string(i) + ".example.org", Ms(i));
    }
    EXPECT_EQ(cache.Size(), 30000u) << "30,000 names of typical length are kept";
    for (std::uint32_t i = 0; i < 100000; ++i) {
        NetAddress address = Address("2001:db8::");
        address.bytes[12] = static_cast<std::uint8_t>(i >> 24);
        address.bytes[13] = static_cast<std::uint8_t>(i >> 16);
        address.bytes[14] = static_cast<std::uint8_t>(i >> 8);
        address.bytes[15] = static_cast<std::uint8_t>(i);
        cache.KeepName(address, std::string(LongNameChars, 'n'), Ms(30000 + i));
        ASSERT_LE(cache.Bytes(), Bound);
    }
    // The short names went first; the long ones, all of one size, fill the bound as far as
    // whole entries fit.
    EXPECT_EQ(cache.Size(), Bound / NameCache::EntryBytes(LongNameChars));
    EXPECT_EQ(cache.Bytes(), cache.Size() * NameCache::EntryBytes(LongNameChars));
}

}  // namespace
