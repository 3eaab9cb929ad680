#pragma once
// Callers' host names, looked up beside the service by a few threads of their own, so that
// no caller's name service holds up anyone's record. An address is looked up once while its
// look-up runs, however many requests ask; recent results are kept for a short while.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <vector>

// A caller's address as accepted: IPv4 in network order as sin_addr holds it, or IPv6.
struct CallerAddress {
    bool v6 = false;
    std::uint32_t v4 = 0;
    std::array<std::uint8_t, 16> v6_bytes{};
    friend bool operator==(const CallerAddress&, const CallerAddress&) = default;
};

struct CallerNamesLimits {
    std::size_t threads;                    // look-ups running at once, at most
    std::size_t queued;                     // look-ups waiting for a thread, at most
    std::size_t cached;                     // results kept, at most
    std::chrono::milliseconds found_life;   // how long a name found is kept
    std::chrono::milliseconds missing_life; // how long "no name" is kept, when it was slow to come
    std::chrono::milliseconds slow;         // a "no name" sooner than this is not kept: asking again costs little
};

class CallerNames {
public:
    // The name of the host at an address, or "hostname not found"; may take long. Must be
    // safe to call from several threads at once.
    using Resolver = std::string (*)(const CallerAddress& address);
    // Called, with no lock held, each time a look-up has ended.
    using Notify = void (*)();
    struct Lookup;  // one address's look-up, shared by every request that waits for it

    CallerNames(Resolver resolver, Notify notify, CallerNamesLimits limits);

    // The look-up for address: a result kept from before, the one running, or a new one
    // queued. Never waits for the resolver.
    std::shared_ptr<Lookup> Ask(const CallerAddress& address);
    // The name once the look-up has ended; nullopt while it waits or runs.
    std::optional<std::string> Result(const Lookup& lookup);
    // Threads started so far (they serve until the process ends).
    std::size_t Threads();

private:
    struct Kept {
        CallerAddress address;
        std::string name;
        std::chrono::steady_clock::time_point until;
    };
    static void Serve(void* self);
    void ServeForever();
    void Keep(const CallerAddress& address, const std::string& name, std::chrono::steady_clock::duration took);

    const Resolver resolver_;
    const Notify notify_;
    const CallerNamesLimits limits_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::weak_ptr<Lookup>> queue_;    // not started yet
    std::vector<std::weak_ptr<Lookup>> open_;    // queued or running (ended ones until the next Ask)
    std::vector<Kept> kept_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

struct CallerNames::Lookup {
    CallerAddress address;
    bool done = false;  // guarded by the owner's mutex, as is name
    std::string name;
};
