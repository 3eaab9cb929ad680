#pragma once
// The look-ups of callers' names under way, and their limits: how many run at once, how long
// each may take, and what happens beyond. Pure, on a clock its user gives (milliseconds,
// steady); the look-ups themselves are the resolver's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "socket/address.h"

struct LookupLimits {
    std::size_t running;    // look-ups awaited at once; beyond, the oldest is given up
    std::size_t given_up;   // look-ups given up that the resolver has not ended yet, at most;
                            // beyond, no new one starts (the resolver holds each until its own end)
    std::chrono::milliseconds limit;  // a look-up not ended this long after its start is given up
};

class LookupPlan {
public:
    explicit LookupPlan(const LookupLimits& limits);
    ~LookupPlan();
    LookupPlan(const LookupPlan&) = delete;
    LookupPlan& operator=(const LookupPlan&) = delete;

    struct Want {
        bool awaited = false;                 // one is awaited already: wait for its answer
        std::optional<std::uint64_t> ticket;  // start one with this ticket
        std::optional<NetAddress> given_up;   // the oldest, given up to make room: its callers go unnamed
    };
    // A look-up of address is wanted at now. Neither awaited nor a ticket: there is no room,
    // and its caller goes unnamed.
    Want Ask(const NetAddress& address, std::chrono::milliseconds now);
    struct Ended {
        NetAddress address;
        bool awaited = false;  // false: it had been given up
    };
    // The resolver ended the look-up of ticket: the address it was for; nullopt for a ticket
    // it never had or ended already.
    std::optional<Ended> End(std::uint64_t ticket);
    // The look-ups past their limit at now, given up: their callers go unnamed.
    std::vector<NetAddress> Expire(std::chrono::milliseconds now);
    // Every awaited look-up given up (for a stop).
    std::vector<NetAddress> GiveUpAll();
    // When the next awaited look-up reaches its limit, or nullopt when none is awaited.
    std::optional<std::chrono::milliseconds> NextLimit() const;
    // Awaited look-ups, and given-up ones the resolver still holds.
    std::size_t Running() const;
    std::size_t GivenUp() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
