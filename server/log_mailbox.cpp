#include "server/log_mailbox.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>

#include "platform/event_wait.h"

namespace {

constexpr std::uint64_t StopBit = std::uint64_t{1} << 63;
// What the loop and each poster write stand on lines of their own.
constexpr std::size_t LineBytes = 64;

enum class Loop : std::uint8_t { Busy, Idle, Gathering };

// One poster's ring of facts: the poster alone moves head, the loop alone moves tail.
struct Box {
    alignas(LineBytes) std::atomic<std::uint64_t> head{0};  // facts posted
    std::uint64_t tail_seen = 0;                            // the poster's last look at tail
    alignas(LineBytes) std::atomic<std::uint64_t> tail{0};  // facts taken
    // Set once, when the box is opened; and the rare wait of a poster for room.
    alignas(LineBytes) std::atomic<ServiceFact*> slots{nullptr};
    std::atomic<bool> waiting{false};
    std::atomic<std::uint32_t> room{0};  // moved on by the loop for a waiting poster
    std::uint64_t facts = 0;             // its room, a power of two: set with slots
    std::uint64_t batch = 0;             // what wakes the loop: a share of facts
    std::unique_ptr<ServiceFact[]> owned;
};

}  // namespace

struct LogMailbox::State {
    alignas(LineBytes) std::atomic<std::uint64_t> handed{0};  // places taken, and StopBit once stopping
    alignas(LineBytes) std::atomic<Loop> loop{Loop::Busy};    // written by the loop alone
    alignas(LineBytes) std::atomic<bool> woken{false};        // a poster has woken the sleeping loop
    alignas(LineBytes) std::atomic<std::size_t> opened{0};
    std::atomic<std::uint64_t> stop_count{0};  // places taken before the stop
    std::atomic<bool> stop_told{false};         // stop_count is set
    std::array<Box, Boxes> boxes;
    Waker waker;
    // The loop's own.
    std::optional<std::int64_t> first_seen_ns;  // when the oldest fact not taken was first seen

    std::size_t Open() const { return std::min(opened.load(std::memory_order_acquire), Boxes); }

    struct Posted {
        bool any = false;    // some box holds a fact
        bool batch = false;  // some box holds a batch
    };
    Posted Look() const {
        Posted posted;
        for (std::size_t i = 0; i < Open(); ++i) {
            const Box& box = boxes[i];
            if (box.slots.load(std::memory_order_acquire) == nullptr) {
                continue;  // being opened: nothing posted yet
            }
            // In the one order of all seq_cst operations: a poster's head and the loop's state
            // are each stored before the other side looks (see WakeIfAsleep).
            const std::uint64_t held = box.head.load() - box.tail.load(std::memory_order_relaxed);
            posted.any = posted.any || held > 0;
            posted.batch = posted.batch || held >= box.batch;
        }
        return posted;
    }

    bool Due(const Posted& posted, std::int64_t now_ns, std::int64_t gather_ns) const {
        return posted.any && (posted.batch || stop_told.load(std::memory_order_acquire) ||
                              (first_seen_ns && now_ns >= *first_seen_ns + gather_ns));
    }

    // The poster's side of waking, once it has stored head: a sleeping loop is woken by the
    // first fact, or by the one that makes a batch while it gathers; by one poster only. The
    // loop stores its state before it looks at the heads again, the poster its head before it
    // looks at the state: one of them sees the other's.
    void WakeIfAsleep(const Box& box, std::uint64_t head) {
        const Loop state = loop.load();
        if (state == Loop::Busy ||
            (state == Loop::Gathering && head - box.tail.load(std::memory_order_relaxed) < box.batch)) {
            return;
        }
        if (woken.load(std::memory_order_relaxed) || woken.exchange(true)) {
            return;
        }
        waker.Wake();
    }
};

LogMailbox::LogMailbox() : state_(std::make_unique<State>()) {}

LogMailbox::~LogMailbox() = default;

std::optional<LogMailbox::BoxId> LogMailbox::OpenBox(std::size_t sharing) {
    State& s = *state_;
    const std::size_t id = s.opened.fetch_add(1);
    if (id >= Boxes) {
        return std::nullopt;
    }
    Box& box = s.boxes[id];
    box.facts = std::bit_floor(HeldFacts / std::clamp<std::size_t>(sharing, 1, Boxes));
    box.batch = box.facts / BatchShare;
    box.owned = std::make_unique<ServiceFact[]>(box.facts);
    box.slots.store(box.owned.get(), std::memory_order_release);
    return id;
}

std::optional<std::uint64_t> LogMailbox::Reserve() {
    const std::uint64_t taken = state_->handed.fetch_add(1);
    if ((taken & StopBit) != 0) {
        return std::nullopt;
    }
    return taken;
}

void LogMailbox::Room(BoxId id) {
    State& s = *state_;
    Box& box = s.boxes[id];
    const std::uint64_t head = box.head.load(std::memory_order_relaxed);
    while (head - box.tail_seen >= box.facts) {
        box.tail_seen = box.tail.load(std::memory_order_acquire);
        if (head - box.tail_seen < box.facts) {
            break;
        }
        // The loop is behind by a whole box: wait for it to take, as it will at once, since a
        // box this full is due.
        const std::uint32_t before = box.room.load(std::memory_order_acquire);
        box.waiting.store(true);
        if (head - box.tail.load() >= box.facts) {
            s.waker.Wake();
            box.room.wait(before, std::memory_order_acquire);
        }
        box.waiting.store(false, std::memory_order_relaxed);
    }
}

void LogMailbox::Post(BoxId id, const ServiceFact& fact) {
    State& s = *state_;
    Box& box = s.boxes[id];
    Room(id);
    const std::uint64_t head = box.head.load(std::memory_order_relaxed);
    box.owned[head & (box.facts - 1)] = fact;
    box.head.store(head + 1);
    s.WakeIfAsleep(box, head + 1);
}

void LogMailbox::Stop() {
    State& s = *state_;
    const std::uint64_t before = s.handed.fetch_or(StopBit);
    if ((before & StopBit) == 0) {
        s.stop_count.store(before, std::memory_order_relaxed);
        s.stop_told.store(true, std::memory_order_release);
    }
    s.waker.Wake();
}

int LogMailbox::WakeDescriptor() const {
    return state_->waker.Descriptor();
}

LogMailbox::Handed LogMailbox::HandedOut() const {
    const State& s = *state_;
    if (s.stop_told.load(std::memory_order_acquire)) {
        return {s.stop_count.load(std::memory_order_relaxed), true};
    }
    const std::uint64_t handed = s.handed.load(std::memory_order_acquire);
    // A stop under way whose count is not told yet: places taken after it count too, so
    // none is told this time (the stop's wake brings the loop round again).
    return {(handed & StopBit) != 0 ? 0 : handed, false};
}

void LogMailbox::TakeIfDue(std::vector<ServiceFact>& into, std::int64_t now_ns, std::int64_t gather_ns) {
    State& s = *state_;
    const State::Posted posted = s.Look();
    if (!posted.any) {
        s.first_seen_ns.reset();
        return;
    }
    if (!s.first_seen_ns) {
        s.first_seen_ns = now_ns;
    }
    if (!s.Due(posted, now_ns, gather_ns)) {
        return;
    }
    for (std::size_t i = 0; i < s.Open(); ++i) {
        Box& box = s.boxes[i];
        const ServiceFact* slots = box.slots.load(std::memory_order_acquire);
        if (slots == nullptr) {
            continue;
        }
        const std::uint64_t head = box.head.load(std::memory_order_acquire);
        for (std::uint64_t at = box.tail.load(std::memory_order_relaxed); at != head; ++at) {
            into.push_back(slots[at & (box.facts - 1)]);
        }
        box.tail.store(head);
        if (box.waiting.load()) {
            box.room.fetch_add(1, std::memory_order_release);
            box.room.notify_one();
        }
    }
    s.first_seen_ns.reset();
}

bool LogMailbox::Sleeping(std::int64_t now_ns, std::int64_t gather_ns, std::optional<std::int64_t>& due_ns) {
    State& s = *state_;
    due_ns.reset();
    const State::Posted posted = s.Look();
    if (posted.any && !s.first_seen_ns) {
        s.first_seen_ns = now_ns;
    }
    if (s.Due(posted, now_ns, gather_ns)) {
        return false;
    }
    s.woken.store(false, std::memory_order_relaxed);
    s.loop.store(posted.any ? Loop::Gathering : Loop::Idle);
    // A fact posted before the posters could see the loop asleep does not wake it: look again.
    const State::Posted again = s.Look();
    if (again.any && (!posted.any || again.batch || s.stop_told.load(std::memory_order_acquire))) {
        s.loop.store(Loop::Busy, std::memory_order_relaxed);
        return false;
    }
    if (posted.any) {
        due_ns = *s.first_seen_ns + gather_ns;
    }
    return true;
}

void LogMailbox::Awake() {
    State& s = *state_;
    s.loop.store(Loop::Busy, std::memory_order_relaxed);
    s.waker.Drain();
}
