// The name server's replies byte by byte, and its serving of queries side by side.
#include "tests/netns/dns_responder.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Record type numbers as they stand on the wire, in a question and in an answer.
constexpr std::uint16_t TypeA = 1;
constexpr std::uint16_t TypePtr = 12;
constexpr std::uint16_t TypeAaaa = 28;
// The Serving tests scale their limits from this delay: a prompt reply must come within half of
// it, 200 ms, and a late one before three times it, 1200 ms. A smaller value leaves a slow machine
// less room to tell prompt from late.
constexpr int LateMs = 400;

const std::vector<dns::Host> Hosts = {
    {"prompt.example", "10.1.0.1", 0},
    {"late.example", "10.1.0.2", LateMs},
    {"silent.example", "10.1.0.3", dns::NeverMs},
    {"prompt6.example", "2001:db8:1::1", 0},
    {"silent6.example", "2001:db8:1::3", dns::NeverMs},
};

// Whole ranges: answered with a name made from the address, or never. The last one lies
// under the fixed table's hosts, which go first.
const std::vector<dns::Zone> Zones = {
    {"10.77.0.0", 16, 0, "honest.example"},
    {"10.66.0.0", 24, dns::NeverMs, ""},
    {"2001:db8:77::", 48, 0, "honest6.example"},
    {"2001:db8:66::", 48, dns::NeverMs, ""},
    {"10.1.0.0", 16, LateMs, "shadow.example"},
};

// High byte first, the order of the wire: 0x0100 goes out as 01 00. The second cast keeps just the
// low eight bits.
void Put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// The inverse of Put16: C0 0C reads as 0xC00C. The use of at() makes a reply that is too short
// throw, which fails the test, where an index would read past the end.
std::uint16_t Get16(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes.at(at) << 8 | bytes.at(at + 1));
}

// Writes each label behind its length and closes with a zero byte: "a.bc" becomes 1 a 2 b c 0. The
// empty name gives the zero byte alone. Label lengths are not checked, so the caller keeps them to
// 63.
Bytes EncodeName(std::string_view name) {
    Bytes out;
    while (!name.empty()) {
        // Without a further dot find gives npos, the largest size there is, and the minimum makes
        // the rest of the name the last label.
        const std::size_t dot = std::min(name.find('.'), name.size());
        out.push_back(static_cast<std::uint8_t>(dot));
        out.insert(out.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot));
        // Drops the label and its dot. The last label has no dot, and removing more than is left
        // would be undefined: for "example" dot is 7, and the minimum of 8 and 7 empties the view
        // and ends the loop.
        name.remove_prefix(std::min(dot + 1, name.size()));
    }
    // The root label, which ends a name on the wire.
    out.push_back(0);
    return out;
}

// A standard query of one question, recursion desired, as the C library sends it.
Bytes Query(std::uint16_t id, std::string_view name, std::uint16_t type, std::uint16_t klass = 1) {
    Bytes out;
    Put16(out, id);
    // The flags hold nothing but the recursion desired bit, which is the lowest bit of byte 2.
    Put16(out, 0x0100);
    // The four counts: one question, no answer, authority or additional record. Their low bytes
    // lie at offsets 5, 7, 9 and 11, where later tests change them.
    Put16(out, 1);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, 0);
    // The header is 12 bytes long, so the question's name starts at offset 12. Parse and the tests
    // that cut or patch a query count on that.
    const Bytes encoded = EncodeName(name);
    out.insert(out.end(), encoded.begin(), encoded.end());
    // Type and class take the last four bytes of the query, so cutting four bytes off the end
    // removes both.
    Put16(out, type);
    Put16(out, klass);
    return out;
}

// A reply taken apart. The question stays as raw bytes, so that a test can compare the echo with
// what it sent, letter case included.
struct Parsed {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    Bytes question;  // as echoed
    struct Record {
        // The answer's name is read as a two-byte compression pointer, so a reply that spelled the
        // name out would be misread and fail the checks.
        std::uint16_t name_pointer, type, klass;
        std::uint32_t ttl;
        Bytes data;
    };
    std::vector<Record> answers;
};

// Reads a reply of the shape the responder sends; fails the test when it is not one.
Parsed Parse(const Bytes& reply, std::size_t question_bytes) {
    Parsed parsed;
    parsed.id = Get16(reply, 0);
    parsed.flags = Get16(reply, 2);
    // A wrong count is recorded and parsing goes on, so one run shows whatever else is wrong with
    // the reply.
    EXPECT_EQ(Get16(reply, 4), 1);
    EXPECT_EQ(Get16(reply, 8), 0);
    EXPECT_EQ(Get16(reply, 10), 0);
    // The length comes from the caller, who knows the question sent; the name is not walked here.
    parsed.question.assign(reply.begin() + 12, reply.begin() + 12 + static_cast<std::ptrdiff_t>(question_bytes));
    std::size_t at = 12 + question_bytes;
    // The answer count at offset 6 drives the loop; the other counts were checked above.
    for (int i = 0; i < Get16(reply, 6); ++i) {
        Parsed::Record record{};
        record.name_pointer = Get16(reply, at);
        record.type = Get16(reply, at + 2);
        record.klass = Get16(reply, at + 4);
        // The upper half is widened before the shift, since a value of 0x8000 or more would not
        // fit a signed int once moved up 16 bits.
        record.ttl = static_cast<std::uint32_t>(Get16(reply, at + 6)) << 16 | Get16(reply, at + 8);
        // The fixed part of a record is 2 + 2 + 2 + 4 + 2 = 12 bytes for pointer, type, class,
        // time to live and length, so the data starts at offset 12 of the record.
        const std::size_t length = Get16(reply, at + 10);
        record.data.assign(reply.begin() + static_cast<std::ptrdiff_t>(at + 12),
                           reply.begin() + static_cast<std::ptrdiff_t>(at + 12 + length));
        // An A record moves the position on by 12 + 4 = 16 bytes.
        at += 12 + length;
        parsed.answers.push_back(record);
    }
    EXPECT_EQ(at, reply.size()) << "bytes after the last answer";
    return parsed;
}

// Gives an address as record data holds it, in network order: 4 bytes for IPv4, 16 for IPv6. The
// copy into a string supplies the final null that inet_pton needs and a string_view need not have.
Bytes Address(int family, std::string_view text) {
    std::array<std::uint8_t, 16> bytes{};
    EXPECT_EQ(::inet_pton(family, std::string(text).c_str(), bytes.data()), 1) << text;
    return Bytes(bytes.begin(), bytes.begin() + (family == AF_INET ? 4 : 16));
}

// IPv4 turns round its four decimal octets, IPv6 its 32 hexadecimal digits, with the zeros that
// "::" leaves out written in full. Text that is no complete address, such as a host name or three
// octets, must give an empty string.
TEST(DnsWire, ReverseNamesOfBothFamilies) {
    const struct {
        std::string_view address, name;
    } cases[] = {
        {"10.0.0.5", "5.0.0.10.in-addr.arpa"},
        {"192.168.200.1", "1.200.168.192.in-addr.arpa"},
        {"2001:db8::5", "5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
        {"2001:db8:ff::ab9", "9.b.a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.f.f.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
        {"prompt.example", ""},
        {"10.0.0", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dns::ReverseName(c.address), c.name) << c.address;
    }
}

TEST(DnsWire, AnswersEachKindOfQuestion) {
    const struct {
        std::string name;  // as asked
        std::uint16_t type;
        std::uint16_t rcode;
        std::optional<Bytes> data;  // the one answer's data; nullopt: no answer
        int delay_ms;
    } cases[] = {
        {dns::ReverseName("10.1.0.1"), TypePtr, 0, EncodeName("prompt.example"), 0},
        {dns::ReverseName("10.1.0.2"), TypePtr, 0, EncodeName("late.example"), LateMs},
        {dns::ReverseName("2001:db8:1::1"), TypePtr, 0, EncodeName("prompt6.example"), 0},
        {"prompt.example", TypeA, 0, Address(AF_INET, "10.1.0.1"), 0},
        {"late.example", TypeA, 0, Address(AF_INET, "10.1.0.2"), LateMs},
        {"prompt6.example", TypeAaaa, 0, Address(AF_INET6, "2001:db8:1::1"), 0},
        // Names are matched whatever their case; the question is echoed as asked.
        {"PROMPT.Example", TypeA, 0, Address(AF_INET, "10.1.0.1"), 0},
        // A known name without a record of the type asked: no error, no answer.
        {"prompt.example", TypeAaaa, 0, std::nullopt, 0},
        {"prompt6.example", TypeA, 0, std::nullopt, 0},
        {dns::ReverseName("10.1.0.1"), TypeA, 0, std::nullopt, 0},
        {"prompt.example", TypePtr, 0, std::nullopt, 0},
        // Unknown names: NXDOMAIN, at once.
        {dns::ReverseName("10.1.0.9"), TypePtr, 3, std::nullopt, 0},
        {dns::ReverseName("2001:db8:1::9"), TypePtr, 3, std::nullopt, 0},
        {"other.example", TypeA, 3, std::nullopt, 0},
        {"example", TypeA, 3, std::nullopt, 0},
    };
    // Raised before each query, so the first one carries 0x1235 and a reply with a fixed or stale
    // id would be noticed.
    std::uint16_t id = 0x1234;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " type " + std::to_string(c.type));
        const Bytes query = Query(++id, c.name, c.type);
        const auto reply = dns::Answer(query, Hosts);
        // Must stop the test here, since the lines below dereference the reply.
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->delay_ms, c.delay_ms);
        // These queries end with their question, so all that follows the 12-byte header is the
        // question's length.
        const Parsed parsed = Parse(reply->bytes, query.size() - 12);
        EXPECT_EQ(parsed.id, id);
        // Response, authoritative, recursion desired (copied) and available, the rcode.
        EXPECT_EQ(parsed.flags, 0x8000 | 0x0400 | 0x0100 | 0x0080 | c.rcode);
        // Compared byte for byte, so PROMPT.Example has to come back in the letters it was asked
        // in, although it matched in lower case.
        EXPECT_EQ(parsed.question, Bytes(query.begin() + 12, query.end()));
        // Fatal on a mismatch, because answers[0] is read next.
        ASSERT_EQ(parsed.answers.size(), c.data ? 1u : 0u);
        if (c.data) {
            const Parsed::Record& record = parsed.answers[0];
            // The two top bits mark a compression pointer and the other 14 hold the offset, here
            // 12, where the question begins.
            EXPECT_EQ(record.name_pointer, 0xC00C);  // the question's name
            EXPECT_EQ(record.type, c.type);
            EXPECT_EQ(record.klass, 1);
            EXPECT_EQ(record.ttl, dns::TtlSeconds);
            EXPECT_EQ(record.data, *c.data);
        }
    }
}

TEST(DnsWire, NamesDerivedFromAddresses) {
    // The dots of the address become dashes, which makes it a single label in front of the zone's
    // domain.
    EXPECT_EQ(dns::DerivedName("10.77.3.4", "honest.example"), "10-77-3-4.honest.example");
    // The canonical text, whatever was given.
    EXPECT_EQ(dns::DerivedName("2001:0DB8:77:0:0::5", "h.example"), "2001-db8-77--5.h.example");
    // Each colon turns into a dash, so the "::" leaves two in a row.
    EXPECT_EQ(dns::DerivedName("2001:db8:77::1:fa", "h.example"), "2001-db8-77--1-fa.h.example");
    // Text that is no address has no derived name and gives an empty string.
    EXPECT_EQ(dns::DerivedName("honest.example", "h.example"), "");
}

TEST(DnsWire, ZonesAnswerEveryAddressInThemAtOnceLateOrNever) {
    const struct {
        std::string name;  // as asked
        std::uint16_t type;
        // Keeps silence apart from a reply that says NXDOMAIN, which is rcode 3.
        std::optional<int> rcode;   // nullopt: no reply at all
        std::string ptr;            // the one PTR answer's name; empty: no answer
        int delay_ms;
    } cases[] = {
        {dns::ReverseName("10.77.3.4"), TypePtr, 0, "10-77-3-4.honest.example", 0},
        {dns::ReverseName("10.77.0.0"), TypePtr, 0, "10-77-0-0.honest.example", 0},
        {dns::ReverseName("10.77.255.255"), TypePtr, 0, "10-77-255-255.honest.example", 0},
        {dns::ReverseName("2001:db8:77::5"), TypePtr, 0, "2001-db8-77--5.honest6.example", 0},
        {dns::ReverseName("2001:db8:77:ffff:ffff:ffff:ffff:ffff"), TypePtr, 0,
         "2001-db8-77-ffff-ffff-ffff-ffff-ffff.honest6.example", 0},
        // In a zone, but not a PTR question: no error, no answer.
        {dns::ReverseName("10.77.3.4"), TypeA, 0, "", 0},
        // The zones that never answer.
        {dns::ReverseName("10.66.0.1"), TypePtr, std::nullopt, "", 0},
        {dns::ReverseName("10.66.0.255"), TypePtr, std::nullopt, "", 0},
        {dns::ReverseName("10.66.0.1"), TypeA, std::nullopt, "", 0},
        {dns::ReverseName("2001:db8:66:ffff::1"), TypePtr, std::nullopt, "", 0},
        // Just outside each zone.
        {dns::ReverseName("10.78.0.1"), TypePtr, 3, "", 0},
        {dns::ReverseName("10.76.255.255"), TypePtr, 3, "", 0},
        {dns::ReverseName("10.66.1.1"), TypePtr, 3, "", 0},
        {dns::ReverseName("2001:db8:78::5"), TypePtr, 3, "", 0},
        {dns::ReverseName("2001:db8:65:ffff::1"), TypePtr, 3, "", 0},
        // The fixed table first; the zone beneath it for the other addresses, with its delay.
        {dns::ReverseName("10.1.0.1"), TypePtr, 0, "prompt.example", 0},
        {dns::ReverseName("10.1.0.3"), TypePtr, std::nullopt, "", 0},
        {dns::ReverseName("10.1.0.9"), TypePtr, 0, "10-1-0-9.shadow.example", LateMs},
        // Names that stand for no address are not in any zone.
        {"3.77.10.in-addr.arpa", TypePtr, 3, "", 0},
        {"1.3.0.77.10.in-addr.arpa", TypePtr, 3, "", 0},
        {"256.0.77.10.in-addr.arpa", TypePtr, 3, "", 0},
        {"x.0.77.10.in-addr.arpa", TypePtr, 3, "", 0},
        {"0001.0.77.10.in-addr.arpa", TypePtr, 3, "", 0},
        {"1.0.0.66.10.in-addr.arpa", TypePtr, 3, "", 0},
        {dns::ReverseName("2001:db8:66::1").substr(2), TypePtr, 3, "", 0},
        {"g" + dns::ReverseName("2001:db8:66::1").substr(1), TypePtr, 3, "", 0},
        {"10-77-3-4.honest.example", TypeA, 3, "", 0},
    };
    std::uint16_t id = 0x2000;
    // The malformed names near the end of the table are built on the answering 10.77 range or on
    // the silent ranges. A match on the suffix alone would therefore show up as an answer or as
    // silence instead of rcode 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " type " + std::to_string(c.type));
        const Bytes query = Query(++id, c.name, c.type);
        const auto reply = dns::Answer(query, Hosts, Zones);
        // Compares both ways, so an unexpected reply fails as well as a missing one, and nothing
        // below touches an absent reply.
        ASSERT_EQ(reply.has_value(), c.rcode.has_value());
        // Silence was expected and found; there is nothing to parse.
        if (!reply) {
            continue;
        }
        EXPECT_EQ(reply->delay_ms, c.delay_ms);
        const Parsed parsed = Parse(reply->bytes, query.size() - 12);
        EXPECT_EQ(parsed.id, id);
        // The rcode is the lowest four bits of the flags. The other bits are checked in
        // AnswersEachKindOfQuestion.
        EXPECT_EQ(parsed.flags & 0xF, *c.rcode);
        ASSERT_EQ(parsed.answers.size(), c.ptr.empty() ? 0u : 1u);
        if (!c.ptr.empty()) {
            EXPECT_EQ(parsed.answers[0].type, TypePtr);
            // The name in the data is expected in full, with no compression pointer in it.
            EXPECT_EQ(parsed.answers[0].data, EncodeName(c.ptr));
        }
    }
}

TEST(DnsWire, RecursionDesiredIsCopiedNotInvented) {
    Bytes query = Query(7, "prompt.example", TypeA);
    query[2] = 0;  // no RD
    const auto reply = dns::Answer(query, Hosts);
    ASSERT_TRUE(reply.has_value());
    // The flags come to 0x8480: response, authoritative and recursion available, with 0x0100 left
    // out because the query lacked it.
    EXPECT_EQ(Get16(reply->bytes, 2), 0x8000 | 0x0400 | 0x0080);
}

TEST(DnsWire, AnEdnsOptionIsIgnored) {
    Bytes query = Query(8, "prompt.example", TypeA);
    query[11] = 1;  // one additional record: OPT, UDP size 1232
    // Eleven bytes: the root name (1), type 41 (2), the size 0x04D0 in the place of the class (2),
    // four zero bytes in the place of the time to live, and a data length of zero (2).
    const Bytes opt = {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0};
    query.insert(query.end(), opt.begin(), opt.end());
    const auto reply = dns::Answer(query, Hosts);
    ASSERT_TRUE(reply.has_value());
    // The question ends before the 11 bytes of the option. Parse also expects no additional record
    // in the reply, so the option must not be sent back.
    const Parsed parsed = Parse(reply->bytes, query.size() - 12 - opt.size());
    ASSERT_EQ(parsed.answers.size(), 1u);
    EXPECT_EQ(parsed.answers[0].data, Address(AF_INET, "10.1.0.1"));
}

TEST(DnsWire, SilentHostsAndMalformedQueriesGetNothing) {
    const Bytes good = Query(9, "prompt.example", TypeA);
    // Copies the good query and sets one byte, so each case built this way is wrong in a single
    // place.
    auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes bytes = good;
        bytes[at] = value;
        return bytes;
    };
    // With an empty name the query is the header, one zero byte at offset 12, the type and the
    // class.
    Bytes compressed = Query(9, "", TypeA);
    // The pointer goes in at offset 12 and points to offset 12, so the name refers to itself and
    // following it would never end. The insertion moves the zero byte to offset 14.
    compressed.insert(compressed.begin() + 12, {0xC0, 0x0C});
    compressed.erase(compressed.begin() + 14);  // the root label the pointer replaces
    // Five labels of 60 letters take 5 * 61 = 305 bytes, and "example" with the root label adds 9,
    // which makes 314. Each label stays under the limit of 63, so nothing but the total length is
    // wrong.
    std::string overlong;
    for (int i = 0; i < 5; ++i) {
        overlong += std::string(60, 'a') + ".";
    }
    // In byte 2, 0x81 is the response bit plus recursion desired, and 0x09 is opcode 1, shifted by
    // three, plus recursion desired. The cut at 20 bytes falls just behind the length byte of the
    // second label. A label of 64 is one more than the format allows.
    const struct {
        std::string_view what;
        Bytes query;
    } cases[] = {
        {"silent host, PTR", Query(1, dns::ReverseName("10.1.0.3"), TypePtr)},
        {"silent host, A", Query(1, "silent.example", TypeA)},
        {"silent host, other type", Query(1, "silent.example", TypeAaaa)},
        {"silent IPv6 host, PTR", Query(1, dns::ReverseName("2001:db8:1::3"), TypePtr)},
        {"empty", {}},
        {"header only, short", Bytes(good.begin(), good.begin() + 11)},
        {"header only", Bytes(good.begin(), good.begin() + 12)},
        {"a response", changed(2, 0x81)},
        {"an inverse query (opcode 1)", changed(2, 0x09)},
        {"no question", changed(5, 0)},
        {"two questions", changed(5, 2)},
        {"an answer in the query", changed(7, 1)},
        {"an authority record in the query", changed(9, 1)},
        {"name cut short", Bytes(good.begin(), good.begin() + 20)},
        {"type and class missing", Bytes(good.begin(), good.end() - 4)},
        {"class cut short", Bytes(good.begin(), good.end() - 1)},
        {"label of 64", changed(12, 64)},
        {"compressed question", compressed},
        {"name over 255 bytes", Query(1, overlong + "example", TypeA)},
        {"class CH", Query(1, "prompt.example", TypeA, 3)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(dns::Answer(c.query, Hosts).has_value()) << c.what;
    }
}

// ---- Serving ---------------------------------------------------------------------------------

class Served : public ::testing::Test {
protected:
    // Prepares the sockets in full before the thread starts. If an ASSERT returns early, the
    // thread does not exist and TearDown still closes what was opened.
    void SetUp() override {
        server_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        client_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Starts at zero and becomes readable once TearDown writes to it, which is the signal for
        // Serve to return.
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        ASSERT_GE(server_, 0);
        ASSERT_GE(client_, 0);
        ASSERT_GE(stop_, 0);
        // Room for a flood of small datagrams on both sides.
        const int buffer_bytes = 4 << 20;
        for (const int fd : {server_, client_}) {
            // The forced form may exceed the system's limit but needs a privilege; without it the
            // plain option gets as much as the limit allows.
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0) {
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
            }
        }
        // The port stays zero, so the kernel picks a free one and getsockname reads it back. Test
        // runs side by side do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(server_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::getsockname(server_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        // Connecting lets Send do without an address and keeps datagrams from other senders out of
        // the client's socket.
        ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The server's socket is already bound, so a query sent before Serve runs waits in the
        // receive buffer.
        thread_ = std::thread([this] {
            const int sockets[] = {server_};
            // Written by the thread and read after join, so it needs no lock.
            result_ = dns::Serve(sockets, Hosts, stop_, Zones);
        });
    }
    // The order matters: signal, join, then close. Closing first would take the descriptors away
    // from a server still using them.
    void TearDown() override {
        if (thread_.joinable()) {
            // An eventfd takes writes of exactly eight bytes.
            const std::uint64_t one = 1;
            EXPECT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
            thread_.join();
            EXPECT_EQ(result_, 0);
        }
        // Descriptors that SetUp did not get to open are still -1 and are passed over.
        for (const int fd : {server_, client_, stop_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    void Send(const Bytes& query) {
        ASSERT_EQ(::send(client_, query.data(), query.size(), 0), static_cast<ssize_t>(query.size()));
    }
    // The id of the next reply, nullopt when none comes within timeout_ms.
    std::optional<std::uint16_t> NextReplyId(int timeout_ms) {
        // The client's socket blocks, so poll supplies the time limit. A timeout and an error both
        // end as nullopt.
        pollfd entry{client_, POLLIN, 0};
        if (::poll(&entry, 1, timeout_ms) != 1) {
            return std::nullopt;
        }
        std::array<std::uint8_t, 4096> buffer{};
        const ssize_t n = ::recv(client_, buffer.data(), buffer.size(), 0);
        if (n < 2) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(buffer[0] << 8 | buffer[1]);
    }

    int server_ = -1;
    int client_ = -1;
    int stop_ = -1;
    // Starts at -1, so the 0 that TearDown expects can only come from Serve having returned it.
    int result_ = -1;
    std::thread thread_;
};

TEST_F(Served, ADelayedAnswerHoldsUpNoOther) {
    // Taken before the first query leaves, so the delay measured below cannot come out shorter
    // than the one the server kept.
    const auto start = Clock::now();
    Send(Query(1, dns::ReverseName("10.1.0.2"), TypePtr));  // late
    Send(Query(2, dns::ReverseName("10.1.0.3"), TypePtr));  // never
    Send({0xde, 0xad});                                     // ignored
    Send(Query(3, dns::ReverseName("10.1.0.1"), TypePtr));  // prompt
    Send(Query(4, "nothing.example", TypeA));               // NXDOMAIN

    // Replies come in the order they fall due, not the order asked: 3 and 4 overtake 1.
    EXPECT_EQ(NextReplyId(LateMs / 2), 3);
    EXPECT_EQ(NextReplyId(LateMs / 2), 4);
    // Each wait above may last 200 ms by itself; this holds the two together to 200 ms.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(LateMs / 2));
    EXPECT_EQ(NextReplyId(3 * LateMs), 1);
    const auto late = Clock::now() - start;
    EXPECT_GE(late, std::chrono::milliseconds(LateMs));
    EXPECT_LT(late, std::chrono::milliseconds(3 * LateMs));
    // Waits once more, so that a reply to the silent host or to the two stray bytes would be seen.
    EXPECT_EQ(NextReplyId(LateMs), std::nullopt);  // the silent one, ever
}

TEST_F(Served, AFloodOfDelayedQueriesKeepsOnlyTheNewest) {
    // Twenty more than the queue holds, so exactly the ids 0 to 19 should be lost.
    const std::size_t sent = dns::MaxPendingReplies + 20;
    for (std::size_t id = 0; id < sent; ++id) {
        Send(Query(static_cast<std::uint16_t>(id), "late.example", TypeA));
    }
    // A prompt answer still comes at once while the queue is full.
    Send(Query(60000, "prompt.example", TypeA));
    // Takes whatever datagram comes next, so the flood has to be sent and served before the first
    // delayed reply falls due.
    EXPECT_EQ(NextReplyId(LateMs / 2), 60000);

    std::map<std::uint16_t, int> replies;
    // Asks for as many replies as were sent. The loop normally ends at the first wait that runs
    // out, which shows that no surplus reply follows.
    for (std::size_t i = 0; i < sent; ++i) {
        const auto id = NextReplyId(3 * LateMs);
        if (!id) {
            break;
        }
        ++replies[*id];
    }
    // Together with the lowest and highest id this leaves no gap: as many different ids as there
    // are places, from 20 up to sent - 1.
    ASSERT_EQ(replies.size(), dns::MaxPendingReplies);
    EXPECT_EQ(replies.begin()->first, sent - dns::MaxPendingReplies);  // the oldest were dropped
    EXPECT_EQ(replies.rbegin()->first, sent - 1);
    for (const auto& [id, count] : replies) {
        EXPECT_EQ(count, 1) << id;
    }
}

}  // namespace

namespace {

// Questions that are never answered hold no place: a flood of them beside a full queue of
// delayed replies drops none of those, and a zone's prompt answer still comes at once.
TEST_F(Served, NeverAnsweredQuestionsHoldNothing) {
    // Fills the queue to its last place, so a single silent question that took one would push out
    // id 0.
    for (std::size_t id = 0; id < dns::MaxPendingReplies; ++id) {
        Send(Query(static_cast<std::uint16_t>(id), "late.example", TypeA));
    }
    constexpr std::uint16_t Silent = 2000;
    for (std::uint16_t i = 0; i < Silent; ++i) {
        // Walks round the whole silent /24: i = 300 asks for 10.66.0.44.
        const std::string address = "10.66.0." + std::to_string(i % 256);
        // These ids start at 10000, apart from the delayed ones that count from 0, so a reply to
        // one of them would stand out in the map.
        Send(Query(static_cast<std::uint16_t>(10000 + i), dns::ReverseName(address), TypePtr));
    }
    Send(Query(60000, dns::ReverseName("10.77.1.2"), TypePtr));
    EXPECT_EQ(NextReplyId(LateMs / 2), 60000);

    std::map<std::uint16_t, int> replies;
    // One try more than the replies expected, to catch a surplus one.
    for (std::size_t i = 0; i < dns::MaxPendingReplies + 1; ++i) {
        const auto id = NextReplyId(3 * LateMs);
        if (!id) {
            break;
        }
        ++replies[*id];
    }
    ASSERT_EQ(replies.size(), dns::MaxPendingReplies);
    // Id 0 is the oldest and would be the first to go.
    EXPECT_EQ(replies.begin()->first, 0);
    EXPECT_EQ(replies.rbegin()->first, dns::MaxPendingReplies - 1);
}

}  // namespace
