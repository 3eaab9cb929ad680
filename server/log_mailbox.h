#pragma once
// What the service posts to the log's loop, and the places it takes first: the one meeting
// point of the threads around the log. Posters never wait for the loop and never call back;
// the loop takes what was posted in batches and is woken only when it sleeps.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/request_line.h"

// What a service thread hands the log for one place it took: raw facts, no text.
struct ServiceFact {
    enum class Kind : std::uint8_t {
        Answered,        // a request: answer
        AcceptPaused,    // an accept failed for want of resources: rc, error
        ListenerClosed,  // the listening socket was closed at the service's end: rc, error
    };
    std::uint64_t place = 0;
    Kind kind = Kind::Answered;
    AnswerFacts answer;
    std::int32_t rc = 0;
    std::int32_t error = 0;
};
using LogFact = ServiceFact;

class LogMailbox {
public:
    // The loop is woken once this many facts have gathered while it sleeps, or by the first
    // when it sleeps with none.
    static constexpr std::size_t BatchFacts = 64;

    LogMailbox();
    ~LogMailbox();
    LogMailbox(const LogMailbox&) = delete;
    LogMailbox& operator=(const LogMailbox&) = delete;

    // ---- For posters, any thread ----

    // The next place in the log, in the order taken; nullopt once a stop has begun (then the
    // caller must not be answered). Never waits.
    std::optional<std::uint64_t> Reserve();
    // Hands facts to the loop; never waits for it.
    void Post(LogFact fact);
    void Post(std::vector<LogFact>& facts);  // all of them, in order; facts is left empty
    // No place is handed out from now on; wakes the loop. Any number of times.
    void Stop();

    // ---- For the loop ----

    // The descriptor that wakes the loop, to wait on for reading; -1 when the system gave none.
    int WakeDescriptor() const;
    // Places handed out so far, and whether the stop has begun (read together).
    struct Handed {
        std::uint64_t count = 0;
        bool stopping = false;
    };
    Handed HandedOut() const;
    // Takes what was posted (appended to `into`) when a batch is due at now_ns: BatchFacts
    // gathered, the first posted gather_ns ago or more, or a stop. Otherwise takes nothing.
    void TakeIfDue(std::vector<LogFact>& into, std::int64_t now_ns, std::int64_t gather_ns);
    // About to wait: from now on a poster wakes the loop, with the first fact when none is
    // posted, or with the one that completes a batch. False when posted facts are due already
    // (then take them instead of waiting); else true, with due_ns set to when the facts
    // posted are due (nullopt: none posted).
    bool Sleeping(std::int64_t now_ns, std::int64_t gather_ns, std::optional<std::int64_t>& due_ns);
    // Awake again: posters stop waking it, and the wake is taken back.
    void Awake();

private:
    struct State;
    std::unique_ptr<State> state_;
};
