#include "server/request_log.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/console.h"
#include "platform/doscalls.h"
#include "platform/event_wait.h"
#include "platform/stop_signals.h"
#include "server/log_mailbox.h"
#include "server/log_queue.h"
#include "socket/hostnames.h"

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// A line waits 5 s for its caller's name. The resolver ends every look-up within 4.5 s, its
// tries spread inside, so an answer that takes 3 s still names its line; the core gives a
// look-up up 5 s after it was wanted should the resolver not have ended it. Up to 4096 are
// awaited at once (beyond, the oldest is given up), and the resolver holds 4096 more given up
// until their own end. At most 256 start within 100 ms while unanswered, so that answers
// coming together fit the resolver's socket; the rest wait their turn, 16384 at most.
constexpr std::int64_t ResolverLimitMs = 4500;
constexpr LogLimits Limits{
    .book = {.name_wait = LogMs(5000),
             .waiting_bytes = 16 * MiB,
             .output_bytes = 16 * MiB,
             .resume_bytes = 15 * MiB},
    .names = {.found_life = LogMs(60000),
              .refresh_after = LogMs(30000),
              .missing_life = LogMs(30000),
              .bytes = 8 * MiB},
    .lookups = {.running = 4096,
                .given_up = 4096,
                .fresh = 256,
                .fresh_age = LogMs(100),
                .queued = 16384,
                .limit = LogMs(5000)},
};
// Facts are handed over in batches: once a box holds its batch, or this long after the first.
constexpr std::int64_t GatherNs = 10'000'000;
// An output that refused a write (a full disk, a reader gone) is tried again at this pace.
constexpr std::int64_t RetryOutputMs = 1000;
// The output is written in pieces of whole lines of at most this: a pipe takes one whole.
constexpr std::size_t PieceBytes = 4096;
constexpr std::uint32_t LogStackBytes = 65536;
constexpr std::int64_t NsPerMs = 1000000;

LogMailbox mailbox;

// A look-up no name server answered in time is kept as such, so a silent zone is not asked
// again for every call; a quick answer without a name is not, since it may come of a passing
// failure (no descriptor to read the hosts file with) and asking again is cheap.
LookupEnd EndOf(NameEnd end) {
    switch (end) {
    case NameEnd::Found:
        return LookupEnd::Found;
    case NameEnd::TimedOut:
        return LookupEnd::Missing;
    case NameEnd::NoName:
    case NameEnd::Failed:
        break;
    }
    return LookupEnd::Failed;
}

// The log's thread: the core, the resolver and the output, waited on in one place.
class Owner {
public:
    [[noreturn]] void Run();

private:
    // Applies what was posted, what the resolver answered and what fell due, and starts the
    // look-ups that asks for.
    void Apply(std::int64_t now_ns);
    // Writes what the output takes now.
    void Write(LogMs now);
    // Waits for the mailbox, the output, the resolver's sockets and the next due time.
    void Wait(std::int64_t now_ns);

    LogQueue core_{Limits};
    std::unique_ptr<ReverseNames> resolver_;
    std::vector<ServiceFact> facts_;
    std::vector<WaitEntry> waits_;
    std::optional<LogMs> wake_;
    bool stopped_ = false;
    bool output_waits_ = false;         // for room on the output's descriptor
    std::optional<LogMs> retry_output_;  // not before then
};

void Owner::Apply(std::int64_t now_ns) {
    const LogMs now(now_ns / NsPerMs);
    const LogMailbox::Handed handed = mailbox.HandedOut();
    core_.Handed(handed.count);
    for (const ServiceFact& fact : facts_) {
        switch (fact.kind) {
        case ServiceFact::Kind::Answered:
            core_.FillRequest(fact.place, fact.answer, now);
            break;
        case ServiceFact::Kind::AcceptPaused:
            core_.FillLine(fact.place, AcceptPausedLineText(fact.rc, fact.error));
            break;
        case ServiceFact::Kind::ListenerClosed:
            core_.FillLine(fact.place, ListenerClosedLineText(fact.rc, fact.error));
            break;
        }
    }
    facts_.clear();
    if (handed.stopping && !stopped_) {
        core_.Stop();
        stopped_ = true;
    }
    // Answers from the hosts file come at once, and make more lines due.
    for (bool more = true; more;) {
        if (resolver_) {
            for (const NameAnswer& answer : resolver_->TakeAnswers()) {
                core_.LookupEnded(answer.ticket, EndOf(answer.end), answer.name, now);
            }
        }
        LogDue due = core_.TakeDue(now);
        wake_ = due.wake;
        more = !due.lookups.empty();
        for (const LookupStart& start : due.lookups) {
            if (resolver_) {
                resolver_->Ask(start.address, start.ticket);
            } else {
                core_.LookupEnded(start.ticket, LookupEnd::Failed, {}, now);
            }
        }
    }
}

void Owner::Write(LogMs now) {
    if (output_waits_ || (retry_output_ && now < *retry_output_)) {
        return;
    }
    retry_output_.reset();
    for (std::string_view piece = core_.NextPiece(PieceBytes); !piece.empty(); piece = core_.NextPiece(PieceBytes)) {
        const OutputTry tried = ConsoleOutputTry(piece);
        core_.Written(tried.taken);
        if (tried.state == OutputState::Taken) {
            continue;
        }
        if (tried.state == OutputState::Later && ConsoleOutputDescriptor() >= 0) {
            output_waits_ = true;
        } else {
            retry_output_ = now + LogMs(RetryOutputMs);
        }
        return;
    }
}

void Owner::Wait(std::int64_t now_ns) {
    const LogMs now(now_ns / NsPerMs);
    std::optional<std::int64_t> timeout_ms;
    const auto sooner = [&](std::int64_t ms) { timeout_ms = timeout_ms ? std::min(*timeout_ms, ms) : ms; };
    if (wake_) {
        sooner((*wake_ - now).count());
    }
    if (retry_output_ && !core_.NextPiece(1).empty()) {
        sooner((*retry_output_ - now).count());
    }
    waits_.clear();
    waits_.push_back({mailbox.WakeDescriptor(), true, false, false, false});
    waits_.push_back({output_waits_ ? ConsoleOutputDescriptor() : -1, false, true, false, false});
    std::size_t resolver_waits = 0;
    if (resolver_) {
        resolver_waits = resolver_->AddWaits(waits_);
        if (const std::optional<std::int64_t> left = resolver_->TimeoutMs()) {
            sooner(*left);
        }
    }
    std::optional<std::int64_t> gather_due_ns;
    if (!mailbox.Sleeping(now_ns, GatherNs, gather_due_ns)) {
        return;
    }
    if (gather_due_ns) {
        sooner((*gather_due_ns - now_ns + NsPerMs - 1) / NsPerMs);
    }
    WaitForEvents(waits_, timeout_ms);
    mailbox.Awake();
    if (waits_[1].writable) {
        output_waits_ = false;
    }
    if (resolver_) {
        resolver_->Process(std::span<const WaitEntry>(waits_).subspan(2, resolver_waits));
    }
}

void Owner::Run() {
    resolver_ = ReverseNames::Open(ResolverLimitMs);
    ConsoleOutputStart();
    for (;;) {
        std::int64_t now_ns = MonotonicNs();
        mailbox.TakeIfDue(facts_, now_ns, GatherNs);
        Apply(now_ns);
        Write(LogMs(now_ns / NsPerMs));
        if (stopped_ && core_.Book().Finished()) {
            StopEnd();
        }
        Wait(MonotonicNs());
    }
}

Owner owner;

void LogThread(void* /*parameter*/) {
    owner.Run();
}

}  // namespace

std::uint32_t RequestLogStart() {
    if (mailbox.WakeDescriptor() < 0) {
        return ErrorNotEnoughMemory;
    }
    std::uint32_t id = 0;
    return DosCreateThread(id, LogThread, nullptr, 0, LogStackBytes);
}

std::optional<std::uint64_t> RequestLogReserve() {
    return mailbox.Reserve();
}

std::optional<std::size_t> RequestLogOpenBox(std::size_t sharing) {
    return mailbox.OpenBox(sharing);
}

void RequestLogRoom(std::size_t box) {
    mailbox.Room(box);
}

void RequestLogPost(std::size_t box, const ServiceFact& fact) {
    mailbox.Post(box, fact);
}

void RequestLogStop() {
    mailbox.Stop();
}
