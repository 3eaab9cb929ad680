#pragma once
// What the service threads post to the log's loop, and the places they take first: the one
// meeting point of the threads around the log. A place is one atomic count; each posting
// thread has a box of its own, a ring only it writes to and only the loop takes from, so that
// the loop and the posters share no lock, and but for the count no line of memory is written
// from two CPUs for each request. Posters never call back; they wait only for room in a full box, which the
// loop empties whenever it is due. The loop takes in batches and is woken only when it sleeps.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

class LogMailbox {
public:
    // At most this many posting threads, each with a box of its share of HeldFacts: so far
    // at most may the posters together run ahead of the loop (a loop that shares its CPU with
    // many posters runs mostly when they wait for it). The loop is woken once a box holds a
    // batch, a quarter of its room, while it sleeps, or by the first fact when it sleeps with
    // none: the fewer wakes, the less a loop on the posters' CPU costs them.
    static constexpr std::size_t Boxes = 8;
    static constexpr std::size_t HeldFacts = 1024;
    static constexpr std::size_t BatchShare = 4;
    using BoxId = std::size_t;

    LogMailbox();
    ~LogMailbox();
    LogMailbox(const LogMailbox&) = delete;
    LogMailbox& operator=(const LogMailbox&) = delete;

    // ---- For posters, any thread ----

    // A box for the calling thread alone, to post to from then on, of room for its share of
    // HeldFacts among `sharing` boxes (a power of two); nullopt when all Boxes are given out.
    std::optional<BoxId> OpenBox(std::size_t sharing);
    // The next place in the log, in the order taken; nullopt once a stop has begun (then the
    // caller must not be answered). Never waits.
    std::optional<std::uint64_t> Reserve();
    // Returns once the box has room for a fact: at once unless the loop has fallen a whole
    // box behind, else when it has taken it.
    void Room(BoxId box);
    // Hands one fact to the loop, after waiting for room as Room does.
    void Post(BoxId box, const ServiceFact& fact);
    // No place is handed out from now on; wakes the loop. Any number of times.
    void Stop();

    // ---- For the loop ----

    // The descriptor that wakes the loop, to wait on for reading; -1 when the system gave none.
    int WakeDescriptor() const;
    // Places handed out so far, and whether the stop has begun; once it has, the count is
    // final.
    struct Handed {
        std::uint64_t count = 0;
        bool stopping = false;
    };
    Handed HandedOut() const;
    // Takes what was posted to every box (appended to `into`, each box's in its order) when
    // a batch is due at now_ns: a box holding its batch, the first fact seen gather_ns ago
    // or more, or a stop. Otherwise takes nothing.
    void TakeIfDue(std::vector<ServiceFact>& into, std::int64_t now_ns, std::int64_t gather_ns);
    // About to wait: from now on a poster wakes the loop, with the first fact when none is
    // posted, or with the one that fills a box's batch. False when posted facts are due
    // already, or came meanwhile (then go round instead of waiting); else true, with due_ns
    // set to when the facts posted are due (nullopt: none posted).
    bool Sleeping(std::int64_t now_ns, std::int64_t gather_ns, std::optional<std::int64_t>& due_ns);
    // Awake again: posters stop waking it, and the wake is taken back.
    void Awake();

private:
    struct State;
    std::unique_ptr<State> state_;
};
