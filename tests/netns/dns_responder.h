#pragma once
// A small UDP name server for the private test network: it answers standard queries about a
// fixed table of hosts (PTR under in-addr.arpa and ip6.arpa, A and AAAA), each host's
// answers after that host's delay or never, the reverse names of whole address ranges
// (zones) with a name made from the address or never, and NXDOMAIN at once for every other
// name.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dns {

inline constexpr int NeverMs = -1;              // a host whose questions are never answered
inline constexpr std::uint32_t TtlSeconds = 60;  // of every record sent
inline constexpr std::size_t MaxPendingReplies = 256;  // delayed replies held at once

struct Host {
    std::string name;     // e.g. "prompt.dns.test"
    std::string address;  // dotted IPv4 or textual IPv6
    int answer_ms = 0;    // delay of every answer about this host, or NeverMs
    // The PTR answer's name made longer than a name may be: name's labels, then a pointer to
    // the question's own name (the compression a reply may use), so it is sent whole however
    // long it reads.
    bool stretched = false;
};

// Every address of prefix/bits: its PTR question is answered with DerivedName(address,
// domain) after answer_ms, or never (NeverMs). The fixed table goes first.
struct Zone {
    std::string prefix;  // dotted IPv4 or textual IPv6, e.g. "10.77.0.0"
    unsigned bits = 0;   // of the prefix that every address in the zone shares
    int answer_ms = 0;   // delay of every answer about the zone, or NeverMs
    std::string domain;  // e.g. "honest.dns.test"
};

struct Reply {
    std::vector<std::uint8_t> bytes;  // the response datagram
    int delay_ms = 0;                 // when to send it, after the query came in
};

// The name a reverse lookup asks for: "5.0.0.10.in-addr.arpa", or 32 nibbles then
// "ip6.arpa"; empty when the text is not an address.
std::string ReverseName(std::string_view address);

// The name a zone gives an address: its text with "-" for every "." or ":", a dot, then
// domain: "10-77-0-5.honest.dns.test", "2001-db8-77--5.honest6.dns.test"; empty when the
// text is not an address.
std::string DerivedName(std::string_view address, std::string_view domain);

// The reply to one query datagram, or nullopt when it gets none: not a well-formed standard
// query of one question of class IN (ignored), or about a host or zone that never answers.
std::optional<Reply> Answer(std::span<const std::uint8_t> query, std::span<const Host> hosts,
                            std::span<const Zone> zones = {});

// Serves the bound UDP sockets (non-blocking) until stop_fd (-1: none) becomes readable.
// A delayed reply waits in a queue of at most MaxPendingReplies (the oldest is dropped),
// never in the receive loop; a question never answered is dropped at once and holds
// nothing. Returns 0 once stopped, else the errno that ended the loop.
int Serve(std::span<const int> sockets, std::span<const Host> hosts, int stop_fd,
          std::span<const Zone> zones = {});

}  // namespace dns
