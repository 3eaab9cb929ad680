#pragma once
// The look-ups of callers' names, and their limits: how many run at once, how many start
// together, how long each may take, and what happens beyond. Pure, on a clock its user gives
// (milliseconds, steady); the look-ups themselves are the resolver's.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "socket/address.h"

struct LookupLimits {
    std::size_t running;   // look-ups awaited at once; beyond, the oldest is given up
    std::size_t given_up;  // given up but not yet ended by the resolver (which holds each until
                           // its own end), at most; beyond, no new one starts
    std::size_t fresh;     // started less than fresh_age ago and not ended, at most: their
                           // answers may all come at once, and must fit the resolver's socket
    std::chrono::milliseconds fresh_age;
    std::size_t queued;    // wanted and not started yet, at most; beyond, the oldest is given up
    std::chrono::milliseconds limit;  // a look-up not ended this long after it was wanted is given up
};

struct LookupStart {
    NetAddress address;
    std::uint64_t ticket = 0;  // hand it to the resolver with the address
};

class LookupPlan {
public:
    explicit LookupPlan(const LookupLimits& limits);
    ~LookupPlan();
    LookupPlan(const LookupPlan&) = delete;
    LookupPlan& operator=(const LookupPlan&) = delete;

    // The name of address is wanted at now: its look-up joins one wanted already, or waits to
    // be started (Start). The oldest waiting look-up, when one had to go to make room: its
    // callers go unnamed.
    std::optional<NetAddress> Ask(const NetAddress& address, std::chrono::milliseconds now);
    // The look-ups to start now, oldest wanted first, as far as the limits let; given_up gets
    // the running ones given up to make room.
    std::vector<LookupStart> Start(std::chrono::milliseconds now, std::vector<NetAddress>& given_up);
    struct Ended {
        NetAddress address;
        bool awaited = false;  // false: it had been given up
    };
    // The resolver ended the look-up of ticket: the address it was for; nullopt for a ticket
    // it never had or ended already.
    std::optional<Ended> End(std::uint64_t ticket);
    // The look-ups, running or waiting, past their limit at now, given up: their callers go
    // unnamed.
    std::vector<NetAddress> Expire(std::chrono::milliseconds now);
    // Every look-up running or waiting given up (for a stop).
    std::vector<NetAddress> GiveUpAll();
    // When Start or Expire has something to do next, without a call in between: nullopt for
    // nothing.
    std::optional<std::chrono::milliseconds> NextDue() const;
    // Awaited look-ups, waiting ones, and given-up ones the resolver still holds.
    std::size_t Running() const;
    std::size_t Waiting() const;
    std::size_t GivenUp() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
