#pragma once
// Waiting in one place: a thread waits for any of its descriptors and for a time at once, and
// other threads wake it through a waker, without locks and without calling back.
#include <cstdint>
#include <optional>
#include <span>

// A descriptor to wait for, and what it was found ready for.
struct WaitEntry {
    int descriptor = -1;    // -1: skipped
    bool read = false;      // wait until reading it will not wait (data, its end, or an error)
    bool write = false;     // wait until writing it will not wait (room, or an error)
    bool readable = false;  // set by WaitForEvents
    bool writable = false;  // set by WaitForEvents
};

// Waits until one of entries is ready or timeout_ms milliseconds have passed (nullopt: no
// limit; below 0 counts as 0), and sets each entry's readable and writable. 0, or the
// system's error number (nothing ready).
std::int32_t WaitForEvents(std::span<WaitEntry> entries, std::optional<std::int64_t> timeout_ms);

// A descriptor that any thread makes readable, to wake the thread that waits on it.
class Waker {
public:
    Waker();  // Descriptor() is -1 when the system gave none
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // For the waiting thread's entry (read): -1 when there is none.
    int Descriptor() const { return descriptor_; }
    // Makes the descriptor readable; from any thread, any number of times; never waits.
    void Wake();
    // Makes it unreadable again; by the waiting thread once it is awake.
    void Drain();

private:
    int descriptor_ = -1;
};
