#pragma once
// The request log's core, pure: the book of places (log_book), the names kept (name_cache)
// and the look-ups under way (lookup_plan), joined into the one face the log's loop uses.
// No threads, no locks and no clock of its own: every call that needs the time is given it
// (milliseconds on a steady clock).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/log_book.h"
#include "server/lookup_plan.h"
#include "server/name_cache.h"
#include "server/request_line.h"
#include "socket/address.h"

struct LogLimits {
    BookLimits book;
    NameCacheLimits names;
    LookupLimits lookups;
};

// How a look-up the loop started has ended.
enum class LookupEnd : std::uint8_t {
    Found,    // with the caller's name
    Missing,  // no name, or no answer in time: kept as such for a while
    Failed,   // the resolver could not tell: asked again next time
};

struct LogDue {
    std::vector<LookupStart> lookups;  // to start now
    std::optional<LogMs> wake;         // call TakeDue again by then at the latest, if nothing comes
    bool finished = false;             // stopped, and every place handed out is written or counted
};

class LogQueue {
public:
    explicit LogQueue(const LogLimits& limits);
    ~LogQueue();
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // Places 0 to handed_out - 1 have been handed out (to be filled in that order or any).
    void Handed(std::uint64_t handed_out);
    // Fills a handed-out place with a request's line, built from its facts: it waits for the
    // caller's name until now + name_wait at the latest (a failed accept's line, which has
    // no caller, at once).
    void FillRequest(std::uint64_t place, const AnswerFacts& facts, LogMs now);
    // Fills a handed-out place with a line of its own, due at once.
    void FillLine(std::uint64_t place, std::string text);
    // A look-up TakeDue gave has ended (name: for Found).
    void LookupEnded(std::uint64_t ticket, LookupEnd end, std::string_view name, LogMs now);
    // No more places will be handed out: every filled place is due now, a name not known yet
    // as "hostname not found"; finished once the places handed out are all written.
    void Stop();
    // Moves what is due at now to the output; the look-ups to start.
    LogDue TakeDue(LogMs now);

    // The output the log holds, from its front (see LogBook::NextPiece), and what of it went out.
    std::string_view NextPiece(std::size_t most) const;
    void Written(std::size_t bytes);

    // The parts, for what they hold.
    const LogBook& Book() const;
    const NameCache& Names() const;
    const LookupPlan& Lookups() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
