#pragma once
// Host names to addresses and back: over the system's resolver, one look-up a call, with no
// cache and no state (every call asks again and copies what it needs before it returns); and
// reverse look-ups of many addresses at once, for a thread that waits on their sockets.
// Texts taken and given hold at most 255 characters.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_wait.h"
#include "socket/address.h"

struct hostent;

inline constexpr std::string_view HostNameNotFound = "hostname not found";
inline constexpr std::string_view NoLocalHostName = "amnesiac";

// The resolver's entry for name (passed whole and NUL-terminated), or nullptr.
::hostent* TcpGetHostByName(std::string_view name);
// The first IPv4 address of name, its bytes in network order as they lie in memory (ready
// for sin_addr), or 0 when the name is not found.
std::uint32_t HostAddress(std::string_view name);
// The resolver's entry for the address bytes, or nullptr; length and type passed on unchanged.
::hostent* TcpGetHostByAddr(const void* address, std::int32_t length, std::int32_t type);
// The official name of the host at address (4 bytes, network order), cut to 255
// characters, or "hostname not found". Safe to call from several threads at once.
std::string HostNameOf(const std::uint32_t& address);
// The official name of the host at an address of either family, cut to 255 characters, or
// "hostname not found". Safe to call from several threads at once.
std::string HostNameOf(const NetAddress& address);

// The addresses of name (passed whole and NUL-terminated, cut to 255 characters) or of a
// literal address of either family (a link-local one with its interface, fe80::1%eth0), in
// the order the resolver prefers, each once (the same address on two interfaces is two),
// with the scope id the resolver gave; the unspecified addresses (0.0.0.0, ::) left out.
// Empty when none is found.
std::vector<NetAddress> HostAddresses(std::string_view name);

// The local machine's host name (1..255 characters), or "amnesiac" when it has none.
std::string LocalHostName();

// ---- Many reverse look-ups at once ----

// How a reverse look-up ended.
enum class NameEnd : std::uint8_t {
    Found,     // name holds the caller's host name
    NoName,    // the hosts file and the name servers have none, or only one that is no host name
    TimedOut,  // no name server answered in time
    Failed,    // no name server to reach, or the resolver could not ask
};

struct NameAnswer {
    std::uint64_t ticket = 0;
    NameEnd end = NameEnd::Failed;
    std::string name;  // Found: 1..255 characters; otherwise empty
};

// The name a log may show for a name the hosts file (from_hosts) or a name server gave: the
// name, cut to 255 characters when from the hosts file; nullopt when it is no host name:
// empty, a byte that is no visible ASCII character (a control byte, a blank, a byte beyond
// ASCII), or, from a name server, longer than the 253 characters a host name may have.
std::optional<std::string> LoggableHostName(std::string_view name, bool from_hosts);

// Reverse look-ups of many addresses at once, for the one thread that owns them: the hosts
// file and the name servers in the order, and with the servers, that the system's resolver
// reads (the hosts line of /etc/nsswitch.conf, /etc/resolv.conf, /etc/hosts); each look-up
// ends within the limit it was opened with. Nothing waits: the thread waits on the sockets
// (AddWaits) and the time (TimeoutMs) and then lets Process do what is ready.
class ReverseNames {
public:
    // A resolver whose look-ups end within limit_ms (its tries spread over the name servers
    // inside it); nullptr when none can be had.
    static std::unique_ptr<ReverseNames> Open(std::int64_t limit_ms);
    ~ReverseNames();
    ReverseNames(const ReverseNames&) = delete;
    ReverseNames& operator=(const ReverseNames&) = delete;

    // Starts the look-up of address; its answer, with ticket, comes from TakeAnswers (at once
    // when the hosts file names it).
    void Ask(const NetAddress& address, std::uint64_t ticket);
    // Appends an entry for each socket the look-ups under way wait on; returns how many.
    std::size_t AddWaits(std::vector<WaitEntry>& entries) const;
    // Milliseconds until a try's time is up, or nullopt when no look-up runs.
    std::optional<std::int64_t> TimeoutMs() const;
    // After a wait: reads and writes what entries (those AddWaits gave) found ready, and ends
    // the tries whose time is up.
    void Process(std::span<const WaitEntry> entries);
    // The look-ups that have ended since the last call, in the order they ended.
    std::vector<NameAnswer> TakeAnswers();

private:
    struct State;
    explicit ReverseNames(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
