// How late a record is when the clock is set: the smallest measure of the round trip, half
// of it, half a hundredth and the time since the record arrived.
#include "client/lateness.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "u_datetime/u_datetime.h"

namespace {

constexpr std::int64_t Us = 1000;
constexpr std::int64_t Ms = 1000 * Us;
constexpr std::int64_t S = 1000 * Ms;
// The kernel resends an unanswered handshake frame after 1 s, then again 1 s later.
constexpr std::int64_t FirstResendNs = 1 * S;

TEST(Lateness, HalfTheSmallestRoundTripHalfAHundredthAndTheTimeSinceArrival) {
    struct Case {
        const char* what;
        ExchangeTimes times;  // connect, connect to arrival, the system's round trip, arrival to set
        std::int64_t round_trip_ns;
    };
    const Case cases[] = {
        {"loopback, no loss", {42 * Us, 60 * Us, 15 * Us, 30 * Us}, 15 * Us},
        {"loopback, the system without a measure", {42 * Us, 60 * Us, 0, 30 * Us}, 42 * Us},
        {"10 ms each way", {20100 * Us, 20200 * Us, 20 * Ms, 40 * Us}, 20 * Ms},
        {"50 ms each way", {100 * Ms + 90 * Us, 100 * Ms + 150 * Us, 100 * Ms, 40 * Us}, 100 * Ms},
        {"100 ms each way", {200 * Ms + 90 * Us, 200 * Ms + 150 * Us, 200 * Ms, 40 * Us}, 200 * Ms},
        {"600 ms each way", {1200 * Ms + 90 * Us, 1200 * Ms + 150 * Us, 1200 * Ms, 40 * Us}, 1200 * Ms},
        // A lost handshake frame stretches the connect alone; the system's measure after a
        // resent frame comes from the timestamps, in whole milliseconds.
        {"loopback, handshake resent once", {FirstResendNs + 45 * Us, 60 * Us, 1 * Ms, 30 * Us}, 60 * Us},
        {"10 ms each way, resent once", {FirstResendNs + 20 * Ms, 20200 * Us, 20 * Ms, 30 * Us}, 20 * Ms},
        {"10 ms each way, resent twice", {2 * FirstResendNs + 20 * Ms, 20200 * Us, 20 * Ms, 30 * Us}, 20 * Ms},
        {"resent, no timestamps: no system measure", {FirstResendNs + 20 * Ms, 20200 * Us, 0, 30 * Us},
         20200 * Us},
        // A server that accepts late (a full queue it works through) stretches the wait for
        // the record alone: it reads its clock after it accepts.
        {"slow server", {20100 * Us, 520 * Ms, 20 * Ms, 30 * Us}, 20 * Ms},
        {"slow server, no system measure", {20100 * Us, 520 * Ms, 0, 30 * Us}, 20100 * Us},
        // Both at once: only the system's own measure still holds the path's round trip.
        {"resent and slow", {FirstResendNs + 20 * Ms, 520 * Ms, 20 * Ms, 30 * Us}, 20 * Ms},
        {"resent and slow, no system measure", {FirstResendNs + 20 * Ms, 520 * Ms, 0, 30 * Us}, 520 * Ms},
        // What no monotonic clock gives counts as nothing, never as time taken back.
        {"negative readings", {-5, 60 * Us, -7, -9}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RoundTripNs(c.times), c.round_trip_ns) << c.what;
        const std::int64_t since_arrival = c.times.arrival_to_set_ns > 0 ? c.times.arrival_to_set_ns : 0;
        EXPECT_EQ(LatenessNs(c.times), c.round_trip_ns / 2 + 5 * Ms + since_arrival) << c.what;
    }
}

// A record that arrives at the very end of its second, its minute, its year: the lateness
// carries the instant into the next one.
TEST(Lateness, ARecordAtTheEndOfItsSecondIsSetInTheNext) {
    // 2026-12-31 23:59:59.99 UTC, fields in the record's order.
    constexpr TimeRecord Record{23, 59, 59, 99, 31, 12, 2026, 0, 0};
    const auto no_zone = [](const TimeRecord&) -> std::optional<std::int64_t> { return std::nullopt; };
    const std::optional<UtcInstant> named = UtcOfRecord(Record, no_zone);
    ASSERT_TRUE(named.has_value());
    const ExchangeTimes times{FirstResendNs + 20 * Ms, 20200 * Us, 20 * Ms, 300 * Us};
    // 10 ms of the way back, 5 ms of the hundredth, 0.3 ms here: 2027-01-01 00:00:00.0053.
    EXPECT_EQ(InstantToSet(*named, LatenessNs(times)), (UtcInstant{1798761600, 5300000}));
}

}  // namespace
