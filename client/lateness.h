#pragma once
// How late a received record is when the clock is set from it, from what the exchange
// measured on the monotonic clock. Pure: no clock is read here.
#include <cstdint>

// The intervals of one exchange, in nanoseconds. Each of the first three is at least the
// path's round trip, and a stretched one (a handshake frame sent again, a server that took
// its time to accept) is stretched on its own.
struct ExchangeTimes {
    std::int64_t connect_ns;             // the connect call: a resent handshake frame adds its timeout here
    std::int64_t connect_to_arrival_ns;  // from the connect's end to the record's arrival: the server's delay adds here
    std::int64_t system_round_trip_ns;   // the system's own measure of the handshake; 0 when it has none
    std::int64_t arrival_to_set_ns;      // from the record's arrival to the setting
};

// The server reads its clock in whole hundredths and cuts off the rest: the true time was
// on average half a hundredth later than the record says.
inline constexpr std::int64_t HalfHundredthNs = 5000000;

// The path's round trip: the smallest of the measures that hold one (negative ones, which
// no monotonic clock gives, count as 0).
std::int64_t RoundTripNs(const ExchangeTimes& times);

// The nanoseconds to add to the instant a record names to have the server's time at the
// setting: half the round trip (the record's way back), half a hundredth, and the time
// from the record's arrival to the setting.
std::int64_t LatenessNs(const ExchangeTimes& times);
