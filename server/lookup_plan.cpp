#include "server/lookup_plan.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>

namespace {

using Ms = std::chrono::milliseconds;

struct Run {
    NetAddress address;
    Ms started;
    Ms wanted;
};

struct Wanted {
    NetAddress address;
    Ms since;
};

}  // namespace

struct LookupPlan::State {
    explicit State(const LookupLimits& l) : limits(l) {}

    const LookupLimits limits;
    std::uint64_t next_ticket = 1;
    std::map<std::uint64_t, Run> running;  // by ticket: oldest started first
    std::deque<Wanted> waiting;            // oldest wanted first
    std::map<NetAddress, std::uint64_t> by_address;  // running (its ticket) or waiting (0)
    std::map<std::uint64_t, NetAddress> given_up;
    bool held_by_fresh = false;  // the last Start left look-ups waiting for fresh room

    NetAddress GiveUpOldestRunning() {
        const auto oldest = running.begin();
        const NetAddress address = oldest->second.address;
        given_up.emplace(oldest->first, address);
        by_address.erase(address);
        running.erase(oldest);
        return address;
    }

    NetAddress GiveUpOldestWaiting() {
        const NetAddress address = waiting.front().address;
        waiting.pop_front();
        by_address.erase(address);
        return address;
    }

    std::size_t Fresh(Ms now) const {
        std::size_t fresh = 0;
        for (auto run = running.rbegin(); run != running.rend() && run->second.started + limits.fresh_age > now;
             ++run) {
            ++fresh;
        }
        return fresh;
    }

};

LookupPlan::LookupPlan(const LookupLimits& limits) : state_(std::make_unique<State>(limits)) {}

LookupPlan::~LookupPlan() = default;

std::optional<NetAddress> LookupPlan::Ask(const NetAddress& address, Ms now) {
    State& s = *state_;
    if (s.by_address.contains(address)) {
        return std::nullopt;
    }
    std::optional<NetAddress> given_up;
    if (s.waiting.size() >= s.limits.queued) {
        if (s.waiting.empty()) {
            return address;  // no room at all: this one goes unnamed
        }
        given_up = s.GiveUpOldestWaiting();
    }
    s.waiting.push_back({address, now});
    s.by_address.emplace(address, 0);
    return given_up;
}

std::vector<LookupStart> LookupPlan::Start(Ms now, std::vector<NetAddress>& given_up) {
    State& s = *state_;
    std::vector<LookupStart> starts;
    std::size_t fresh = s.Fresh(now);
    s.held_by_fresh = false;
    while (!s.waiting.empty()) {
        if (fresh >= s.limits.fresh) {
            s.held_by_fresh = true;
            break;
        }
        if (s.running.size() >= s.limits.running) {
            if (s.given_up.size() >= s.limits.given_up) {
                break;
            }
            given_up.push_back(s.GiveUpOldestRunning());
        }
        // What the resolver holds in all stays bounded, also once look-ups have expired.
        if (s.running.size() + s.given_up.size() >= s.limits.running + s.limits.given_up) {
            break;
        }
        const Wanted next = s.waiting.front();
        s.waiting.pop_front();
        const std::uint64_t ticket = s.next_ticket++;
        s.running.emplace(ticket, Run{next.address, now, next.since});
        s.by_address[next.address] = ticket;
        starts.push_back({next.address, ticket});
        ++fresh;
    }
    return starts;
}

std::optional<LookupPlan::Ended> LookupPlan::End(std::uint64_t ticket) {
    State& s = *state_;
    if (const auto given_up = s.given_up.find(ticket); given_up != s.given_up.end()) {
        const Ended ended{given_up->second, false};
        s.given_up.erase(given_up);
        return ended;
    }
    const auto found = s.running.find(ticket);
    if (found == s.running.end()) {
        return std::nullopt;
    }
    const Ended ended{found->second.address, true};
    s.by_address.erase(ended.address);
    s.running.erase(found);
    return ended;
}

std::vector<NetAddress> LookupPlan::Expire(Ms now) {
    State& s = *state_;
    std::vector<NetAddress> expired;
    while (!s.waiting.empty() && s.waiting.front().since + s.limits.limit <= now) {
        expired.push_back(s.GiveUpOldestWaiting());
    }
    // Started in the order wanted, so the oldest started was wanted first.
    while (!s.running.empty() && s.running.begin()->second.wanted + s.limits.limit <= now) {
        expired.push_back(s.GiveUpOldestRunning());
    }
    return expired;
}

std::vector<NetAddress> LookupPlan::GiveUpAll() {
    State& s = *state_;
    std::vector<NetAddress> all;
    while (!s.waiting.empty()) {
        all.push_back(s.GiveUpOldestWaiting());
    }
    while (!s.running.empty()) {
        all.push_back(s.GiveUpOldestRunning());
    }
    return all;
}

std::optional<Ms> LookupPlan::NextDue() const {
    const State& s = *state_;
    std::optional<Ms> due;
    const auto sooner = [&](Ms at) { due = due ? std::min(*due, at) : at; };
    if (!s.running.empty()) {
        sooner(s.running.begin()->second.wanted + s.limits.limit);
    }
    if (!s.waiting.empty()) {
        sooner(s.waiting.front().since + s.limits.limit);
        // Held for fresh room: there is room once the oldest of the fresh ones turns old.
        if (s.held_by_fresh && s.running.size() >= s.limits.fresh) {
            auto oldest_fresh = s.running.rbegin();
            std::advance(oldest_fresh, static_cast<std::ptrdiff_t>(s.limits.fresh - 1));
            sooner(oldest_fresh->second.started + s.limits.fresh_age);
        }
    }
    return due;
}

std::size_t LookupPlan::Running() const {
    return state_->running.size();
}

std::size_t LookupPlan::Waiting() const {
    return state_->waiting.size();
}

std::size_t LookupPlan::GivenUp() const {
    return state_->given_up.size();
}
