#include "server/log_mailbox.h"

#include <atomic>
#include <mutex>

#include "platform/doscalls.h"
#include "platform/event_wait.h"

namespace {

constexpr std::uint64_t StopBit = std::uint64_t{1} << 63;

enum class Loop { Busy, Idle, Gathering };

}  // namespace

struct LogMailbox::State {
    std::atomic<std::uint64_t> handed{0};  // places handed out, and StopBit once stopping
    Waker waker;
    // The one lock on the log's side: held only to hand facts over, never while waiting.
    std::mutex mutex;
    std::vector<LogFact> inbox;
    std::int64_t first_posted_ns = 0;  // when the oldest fact in inbox came
    Loop loop = Loop::Busy;
    bool stop = false;

    // With the lock held, after facts were added: whether this poster must wake the loop.
    bool MustWake() {
        const bool wake = loop == Loop::Idle || (loop == Loop::Gathering && inbox.size() >= BatchFacts);
        if (wake) {
            loop = Loop::Busy;
        }
        return wake;
    }

    void Added(std::size_t before) {
        if (before == 0) {
            first_posted_ns = MonotonicNs();
        }
    }
};

LogMailbox::LogMailbox() : state_(std::make_unique<State>()) {}

LogMailbox::~LogMailbox() = default;

std::optional<std::uint64_t> LogMailbox::Reserve() {
    std::uint64_t handed = state_->handed.load();
    do {
        if ((handed & StopBit) != 0) {
            return std::nullopt;
        }
    } while (!state_->handed.compare_exchange_weak(handed, handed + 1));
    return handed;
}

void LogMailbox::Post(LogFact fact) {
    State& s = *state_;
    bool wake = false;
    {
        const std::lock_guard lock(s.mutex);
        s.Added(s.inbox.size());
        s.inbox.push_back(std::move(fact));
        wake = s.MustWake();
    }
    if (wake) {
        s.waker.Wake();
    }
}

void LogMailbox::Post(std::vector<LogFact>& facts) {
    State& s = *state_;
    if (facts.empty()) {
        return;
    }
    bool wake = false;
    {
        const std::lock_guard lock(s.mutex);
        s.Added(s.inbox.size());
        for (LogFact& fact : facts) {
            s.inbox.push_back(std::move(fact));
        }
        wake = s.MustWake();
    }
    facts.clear();
    if (wake) {
        s.waker.Wake();
    }
}

void LogMailbox::Stop() {
    State& s = *state_;
    s.handed.fetch_or(StopBit);
    {
        const std::lock_guard lock(s.mutex);
        s.stop = true;
        s.loop = Loop::Busy;
    }
    s.waker.Wake();
}

int LogMailbox::WakeDescriptor() const {
    return state_->waker.Descriptor();
}

LogMailbox::Handed LogMailbox::HandedOut() const {
    const std::uint64_t handed = state_->handed.load();
    return {handed & ~StopBit, (handed & StopBit) != 0};
}

void LogMailbox::TakeIfDue(std::vector<LogFact>& into, std::int64_t now_ns, std::int64_t gather_ns) {
    State& s = *state_;
    const std::lock_guard lock(s.mutex);
    if (s.inbox.empty() || (s.inbox.size() < BatchFacts && !s.stop && now_ns < s.first_posted_ns + gather_ns)) {
        return;
    }
    if (into.empty()) {
        into.swap(s.inbox);
    } else {
        for (LogFact& fact : s.inbox) {
            into.push_back(std::move(fact));
        }
        s.inbox.clear();
    }
}

bool LogMailbox::Sleeping(std::int64_t now_ns, std::int64_t gather_ns, std::optional<std::int64_t>& due_ns) {
    State& s = *state_;
    const std::lock_guard lock(s.mutex);
    due_ns.reset();
    if (s.inbox.empty()) {
        s.loop = Loop::Idle;
        return true;
    }
    if (s.inbox.size() >= BatchFacts || s.stop || now_ns >= s.first_posted_ns + gather_ns) {
        return false;
    }
    s.loop = Loop::Gathering;
    due_ns = s.first_posted_ns + gather_ns;
    return true;
}

void LogMailbox::Awake() {
    State& s = *state_;
    {
        const std::lock_guard lock(s.mutex);
        s.loop = Loop::Busy;
    }
    s.waker.Drain();
}
