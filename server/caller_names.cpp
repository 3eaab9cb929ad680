#include "server/caller_names.h"

#include <algorithm>

#include "platform/doscalls.h"
#include "socket/hostnames.h"

namespace {

// A look-up thread spends its life in the resolver, which needs little stack.
constexpr std::uint32_t LookupStackBytes = 65536;

}  // namespace

CallerNames::CallerNames(Resolver resolver, Notify notify, CallerNamesLimits limits)
    : resolver_(resolver), notify_(notify), limits_(limits) {}

std::shared_ptr<CallerNames::Lookup> CallerNames::Ask(const CallerAddress& address) {
    std::shared_ptr<Lookup> lookup;
    std::shared_ptr<Lookup> dropped;
    {
        const std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(kept_, [&](const Kept& kept) { return kept.until <= now; });
        for (const Kept& kept : kept_) {
            if (kept.address == address) {
                return std::make_shared<Lookup>(Lookup{address, true, kept.name});
            }
        }
        // Only one still under way: an ended one (a no-name not kept, or one given up) that a
        // line still holds is no answer for this request.
        std::erase_if(open_, [](const std::weak_ptr<Lookup>& open) {
            const std::shared_ptr<Lookup> held = open.lock();
            return !held || held->done;
        });
        for (const std::weak_ptr<Lookup>& open : open_) {
            if (std::shared_ptr<Lookup> running = open.lock(); running && running->address == address) {
                return running;
            }
        }
        lookup = std::make_shared<Lookup>(Lookup{address, false, {}});
        open_.push_back(lookup);
        queue_.push_back(lookup);
        // A flood of new addresses gives up the oldest waiting look-up, not memory.
        while (queue_.size() > limits_.queued) {
            dropped = queue_.front().lock();
            queue_.pop_front();
            if (dropped) {
                dropped->done = true;
                dropped->name = HostNameNotFound;
            }
        }
        if (queue_.size() > idle_ && threads_ < limits_.threads) {
            std::uint32_t id = 0;
            // Without a new thread the look-up waits for one that is busy now.
            if (DosCreateThread(id, Serve, this, 0, LookupStackBytes) == NoError) {
                ++threads_;
                ++idle_;
            }
        }
    }
    work_.notify_one();
    if (dropped) {
        notify_();
    }
    return lookup;
}

std::optional<std::string> CallerNames::Result(const Lookup& lookup) {
    const std::lock_guard lock(mutex_);
    if (!lookup.done) {
        return std::nullopt;
    }
    return lookup.name;
}

std::size_t CallerNames::Threads() {
    const std::lock_guard lock(mutex_);
    return threads_;
}

void CallerNames::Serve(void* self) {
    static_cast<CallerNames*>(self)->ServeForever();
}

void CallerNames::ServeForever() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return !queue_.empty(); });
        // A look-up nobody waits for any more (its lines are written) is not started.
        const std::shared_ptr<Lookup> lookup = queue_.front().lock();
        queue_.pop_front();
        if (!lookup) {
            continue;
        }
        --idle_;
        const CallerAddress address = lookup->address;
        lock.unlock();
        const auto asked = std::chrono::steady_clock::now();
        const std::string name = resolver_(address);
        const auto took = std::chrono::steady_clock::now() - asked;
        lock.lock();
        ++idle_;
        lookup->done = true;
        lookup->name = name;
        Keep(address, name, took);
        lock.unlock();
        notify_();
        lock.lock();
    }
}

// A name is kept for a while; so is the lack of one that took long to learn (a name server
// that does not answer), but not a quick one: that may come of a passing local failure (no
// descriptor free), and asking again is cheap.
void CallerNames::Keep(const CallerAddress& address, const std::string& name,
                       std::chrono::steady_clock::duration took) {
    const auto now = std::chrono::steady_clock::now();
    const bool found = name != HostNameNotFound;
    const auto until = now + (found ? limits_.found_life : limits_.missing_life);
    std::erase_if(kept_, [&](const Kept& kept) { return kept.until <= now || kept.address == address; });
    if (limits_.cached == 0 || (!found && took < limits_.slow)) {
        return;
    }
    if (kept_.size() >= limits_.cached) {
        kept_.erase(std::min_element(kept_.begin(), kept_.end(),
                                     [](const Kept& a, const Kept& b) { return a.until < b.until; }));
    }
    kept_.push_back({address, name, until});
}
