#include "server/lookup_plan.h"

#include <map>

namespace {

using Ms = std::chrono::milliseconds;

struct Run {
    NetAddress address;
    Ms started;
};

}  // namespace

struct LookupPlan::State {
    explicit State(const LookupLimits& l) : limits(l) {}

    const LookupLimits limits;
    std::uint64_t next_ticket = 1;
    std::map<std::uint64_t, Run> running;  // by ticket, so oldest first
    std::map<NetAddress, std::uint64_t> by_address;
    std::map<std::uint64_t, NetAddress> given_up;

    NetAddress GiveUpOldest() {
        const auto oldest = running.begin();
        const NetAddress address = oldest->second.address;
        given_up.emplace(oldest->first, address);
        by_address.erase(address);
        running.erase(oldest);
        return address;
    }
};

LookupPlan::LookupPlan(const LookupLimits& limits) : state_(std::make_unique<State>(limits)) {}

LookupPlan::~LookupPlan() = default;

LookupPlan::Want LookupPlan::Ask(const NetAddress& address, Ms now) {
    State& s = *state_;
    Want want;
    if (s.by_address.contains(address)) {
        want.awaited = true;
        return want;
    }
    if (s.running.size() >= s.limits.running) {
        if (s.running.empty() || s.given_up.size() >= s.limits.given_up) {
            return want;
        }
        want.given_up = s.GiveUpOldest();
    }
    // What the resolver holds in all stays bounded, also once look-ups have expired.
    if (s.running.size() + s.given_up.size() >= s.limits.running + s.limits.given_up) {
        return want;
    }
    const std::uint64_t ticket = s.next_ticket++;
    s.running.emplace(ticket, Run{address, now});
    s.by_address.emplace(address, ticket);
    want.ticket = ticket;
    return want;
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
    while (!s.running.empty() && s.running.begin()->second.started + s.limits.limit <= now) {
        expired.push_back(s.GiveUpOldest());
    }
    return expired;
}

std::vector<NetAddress> LookupPlan::GiveUpAll() {
    State& s = *state_;
    std::vector<NetAddress> all;
    while (!s.running.empty()) {
        all.push_back(s.GiveUpOldest());
    }
    return all;
}

std::optional<Ms> LookupPlan::NextLimit() const {
    const State& s = *state_;
    if (s.running.empty()) {
        return std::nullopt;
    }
    return s.running.begin()->second.started + s.limits.limit;
}

std::size_t LookupPlan::Running() const {
    return state_->running.size();
}

std::size_t LookupPlan::GivenUp() const {
    return state_->given_up.size();
}
