/*
 * Parses each UDP question, looks it up in the host table and then the zones, and builds the whole
 * response datagram as raw bytes. Serve owns the loop: it passes each datagram to Answer and
 * either sends the reply at once or parks it in a local queue until it falls due. Answer does no
 * I/O and keeps no state, so one query can be checked without a socket. Names are lower-cased as
 * they are read, and the later comparisons rely on that. Addresses of both families travel as
 * network-order bytes, so a reverse name, a zone prefix and a printed address can be converted
 * into one another.
 */
#include "tests/netns/dns_responder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace dns {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t HeaderBytes = 12;
constexpr std::size_t MaxNameBytes = 255;  // on the wire, length octets included
constexpr std::size_t MaxLabelBytes = 63;
constexpr std::size_t MaxDatagramBytes = 4096;
constexpr int MaxReadsPerWake = 64;  // so one busy socket cannot starve the others or the timer

constexpr std::uint16_t TypeA = 1;
constexpr std::uint16_t TypePtr = 12;
constexpr std::uint16_t TypeAaaa = 28;
constexpr std::uint16_t ClassIn = 1;

constexpr std::uint16_t FlagResponse = 0x8000;
constexpr std::uint16_t FlagAuthoritative = 0x0400;
constexpr std::uint16_t FlagRecursionDesired = 0x0100;
constexpr std::uint16_t FlagRecursionAvailable = 0x0080;
constexpr std::uint16_t RcodeNameError = 3;
// The two top bits mark a compression pointer and the rest is an offset from the start of the
// message: 0xC000 | 12 = 0xC00C. It holds for every reply because the question is written straight
// after the header.
constexpr std::uint16_t QuestionNamePointer = 0xC000 | HeaderBytes;

// Network byte order, with no bounds check: the caller must know that at + 1 lies inside bytes.
std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    Put16(out, static_cast<std::uint16_t>(value >> 16));
    Put16(out, static_cast<std::uint16_t>(value));
}

// ASCII only and independent of the locale, because DNS names compare without regard to ASCII
// case.
std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// The question's name, dotted and lower-case, and the offset after it; nullopt when it is
// malformed or compressed (a question has nothing before it to point to).
std::optional<std::pair<std::string, std::size_t>> ReadName(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::string name;
    std::size_t wire = 0;
    while (at < bytes.size()) {
        const std::size_t length = bytes[at++];
        ++wire;
        if (length == 0) {
            return std::pair{Lower(name), at};
        }
        // A compression pointer begins with an octet of 192 or more, so the label limit rejects it
        // too. The size check must come before the append below, which reads length bytes.
        if (length > MaxLabelBytes || at + length > bytes.size() || wire + length > MaxNameBytes) {
            return std::nullopt;
        }
        if (!name.empty()) {
            name += '.';
        }
        name.append(reinterpret_cast<const char*>(&bytes[at]), length);
        at += length;
        wire += length;
    }
    // The bytes ran out before the zero octet that ends a name.
    return std::nullopt;
}

// A dotted name in wire form; empty when a label is empty or too long.
std::vector<std::uint8_t> EncodeName(std::string_view name) {
    // "a.bc" becomes 1 'a' 2 'b' 'c' 0. One trailing dot is accepted, while "a..b" fails on its
    // empty label.
    std::vector<std::uint8_t> out;
    while (!name.empty()) {
        // Without a further dot, find gives npos, and min turns that into the rest of the name as
        // the last label.
        const std::size_t dot = std::min(name.find('.'), name.size());
        if (dot == 0 || dot > MaxLabelBytes) {
            return {};
        }
        out.push_back(static_cast<std::uint8_t>(dot));
        out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot));
        name.remove_prefix(std::min(dot + 1, name.size()));
    }
    out.push_back(0);
    return out.size() <= MaxNameBytes ? out : std::vector<std::uint8_t>{};
}

// Only what differs between answers; the owner name, class and TTL are the same for all, and
// Answer writes them.
struct Record {
    std::uint16_t type;
    std::vector<std::uint8_t> data;
};

int MsUntil(Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// A finished reply waiting for its time, with the socket its query came in on, so that it leaves
// from the address the client asked. The descriptor is borrowed from Serve's caller and is not
// closed here.
struct Pending {
    Clock::time_point due;
    int socket;
    sockaddr_storage peer;
    socklen_t peer_length;
    std::vector<std::uint8_t> bytes;
};

// Network order; an IPv4 address uses only the first four bytes.
struct Address {
    int family = 0;  // AF_INET or AF_INET6, 0: none
    std::array<std::uint8_t, 16> bytes{};
};

// inet_pton needs a terminated string, hence the copy. Text that is neither kind of address leaves
// family at 0.
Address ParseAddress(std::string_view text) {
    const std::string copy(text);
    Address address;
    for (const int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, copy.c_str(), address.bytes.data()) == 1) {
            address.family = family;
            break;
        }
    }
    return address;
}

// The address a reverse name stands for: 4 decimal labels under in-addr.arpa, or 32 nibbles
// under ip6.arpa, least significant first; none for any other name.
Address AddressOfReverseName(std::string_view name) {
    constexpr std::string_view V4Suffix = ".in-addr.arpa";
    constexpr std::string_view V6Suffix = ".ip6.arpa";
    Address address;
    if (name.ends_with(V4Suffix)) {
        name.remove_suffix(V4Suffix.size());
        std::vector<std::string_view> labels;
        for (std::size_t at = 0;;) {
            const std::size_t end = std::min(name.find('.', at), name.size());
            labels.push_back(name.substr(at, end - at));
            if (end == name.size()) {
                break;
            }
            at = end + 1;
        }
        if (labels.size() != 4) {
            return {};
        }
        for (std::size_t part = 0; part < 4; ++part) {
            const std::string_view label = labels[part];
            // Checked before stoi, which could otherwise throw on a label that is not a number or
            // is too large.
            if (label.empty() || label.size() > 3 ||
                !std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                return {};
            }
            const int value = std::stoi(std::string(label));
            if (value > 255) {
                return {};
            }
            address.bytes[3 - part] = static_cast<std::uint8_t>(value);
        }
        address.family = AF_INET;
        return address;
    }
    if (name.ends_with(V6Suffix)) {
        name.remove_suffix(V6Suffix.size());
        constexpr std::size_t Nibbles = 32;
        // 32 digits with 31 dots between them make 63 characters; the indexing below depends on
        // this exact length.
        if (name.size() != Nibbles * 2 - 1) {
            return {};
        }
        for (std::size_t i = 0; i < Nibbles; ++i) {
            const char c = name[i * 2];
            // The last nibble has no dot after it, so the bound also keeps the index inside the
            // name.
            if (i + 1 < Nibbles && name[i * 2 + 1] != '.') {
                return {};
            }
            int value = 0;
            if (c >= '0' && c <= '9') {
                value = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                value = c - 'a' + 10;
            } else {
                return {};
            }
            // Nibble i counts from the low end of byte 15.
            std::uint8_t& byte = address.bytes[15 - i / 2];
            // Even positions hold the low half of a byte and odd ones the high half: a name
            // starting "5.a." makes byte 15 0xa5.
            byte = static_cast<std::uint8_t>(byte | (i % 2 == 0 ? value : value << 4));
        }
        address.family = AF_INET6;
        return address;
    }
    return {};
}

// A prefix that does not parse, or is of the other family, matches nothing. The limit on bits
// keeps the byte index below inside the address, and zero bits match every address of the family.
bool InZone(const Address& address, const Zone& zone) {
    const Address prefix = ParseAddress(zone.prefix);
    if (address.family == 0 || prefix.family != address.family ||
        zone.bits > (address.family == AF_INET ? 32u : 128u)) {
        return false;
    }
    for (unsigned bit = 0; bit < zone.bits; ++bit) {
        // Bits count from the most significant: a /20 compares bytes 0 and 1 whole and the top
        // four bits of byte 2.
        const unsigned mask = 0x80u >> (bit % 8);
        if ((address.bytes[bit / 8] & mask) != (prefix.bytes[bit / 8] & mask)) {
            return false;
        }
    }
    return true;
}

std::string AddressText(const Address& address) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (::inet_ntop(address.family, address.bytes.data(), text.data(), text.size()) == nullptr) {
        return {};
    }
    return text.data();
}

void SendTo(int socket, const sockaddr_storage& peer, socklen_t length, const std::vector<std::uint8_t>& bytes) {
    // A reply that cannot be sent is lost, as on any network; the resolver asks again.
    [[maybe_unused]] const ssize_t n =
        ::sendto(socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&peer), length);
}

}  // namespace

std::string ReverseName(std::string_view address) {
    const std::string text(address);
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        std::string name;
        for (int i = 3; i >= 0; --i) {
            name += std::to_string(bytes[static_cast<std::size_t>(i)]) + '.';
        }
        return name + "in-addr.arpa";
    }
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
        constexpr std::string_view Hex = "0123456789abcdef";
        std::string name;
        // Last byte first, and the low nibble of each before the high one. The digits are
        // lower-case to match the name ReadName returns.
        for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte) {
            name += Hex[*byte & 0xF];
            name += '.';
            name += Hex[*byte >> 4];
            name += '.';
        }
        return name + "ip6.arpa";
    }
    return {};
}

std::string DerivedName(std::string_view address, std::string_view domain) {
    const Address parsed = ParseAddress(address);
    if (parsed.family == 0) {
        return {};
    }
    // Printed again from the parsed bytes, so every spelling of one address yields the same name.
    std::string name = AddressText(parsed);
    std::replace_if(name.begin(), name.end(), [](char c) { return c == '.' || c == ':'; }, '-');
    return name + '.' + std::string(domain);
}

std::optional<Reply> Answer(std::span<const std::uint8_t> query, std::span<const Host> hosts,
                            std::span<const Zone> zones) {
    if (query.size() < HeaderBytes) {
        return std::nullopt;
    }
    // Bits 11 to 14 hold the opcode, and 0 is a standard query. Flags of 0x0100, recursion desired
    // alone, pass.
    const std::uint16_t flags = Read16(query, 2);
    const bool is_standard_query = (flags & FlagResponse) == 0 && ((flags >> 11) & 0xF) == 0;
    // Additional records (an EDNS option) are allowed and ignored; answers in a query are not.
    if (!is_standard_query || Read16(query, 4) != 1 || Read16(query, 6) != 0 || Read16(query, 8) != 0) {
        return std::nullopt;
    }
    const auto name = ReadName(query, HeaderBytes);
    // The type and class, two bytes each, must follow the name; the reads below rely on this.
    if (!name || name->second + 4 > query.size()) {
        return std::nullopt;
    }
    const std::size_t question_end = name->second + 4;
    const std::uint16_t type = Read16(query, name->second);
    if (Read16(query, name->second + 2) != ClassIn) {
        return std::nullopt;
    }

    // Separates a name that exists but has no record of the asked type, answered with success and
    // no records, from one that does not exist, answered with a name error.
    bool known = false;
    int delay_ms = 0;
    std::vector<Record> records;
    for (const Host& host : hosts) {
        const bool by_name = Lower(host.name) == name->first;
        const bool by_address = ReverseName(host.address) == name->first;
        if (!by_name && !by_address) {
            continue;
        }
        known = true;
        // One silent host suppresses the whole reply, whatever the type asked and whatever other
        // hosts matched.
        if (host.answer_ms == NeverMs) {
            return std::nullopt;
        }
        // Hosts sharing a name or address are answered in one datagram, which waits for the
        // slowest: delays of 100 and 300 give 300.
        delay_ms = std::max(delay_ms, host.answer_ms);
        std::array<std::uint8_t, 16> bytes{};
        if (by_address && type == TypePtr) {
            std::vector<std::uint8_t> target = EncodeName(host.name);
            if (!target.empty() && host.stretched) {
                target.pop_back();  // the root, in place of which the question's name follows
                target.push_back(static_cast<std::uint8_t>(QuestionNamePointer >> 8));
                target.push_back(static_cast<std::uint8_t>(QuestionNamePointer & 0xFF));
            }
            if (!target.empty()) {
                records.push_back({TypePtr, std::move(target)});
            }
        } else if (by_name && type == TypeA && ::inet_pton(AF_INET, host.address.c_str(), bytes.data()) == 1) {
            records.push_back({TypeA, {bytes.begin(), bytes.begin() + 4}});
        } else if (by_name && type == TypeAaaa && ::inet_pton(AF_INET6, host.address.c_str(), bytes.data()) == 1) {
            records.push_back({TypeAaaa, {bytes.begin(), bytes.end()}});
        }
    }

    if (!known) {
        const Address asked = AddressOfReverseName(name->first);
        for (const Zone& zone : zones) {
            // A question that is not a reverse name parses to family 0, which no zone contains, so
            // it ends as a name error.
            if (!InZone(asked, zone)) {
                continue;
            }
            if (zone.answer_ms == NeverMs) {
                return std::nullopt;
            }
            known = true;
            delay_ms = zone.answer_ms;
            std::vector<std::uint8_t> target = EncodeName(DerivedName(AddressText(asked), zone.domain));
            if (type == TypePtr && !target.empty()) {
                records.push_back({TypePtr, std::move(target)});
            }
            // The first matching zone wins, so where ranges overlap the order of zones decides.
            break;
        }
    }

    Reply reply;
    reply.delay_ms = delay_ms;
    std::vector<std::uint8_t>& out = reply.bytes;
    out.assign(query.begin(), query.begin() + 2);  // the query's id
    const std::uint16_t rcode = known ? 0 : RcodeNameError;
    // With recursion desired, a known name gives 0x8580 and an unknown one 0x8583.
    Put16(out, static_cast<std::uint16_t>(FlagResponse | FlagAuthoritative | (flags & FlagRecursionDesired) |
                                          FlagRecursionAvailable | rcode));
    Put16(out, 1);
    Put16(out, static_cast<std::uint16_t>(records.size()));
    Put16(out, 0);
    Put16(out, 0);
    // Copied byte for byte, so the client gets its question back in the letter case it used.
    out.insert(out.end(), query.begin() + HeaderBytes, query.begin() + static_cast<std::ptrdiff_t>(question_end));
    for (const Record& record : records) {
        Put16(out, QuestionNamePointer);
        Put16(out, record.type);
        Put16(out, ClassIn);
        Put32(out, TtlSeconds);
        Put16(out, static_cast<std::uint16_t>(record.data.size()));
        out.insert(out.end(), record.data.begin(), record.data.end());
    }
    return reply;
}

int Serve(std::span<const int> sockets, std::span<const Host> hosts, int stop_fd, std::span<const Zone> zones) {
    std::deque<Pending> pending;
    std::vector<pollfd> entries;
    std::array<std::uint8_t, MaxDatagramBytes> buffer{};
    for (;;) {
        // Send what has fallen due; the queue keeps the order the queries came in.
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        // Scans the whole queue, because delays differ and arrival order is not due order: a query
        // at 0 ms delayed by 500 falls due after one at 10 ms delayed by 100.
        for (auto reply = pending.begin(); reply != pending.end();) {
            if (reply->due <= now) {
                SendTo(reply->socket, reply->peer, reply->peer_length, reply->bytes);
                reply = pending.erase(reply);
            } else {
                next = next ? std::min(*next, reply->due) : reply->due;
                ++reply;
            }
        }
        const int timeout_ms = next ? MsUntil(*next) : -1;

        entries.clear();
        // Kept at index 0, so sockets start at 1 below. poll ignores a negative descriptor, so -1
        // never stops the loop.
        entries.push_back({stop_fd, POLLIN, 0});
        for (const int socket : sockets) {
            entries.push_back({socket, POLLIN, 0});
        }
        if (::poll(entries.data(), entries.size(), timeout_ms) == -1) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // Any event counts, a hang-up included. Replies still queued are discarded.
        if (entries[0].revents != 0) {
            return 0;
        }
        for (std::size_t i = 1; i < entries.size(); ++i) {
            if (entries[i].revents == 0) {
                continue;
            }
            for (int read = 0; read < MaxReadsPerWake; ++read) {
                Pending item{};
                item.socket = entries[i].fd;
                // recvfrom reads this as the room available and overwrites it with the length
                // used, so it is set anew for each datagram.
                item.peer_length = sizeof item.peer;
                const ssize_t n = ::recvfrom(item.socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&item.peer), &item.peer_length);
                if (n < 0) {
                    break;  // drained (EAGAIN), or an error that the next wake reports again
                }
                auto reply = Answer(std::span(buffer.data(), static_cast<std::size_t>(n)), hosts, zones);
                if (!reply) {
                    continue;
                }
                // Immediate replies bypass the queue and can overtake delayed ones that came in
                // earlier.
                if (reply->delay_ms == 0) {
                    SendTo(item.socket, item.peer, item.peer_length, reply->bytes);
                    continue;
                }
                item.due = Clock::now() + std::chrono::milliseconds(reply->delay_ms);
                item.bytes = std::move(reply->bytes);
                if (pending.size() == MaxPendingReplies) {
                    // Bounded memory under a flood: the reply held longest goes first.
                    pending.pop_front();
                }
                pending.push_back(std::move(item));
            }
        }
    }
}

}  // namespace dns
