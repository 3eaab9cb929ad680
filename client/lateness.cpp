/*
 * Turns one exchange's measured intervals into a single clock correction.
 */
#include "client/lateness.h"

#include <algorithm>

std::int64_t RoundTripNs(const ExchangeTimes& times) {
    std::int64_t smallest = std::min(times.connect_ns, times.connect_to_arrival_ns);
    // Zero means unmeasured and would otherwise win the minimum.
    if (times.system_round_trip_ns > 0) {
        smallest = std::min(smallest, times.system_round_trip_ns);
    }
    return std::max<std::int64_t>(smallest, 0);
}

std::int64_t LatenessNs(const ExchangeTimes& times) {
    // A 2 ms round trip set 1 ms after arrival gives 1 + 5 + 1 = 7 ms.
    return RoundTripNs(times) / 2 + HalfHundredthNs + std::max<std::int64_t>(times.arrival_to_set_ns, 0);
}
