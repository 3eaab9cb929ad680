#pragma once
// The names of the callers the log has seen, kept for a while so that a caller who comes back
// is named without a look-up: pure, on a clock its user gives (milliseconds, steady).
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "socket/address.h"

using LogMs = std::chrono::milliseconds;

struct NameCacheLimits {
    LogMs found_life;    // a name is kept this long after it was found
    LogMs refresh_after; // a caller who comes back after this is asked again, its kept name serving meanwhile
    LogMs missing_life;  // the lack of a name (none, or no answer in time) is kept this long
    std::size_t bytes;   // the entries' memory, as EntryBytes counts it, at most; beyond, the least recently used go
};

class NameCache {
public:
    // The memory an entry of a name of name_chars characters takes, as the bound counts it:
    // the name and a fixed share for the entry and its place in the indexes.
    static std::size_t EntryBytes(std::size_t name_chars);

    explicit NameCache(const NameCacheLimits& limits);
    ~NameCache();
    NameCache(const NameCache&) = delete;
    NameCache& operator=(const NameCache&) = delete;

    struct Kept {
        std::optional<std::string_view> name;  // nullopt: kept as having none; valid until the next change
        bool ask_again = false;                // past refresh_after: look it up again
    };
    // What is kept for address at now (an expired entry is dropped), marking it used.
    std::optional<Kept> Find(const NetAddress& address, std::chrono::milliseconds now);
    // Keeps name (found) for address from now on, in place of what was kept.
    void KeepName(const NetAddress& address, std::string_view name, std::chrono::milliseconds now);
    // Keeps the lack of a name for address from now on, in place of what was kept.
    void KeepMissing(const NetAddress& address, std::chrono::milliseconds now);
    // Entries kept, and their memory as EntryBytes counts it.
    std::size_t Size() const;
    std::size_t Bytes() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
