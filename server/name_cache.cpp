#include "server/name_cache.h"

#include <list>
#include <unordered_map>

namespace {

// An entry's node in the use list and in the hash index, its key twice, times and the
// string's own part: measured near 150 bytes with the C++ library of the build; rounded up.
constexpr std::size_t EntryShareBytes = 192;
// A name this short is held inside the string; a longer one takes a block of its own.
constexpr std::size_t InlineNameChars = 15;
// A longer one: its NUL, the allocator's header and rounding.
constexpr std::size_t HeapBlockShareBytes = 32;

struct AddressHash {
    std::size_t operator()(const NetAddress& address) const {
        // FNV-1a over the bytes that tell addresses apart.
        std::uint64_t hash = 1469598103934665603ull;
        const auto mix = [&](std::uint8_t byte) {
            hash ^= byte;
            hash *= 1099511628211ull;
        };
        mix(static_cast<std::uint8_t>(address.family));
        for (const std::uint8_t byte : address.bytes) {
            mix(byte);
        }
        for (int shift = 0; shift < 32; shift += 8) {
            mix(static_cast<std::uint8_t>(address.scope_id >> shift));
        }
        return static_cast<std::size_t>(hash);
    }
};

struct Entry {
    NetAddress address;
    std::optional<std::string> name;
    LogMs until;
    LogMs refresh_at;
};

}  // namespace

struct NameCache::State {
    explicit State(const NameCacheLimits& l) : limits(l) {}

    const NameCacheLimits limits;
    std::list<Entry> by_use;  // least recently used first
    std::unordered_map<NetAddress, std::list<Entry>::iterator, AddressHash> index;
    std::size_t bytes = 0;

    static std::size_t BytesOf(const Entry& entry) { return EntryBytes(entry.name ? entry.name->size() : 0); }

    void Drop(std::list<Entry>::iterator at) {
        bytes -= BytesOf(*at);
        index.erase(at->address);
        by_use.erase(at);
    }

    void Keep(const NetAddress& address, std::optional<std::string> name, LogMs life, LogMs refresh, LogMs now) {
        if (const auto found = index.find(address); found != index.end()) {
            Drop(found->second);
        }
        Entry entry{address, std::move(name), now + life, now + refresh};
        const std::size_t size = BytesOf(entry);
        while (!by_use.empty() && bytes + size > limits.bytes) {
            Drop(by_use.begin());
        }
        if (size > limits.bytes) {
            return;
        }
        by_use.push_back(std::move(entry));
        index[address] = std::prev(by_use.end());
        bytes += size;
    }
};

std::size_t NameCache::EntryBytes(std::size_t name_chars) {
    return EntryShareBytes + (name_chars > InlineNameChars ? name_chars + HeapBlockShareBytes : 0);
}

NameCache::NameCache(const NameCacheLimits& limits) : state_(std::make_unique<State>(limits)) {}

NameCache::~NameCache() = default;

std::optional<NameCache::Kept> NameCache::Find(const NetAddress& address, LogMs now) {
    State& s = *state_;
    const auto found = s.index.find(address);
    if (found == s.index.end()) {
        return std::nullopt;
    }
    const auto at = found->second;
    if (at->until <= now) {
        s.Drop(at);
        return std::nullopt;
    }
    s.by_use.splice(s.by_use.end(), s.by_use, at);
    Kept kept;
    if (at->name) {
        kept.name = std::string_view(*at->name);
    }
    kept.ask_again = now >= at->refresh_at;
    return kept;
}

void NameCache::KeepName(const NetAddress& address, std::string_view name, LogMs now) {
    state_->Keep(address, std::string(name), state_->limits.found_life, state_->limits.refresh_after, now);
}

void NameCache::KeepMissing(const NetAddress& address, LogMs now) {
    state_->Keep(address, std::nullopt, state_->limits.missing_life, state_->limits.missing_life, now);
}

std::size_t NameCache::Size() const {
    return state_->index.size();
}

std::size_t NameCache::Bytes() const {
    return state_->bytes;
}
