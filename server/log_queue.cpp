#include "server/log_queue.h"

struct LogQueue::State {
    explicit State(const LogLimits& limits) : book(limits.book), names(limits.names), plan(limits.lookups) {}

    LogBook book;
    NameCache names;
    LookupPlan plan;
    bool stopping = false;

    // Asks for address's name; false when no look-up will tell it (no room for one).
    bool Ask(const NetAddress& address, LogMs now) {
        if (stopping) {
            return false;
        }
        const std::optional<NetAddress> given_up = plan.Ask(address, now);
        if (given_up) {
            book.Named(*given_up, std::nullopt);
        }
        return !given_up || *given_up != address;
    }
};

LogQueue::LogQueue(const LogLimits& limits) : state_(std::make_unique<State>(limits)) {}

LogQueue::~LogQueue() = default;

void LogQueue::Handed(std::uint64_t handed_out) {
    state_->book.Handed(handed_out);
}

void LogQueue::FillRequest(std::uint64_t place, const AnswerFacts& facts, LogMs now) {
    State& s = *state_;
    const std::string tail = RequestTail(facts);
    std::vector<std::string> after = LinesAfterRequest(facts);
    if (!facts.accepted) {
        s.book.FillNamed(place, facts.caller, UnknownCaller, tail, std::move(after));
        return;
    }
    if (const std::optional<NameCache::Kept> kept = s.names.Find(facts.caller, now)) {
        // Copied first: asking again may change what the cache holds.
        const std::optional<std::string> name = kept->name ? std::optional<std::string>(*kept->name) : std::nullopt;
        if (kept->ask_again) {
            // The kept name serves meanwhile; the answer renews it.
            s.Ask(facts.caller, now);
        }
        s.book.FillNamed(place, facts.caller, name, tail, std::move(after));
        return;
    }
    if (s.Ask(facts.caller, now)) {
        s.book.FillWaiting(place, facts.caller, tail, std::move(after), now);
    } else {
        s.book.FillNamed(place, facts.caller, std::nullopt, tail, std::move(after));
    }
}

void LogQueue::FillLine(std::uint64_t place, std::string text) {
    state_->book.FillLine(place, std::move(text));
}

void LogQueue::LookupEnded(std::uint64_t ticket, LookupEnd end, std::string_view name, LogMs now) {
    State& s = *state_;
    const std::optional<LookupPlan::Ended> ended = s.plan.End(ticket);
    if (!ended) {
        return;
    }
    // A late answer, after its look-up was given up, is still worth keeping.
    if (end == LookupEnd::Found) {
        s.names.KeepName(ended->address, name, now);
    } else if (end == LookupEnd::Missing) {
        s.names.KeepMissing(ended->address, now);
    }
    if (ended->awaited) {
        s.book.Named(ended->address, end == LookupEnd::Found ? std::optional<std::string_view>(name) : std::nullopt);
    }
}

void LogQueue::Stop() {
    State& s = *state_;
    s.stopping = true;
    s.book.Stop();
    s.plan.GiveUpAll();
}

LogDue LogQueue::TakeDue(LogMs now) {
    State& s = *state_;
    for (const NetAddress& address : s.plan.Expire(now)) {
        s.book.Named(address, std::nullopt);
    }
    LogDue due;
    if (!s.stopping) {
        std::vector<NetAddress> given_up;
        due.lookups = s.plan.Start(now, given_up);
        for (const NetAddress& address : given_up) {
            s.book.Named(address, std::nullopt);
        }
    }
    s.book.Advance(now);
    const std::optional<LogMs> deadline = s.book.NextDeadline();
    const std::optional<LogMs> limit = s.plan.NextDue();
    due.wake = deadline && limit ? std::min(*deadline, *limit) : deadline ? deadline : limit;
    due.finished = s.book.Finished();
    return due;
}

std::string_view LogQueue::NextPiece(std::size_t most) const {
    return state_->book.NextPiece(most);
}

void LogQueue::Written(std::size_t bytes) {
    state_->book.Written(bytes);
}

const LogBook& LogQueue::Book() const {
    return state_->book;
}

const NameCache& LogQueue::Names() const {
    return state_->names;
}

const LookupPlan& LogQueue::Lookups() const {
    return state_->plan;
}
