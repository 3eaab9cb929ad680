#include "server/request_log.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/console.h"
#include "platform/doscalls.h"
#include "platform/stop_signals.h"
#include "socket/hostnames.h"

namespace {

// A line waits 5 s for its caller's name: the resolver's own default for a name server that
// never answers is about 10 s, which no line should wait. Look-ups of callers whose network
// was slow before run in a lane of their own, so silent reverse zones cannot take the
// resolvers that honest callers' names need.
constexpr LogQueueLimits Limits{
    .name_wait = LogMs(5000),
    .waiting = 512,
    .cached = 4096,
    .found_life = LogMs(60000),
    .missing_life = LogMs(30000),
    .slow = LogMs(1000),
    .slow_life = LogMs(300000),
    .prompt_lookups = 8,
    .slow_lookups = 4,
    .lookups = 32,
    .queued = 256,
};
// Unwritten places at most: beyond, the service waits for the console rather than drop lines.
constexpr std::uint64_t HeldPlaces = 2048;
// The log is woken once this many messages have gathered, or this long after the first.
constexpr std::size_t BatchMessages = 64;
constexpr std::chrono::milliseconds BatchWaitMs{10};

constexpr std::uint32_t LogStackBytes = 65536;
// A resolver thread spends its life in the C library's resolver, which needs little stack.
constexpr std::uint32_t ResolverStackBytes = 65536;

struct Filled {
    std::uint64_t place;
    RequestFill fill;
};
struct OwnLine {
    std::uint64_t place;
    std::string text;
};
struct Named {
    NetAddress address;
    std::string name;
    LogMs took;
};
using Message = std::variant<Filled, OwnLine, Named>;

// What the other threads post to the log. The one lock of the log's side; never held while
// another is taken or while anything is written.
struct Mailbox {
    std::mutex mutex;
    std::condition_variable posted;  // the log waits here
    std::condition_variable room;    // the service waits here for a place
    std::vector<Message> inbox;
    std::uint64_t handed = 0;   // places handed out
    std::uint64_t written = 0;  // places written, as the log last said
    bool stop = false;
    bool idle = false;  // the log waits with nothing to do: the first message wakes it
};
Mailbox box;

// The resolvers' job queue: the log puts addresses in, a resolver takes each once.
struct Jobs {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<NetAddress> queue;
};
Jobs jobs;

constexpr std::int64_t NsPerMs = 1000000;

LogMs Now() {
    return LogMs(MonotonicNs() / NsPerMs);
}

void Post(Message message) {
    bool wake = false;
    {
        const std::lock_guard lock(box.mutex);
        box.inbox.push_back(std::move(message));
        wake = box.idle || box.inbox.size() == BatchMessages;
    }
    if (wake) {
        box.posted.notify_one();
    }
}

void Resolver(void* /*parameter*/) {
    for (;;) {
        NetAddress address;
        {
            std::unique_lock lock(jobs.mutex);
            jobs.ready.wait(lock, [] { return !jobs.queue.empty(); });
            address = jobs.queue.front();
            jobs.queue.pop_front();
        }
        const LogMs asked = Now();
        std::string name = HostNameOf(address);
        Post(Named{address, std::move(name), Now() - asked});
    }
}

// The log thread's own state: the core and the resolvers it has started.
class Owner {
public:
    [[noreturn]] void Run();

private:
    // Takes what was posted, waiting while there is nothing, then gathering a batch.
    void Take(std::optional<LogMs> wake);
    // Hands the addresses to the resolvers, starting more of them as needed. False when none
    // could be had: those callers were given no name, and their lines are due at once.
    bool StartLookups(const std::vector<NetAddress>& addresses);

    LogQueue core_{Limits};
    std::vector<Message> taken_;
    std::uint64_t handed_ = 0;
    std::uint64_t written_ = 0;
    bool stop_ = false;
    std::size_t resolvers_ = 0;
    std::size_t lookups_running_ = 0;
};

void Owner::Take(std::optional<LogMs> wake) {
    std::unique_lock lock(box.mutex);
    if (box.written != written_) {
        box.written = written_;
        box.room.notify_all();
    }
    while (box.inbox.empty() && box.stop == stop_ && !(wake && Now() >= *wake)) {
        box.idle = true;
        if (wake) {
            box.posted.wait_for(lock, *wake - Now());
        } else {
            box.posted.wait(lock);
        }
        box.idle = false;
    }
    if (!box.inbox.empty() && box.inbox.size() < BatchMessages && box.stop == stop_) {
        box.posted.wait_for(lock, BatchWaitMs,
                            [this] { return box.inbox.size() >= BatchMessages || box.stop != stop_; });
    }
    taken_.swap(box.inbox);
    handed_ = box.handed;
    stop_ = box.stop;
}

bool Owner::StartLookups(const std::vector<NetAddress>& addresses) {
    if (addresses.empty()) {
        return true;
    }
    lookups_running_ += addresses.size();
    {
        const std::lock_guard lock(jobs.mutex);
        jobs.queue.insert(jobs.queue.end(), addresses.begin(), addresses.end());
    }
    jobs.ready.notify_all();
    while (resolvers_ < lookups_running_ && resolvers_ < Limits.lookups) {
        std::uint32_t id = 0;
        if (DosCreateThread(id, Resolver, nullptr, 0, ResolverStackBytes) != NoError) {
            break;
        }
        ++resolvers_;
    }
    if (resolvers_ == 0) {
        // No resolver could be had: these callers go without their names, at once.
        std::deque<NetAddress> unserved;
        {
            const std::lock_guard lock(jobs.mutex);
            unserved.swap(jobs.queue);
        }
        for (const NetAddress& address : unserved) {
            --lookups_running_;
            core_.NameFound(address, std::string(HostNameNotFound), LogMs(0), Now());
        }
        return false;
    }
    return true;
}

void Owner::Run() {
    std::optional<LogMs> wake;
    for (;;) {
        Take(wake);
        core_.Handed(handed_);
        const LogMs now = Now();
        for (Message& message : taken_) {
            if (auto* filled = std::get_if<Filled>(&message)) {
                core_.FillRequest(filled->place, std::move(filled->fill), now);
            } else if (auto* line = std::get_if<OwnLine>(&message)) {
                core_.FillLine(line->place, std::move(line->text));
            } else {
                auto& named = std::get<Named>(message);
                --lookups_running_;
                core_.NameFound(named.address, named.name, named.took, now);
            }
        }
        taken_.clear();
        if (stop_) {
            core_.Stop();
        }
        const LogDue due = core_.TakeDue(Now());
        const bool resolving = StartLookups(due.lookups);
        ConsoleLines(due.lines);
        ConsoleFlush();
        written_ += due.places_written;
        if (due.finished) {
            StopEnd();
        }
        wake = resolving ? due.wake : std::optional<LogMs>(Now());
    }
}

Owner owner;

void LogThread(void* /*parameter*/) {
    owner.Run();
}

}  // namespace

std::uint32_t RequestLogStart() {
    std::uint32_t id = 0;
    return DosCreateThread(id, LogThread, nullptr, 0, LogStackBytes);
}

std::optional<std::uint64_t> RequestLogReserve() {
    std::unique_lock lock(box.mutex);
    box.room.wait(lock, [] { return box.stop || box.handed - box.written < HeldPlaces; });
    if (box.stop) {
        return std::nullopt;
    }
    return box.handed++;
}

void RequestLogFill(std::uint64_t place, RequestFill fill) {
    Post(Filled{place, std::move(fill)});
}

void RequestLogLine(std::string text) {
    if (const std::optional<std::uint64_t> place = RequestLogReserve()) {
        Post(OwnLine{*place, std::move(text)});
    }
}

void RequestLogStop() {
    {
        const std::lock_guard lock(box.mutex);
        box.stop = true;
    }
    box.posted.notify_all();
    box.room.notify_all();
}
