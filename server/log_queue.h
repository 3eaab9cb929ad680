#pragma once
// The request log's bookkeeping, pure: places in accept order, the names their lines wait
// for, the look-ups to start, and the stop. No threads, no locks and no clock of its own:
// every call that needs the time is given it (milliseconds on a steady clock).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "socket/address.h"

using LogMs = std::chrono::milliseconds;

struct LogQueueLimits {
    LogMs name_wait;             // a request line waits this long for its caller's name
    std::size_t waiting;         // filled places held, at most; beyond, the oldest goes out without a name
    std::size_t cached;          // names kept, at most
    LogMs found_life;            // a name found is kept this long, and asked again after half of it
    LogMs missing_life;          // "no name" that took at least `slow` to learn is kept this long
    LogMs slow;                  // a look-up running this long marks its caller's network slow
    LogMs slow_life;             // a network stays slow this long after its last slow look-up
    std::size_t prompt_lookups;  // look-ups of callers not known slow running at once, not counting slow ones
    std::size_t slow_lookups;    // look-ups of callers of slow networks running at once
    std::size_t lookups;         // look-ups running in all, hanging ones included (the resolver threads)
    std::size_t queued;          // look-ups waiting in each lane, at most; beyond, the oldest is dropped
};

// What a request's place is filled with once its caller has been answered (or not).
struct RequestFill {
    NetAddress caller;
    bool look_up = true;             // false: host_name is the name, nothing is looked up
    std::string host_name;
    std::string tail;                // after the host text: " - <date> - OK." or the failure
    std::vector<std::string> after;  // lines of their own below the request line
};

struct LogDue {
    std::vector<std::string> lines;      // to write now, in this order, without line ends
    std::size_t places_written = 0;      // places these lines complete: room for as many new ones
    std::vector<NetAddress> lookups;  // to start now, each on a resolver of its own
    std::optional<LogMs> wake;           // call TakeDue again by then at the latest, if nothing comes
    bool finished = false;               // stopped, and every place handed out is written
};

class LogQueue {
public:
    explicit LogQueue(const LogQueueLimits& limits);
    ~LogQueue();
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // Places 0 to handed_out - 1 have been handed out (to be filled in that order or any).
    void Handed(std::uint64_t handed_out);
    // Fills a handed-out place with a request; its line waits for the caller's name until
    // now + name_wait at the latest.
    void FillRequest(std::uint64_t place, RequestFill fill, LogMs now);
    // Fills a handed-out place with a line of its own, due at once.
    void FillLine(std::uint64_t place, std::string text);
    // A look-up started by TakeDue has ended after `took`: name, or "hostname not found".
    void NameFound(const NetAddress& address, const std::string& name, LogMs took, LogMs now);
    // No more places will be handed out: every filled place is due now, a name not known yet
    // as "hostname not found"; finished once the places handed out are all written.
    void Stop();
    // What is due at now: the lines, in place order, and the look-ups to start.
    LogDue TakeDue(LogMs now);

private:
    struct State;
    std::unique_ptr<State> state_;
};
