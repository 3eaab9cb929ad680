#include "server/log_queue.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "server/request_line.h"
#include "socket/hostnames.h"

namespace {

struct Place {
    bool filled = false;
    bool request = false;
    NetAddress caller;
    std::optional<std::string> name;  // for a request still waiting on a look-up, not yet
    std::string tail;
    std::vector<std::string> after;
    LogMs due{};
};

struct Kept {
    std::string name;
    LogMs until;
    LogMs refresh_at;
};

struct Lookup {
    bool running = false;
    bool slow_lane = false;
    bool hanging = false;  // running for `slow` already: no longer holds a prompt slot
    LogMs started{};
};

}  // namespace

struct LogQueue::State {
    explicit State(const LogQueueLimits& l) : limits(l) {}

    const LogQueueLimits limits;
    std::deque<Place> places;       // from first_place on: not written yet
    std::uint64_t first_place = 0;  // the number of places.front()
    std::size_t filled = 0;         // filled places among them
    bool stopping = false;

    std::map<NetAddress, Kept> kept;
    std::set<std::pair<LogMs, NetAddress>> kept_by_until;
    std::map<NetAddress, Lookup> lookups;  // queued or running
    std::deque<NetAddress> prompt_queue;   // newest at the back
    std::deque<NetAddress> slow_queue;
    std::size_t running_prompt = 0;  // running in the prompt lane and not hanging
    std::size_t running_slow = 0;    // running in the slow lane
    std::size_t running = 0;         // running in all
    std::map<NetAddress, LogMs> slow_networks;  // reverse zones, slow until

    std::uint64_t Handed() const { return first_place + places.size(); }

    void Extend(std::uint64_t handed_out) {
        while (Handed() < handed_out) {
            places.emplace_back();
        }
    }

    Place* Fillable(std::uint64_t place) {
        if (place < first_place) {
            return nullptr;
        }
        Extend(place + 1);
        Place& p = places[place - first_place];
        return p.filled ? nullptr : &p;
    }

    void Name(const NetAddress& address, const std::string& name) {
        for (Place& p : places) {
            if (p.filled && p.request && !p.name && p.caller == address) {
                p.name = name;
            }
        }
    }

    bool IsSlow(const NetAddress& address, LogMs now) {
        const auto found = slow_networks.find(ReverseZoneOf(address));
        if (found == slow_networks.end()) {
            return false;
        }
        if (found->second <= now) {
            slow_networks.erase(found);
            return false;
        }
        return true;
    }

    void MarkSlow(const NetAddress& address, LogMs now) {
        slow_networks[ReverseZoneOf(address)] = now + limits.slow_life;
        if (slow_networks.size() > limits.cached) {
            std::erase_if(slow_networks, [&](const auto& entry) { return entry.second <= now; });
        }
        if (slow_networks.size() > limits.cached) {
            slow_networks.erase(slow_networks.begin());
        }
    }

    // Queues a look-up in its lane; a full lane gives up its oldest, whose lines go out
    // without a name rather than wait for one that will not come.
    void Enqueue(const NetAddress& address, bool slow_lane) {
        std::deque<NetAddress>& queue = slow_lane ? slow_queue : prompt_queue;
        queue.push_back(address);
        while (queue.size() > limits.queued) {
            const NetAddress dropped = queue.front();
            queue.pop_front();
            lookups.erase(dropped);
            Name(dropped, std::string(HostNameNotFound));
        }
    }

    void Ask(const NetAddress& address, LogMs now) {
        if (stopping || lookups.contains(address)) {
            return;
        }
        lookups[address] = Lookup{};
        Enqueue(address, IsSlow(address, now));
    }

    void Forget(const NetAddress& address) {
        const auto found = kept.find(address);
        if (found != kept.end()) {
            kept_by_until.erase({found->second.until, address});
            kept.erase(found);
        }
    }

    // A name is kept for a while; so is the lack of one that took long to learn (a name
    // server that does not answer), but not a quick one: that may come of a passing local
    // failure, and asking again is cheap.
    void Keep(const NetAddress& address, const std::string& name, LogMs took, LogMs now) {
        Forget(address);
        const bool found = name != HostNameNotFound;
        if (limits.cached == 0 || (!found && took < limits.slow)) {
            return;
        }
        while (!kept_by_until.empty() &&
               (kept_by_until.begin()->first <= now || kept.size() >= limits.cached)) {
            kept.erase(kept_by_until.begin()->second);
            kept_by_until.erase(kept_by_until.begin());
        }
        const LogMs until = now + (found ? limits.found_life : limits.missing_life);
        const LogMs refresh_at = found ? now + limits.found_life / 2 : until;
        kept[address] = Kept{name, until, refresh_at};
        kept_by_until.insert({until, address});
    }

    void Start(const NetAddress& address, bool slow_lane, LogMs now, LogDue& due) {
        Lookup& lookup = lookups[address];
        lookup.running = true;
        lookup.slow_lane = slow_lane;
        lookup.started = now;
        ++running;
        ++(slow_lane ? running_slow : running_prompt);
        due.lookups.push_back(address);
    }

    void StartLookups(LogMs now, LogDue& due) {
        // A prompt look-up that hangs gives its slot to the next and marks its network slow.
        for (auto& [address, lookup] : lookups) {
            if (lookup.running && !lookup.slow_lane && !lookup.hanging && now - lookup.started >= limits.slow) {
                lookup.hanging = true;
                --running_prompt;
                MarkSlow(address, now);
            }
        }
        if (stopping) {
            return;
        }
        // Callers of a network that has turned slow wait in the slow lane, not before others.
        std::deque<NetAddress> still_prompt;
        for (const NetAddress& address : prompt_queue) {
            if (IsSlow(address, now)) {
                lookups[address].slow_lane = true;
                Enqueue(address, true);
            } else {
                still_prompt.push_back(address);
            }
        }
        prompt_queue.swap(still_prompt);
        // Newest first in each lane: the oldest have least time left before their lines go out.
        while (running_prompt < limits.prompt_lookups && running < limits.lookups && !prompt_queue.empty()) {
            const NetAddress next = prompt_queue.back();
            prompt_queue.pop_back();
            Start(next, false, now, due);
        }
        while (running_slow < limits.slow_lookups && running < limits.lookups && !slow_queue.empty()) {
            const NetAddress next = slow_queue.back();
            slow_queue.pop_back();
            Start(next, true, now, due);
        }
    }

    void Write(Place& p, LogDue& due) {
        if (!p.request) {
            due.lines.push_back(std::move(p.tail));
            return;
        }
        const std::string name = p.name.value_or(std::string(HostNameNotFound));
        due.lines.push_back(RequestLineText(HostText(name, p.caller), p.tail));
        for (std::string& line : p.after) {
            due.lines.push_back(std::move(line));
        }
    }

    std::optional<LogMs> Wake() const {
        std::optional<LogMs> wake;
        const auto sooner = [&](LogMs at) { wake = wake ? std::min(*wake, at) : at; };
        if (!places.empty() && places.front().filled && !stopping) {
            sooner(places.front().due);
        }
        for (const auto& [address, lookup] : lookups) {
            if (!stopping && lookup.running && !lookup.slow_lane && !lookup.hanging) {
                sooner(lookup.started + limits.slow);
            }
        }
        return wake;
    }
};

LogQueue::LogQueue(const LogQueueLimits& limits) : state_(std::make_unique<State>(limits)) {}

LogQueue::~LogQueue() = default;

void LogQueue::Handed(std::uint64_t handed_out) {
    state_->Extend(handed_out);
}

void LogQueue::FillRequest(std::uint64_t place, RequestFill fill, LogMs now) {
    State& s = *state_;
    Place* p = s.Fillable(place);
    if (p == nullptr) {
        return;
    }
    p->filled = true;
    p->request = true;
    p->caller = fill.caller;
    p->tail = std::move(fill.tail);
    p->after = std::move(fill.after);
    p->due = now + s.limits.name_wait;
    ++s.filled;
    if (!fill.look_up) {
        p->name = std::move(fill.host_name);
        return;
    }
    const auto kept = s.kept.find(fill.caller);
    if (kept != s.kept.end() && kept->second.until > now) {
        p->name = kept->second.name;
        // A caller who keeps coming keeps its name: it is asked again before it expires.
        if (now >= kept->second.refresh_at) {
            s.Ask(fill.caller, now);
        }
        return;
    }
    s.Ask(fill.caller, now);
}

void LogQueue::FillLine(std::uint64_t place, std::string text) {
    State& s = *state_;
    Place* p = s.Fillable(place);
    if (p == nullptr) {
        return;
    }
    p->filled = true;
    p->tail = std::move(text);
    ++s.filled;
}

void LogQueue::NameFound(const NetAddress& address, const std::string& name, LogMs took, LogMs now) {
    State& s = *state_;
    const auto found = s.lookups.find(address);
    if (found == s.lookups.end() || !found->second.running) {
        return;
    }
    const Lookup lookup = found->second;
    s.lookups.erase(found);
    --s.running;
    if (lookup.slow_lane) {
        --s.running_slow;
    } else if (!lookup.hanging) {
        --s.running_prompt;
    }
    if (took >= s.limits.slow) {
        s.MarkSlow(address, now);
    }
    s.Keep(address, name, took, now);
    s.Name(address, name);
}

void LogQueue::Stop() {
    state_->stopping = true;
}

LogDue LogQueue::TakeDue(LogMs now) {
    State& s = *state_;
    LogDue due;
    s.StartLookups(now, due);
    while (!s.places.empty()) {
        Place& p = s.places.front();
        if (!p.filled) {
            break;
        }
        const bool waits = p.request && !p.name;
        if (waits && !s.stopping && now < p.due && s.filled <= s.limits.waiting) {
            break;
        }
        s.Write(p, due);
        s.places.pop_front();
        ++s.first_place;
        --s.filled;
        ++due.places_written;
    }
    due.wake = s.Wake();
    due.finished = s.stopping && s.places.empty();
    return due;
}
