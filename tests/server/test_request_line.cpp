/*
 * Checks the exact texts of the server's log lines, built up from the caller's name and address,
 * the results of a request's calls and the padded numbers of the service lines. Two helpers make
 * addresses from readable parts, and the tables then compare whole strings, so a changed blank
 * fails a test. A request's line is put together from a host text and a tail, and the same facts
 * that give the tail also decide whether a further line follows. The functions are called with
 * plain values, with no clock or socket.
 */
#include "server/request_line.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the bytes as they lie, so 10, 0, 0, 5 stay in wire order in memory on any machine.
// Building the number by shifts would depend on the machine's byte order.
NetAddress Ipv4(std::array<std::uint8_t, 4> bytes) {
    std::uint32_t address = 0;
    std::memcpy(&address, bytes.data(), bytes.size());
    return Ipv4Address(address);
}

// Each group goes in high byte first: 0x2001 becomes 0x20, 0x01 and 0xdb8 becomes 0x0d, 0xb8.
NetAddress Ipv6(std::array<std::uint16_t, 8> groups) {
    NetAddress address{AddressFamilyInet6, {}, 0};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        address.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        address.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
    }
    return address;
}

}  // namespace

TEST(HostText, Ipv4PartsAreThreeDigitsInWireOrderIpv6IsItsPlainText) {
    struct Case {
        std::string name;
        NetAddress address;
        std::string text;
    };
    // An empty name still leaves the blank before the bracket, and the all-zero IPv6 address is
    // written "::", not as eight groups.
    const Case cases[] = {
        {"alpha", Ipv4({10, 0, 0, 5}), "alpha (010.000.000.005)"},
        {"hostname not found", Ipv4({192, 168, 1, 20}), "hostname not found (192.168.001.020)"},
        {"localhost", Ipv4({127, 0, 0, 1}), "localhost (127.000.000.001)"},
        {"unknown host", Ipv4({0, 0, 0, 0}), "unknown host (000.000.000.000)"},
        {"", Ipv4({255, 255, 255, 255}), " (255.255.255.255)"},
        {"alpha6", Ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5}), "alpha6 (2001:db8::5)"},
        {"n", Ipv6({0, 0, 0, 0, 0, 0, 0, 0}), "n (::)"},
        // Not mapped: an IPv6 caller stays IPv6 (an accepted mapped one is IPv4 already).
        {"n", Ipv6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "n (::ffff:192.0.2.1)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HostText(c.name, c.address), c.text);
    }
}

// A long name gives way to the address: the text holds at most 255 characters and always
// ends with the whole bracketed address; a name that fits is kept whole.
TEST(HostText, LongNamesAreCutSoTheAddressStaysWhole) {
    struct Case {
        NetAddress address;
        // Includes the blank before the bracket, so its size is all that the name has to leave
        // free.
        std::string bracketed;
    };
    const Case cases[] = {
        {Ipv4({10, 0, 0, 7}), " (010.000.000.007)"},  // 18 characters: room for 237 of the name
        {Ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5}), " (2001:db8::5)"},
        {Ipv6({0, 0, 0, 0, 0, 0, 0, 1}), " (::1)"},
        // The longest texts: all eight groups in four digits, and a mapped IPv4 address.
        {Ipv6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
         " (ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff)"},
        {Ipv6({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0114}), " (::ffff:192.168.1.20)"},
    };
    for (const Case& c : cases) {
        const std::size_t room = 255 - c.bracketed.size();
        // The lengths run from no name to well past the cut: for the IPv4 address 237 characters
        // still fit whole and 238 lose one.
        for (std::size_t length = 0; length <= 300; ++length) {
            SCOPED_TRACE(c.bracketed + ", name of " + std::to_string(length) + " characters");
            const std::string name(length, 'n');
            const std::string text = HostText(name, c.address);
            // For a name shorter than the room, substr gives the whole name, so one expression
            // covers both sides of the cut.
            EXPECT_EQ(text, name.substr(0, room) + c.bracketed);
            EXPECT_LE(text.size(), 255u);
        }
    }
    // A reverse name may be 253 characters; the bytes of the name are kept as they came.
    std::string name253;
    // Ten characters at a time reach 260, and the resize below cuts that to exactly 253. With room
    // for 237, the last 16 are lost.
    while (name253.size() < 253) {
        name253 += "abcdefghi.";
    }
    name253.resize(253);
    EXPECT_EQ(HostText(name253, Ipv4({192, 168, 1, 20})), name253.substr(0, 237) + " (192.168.001.020)");
}

TEST(DecimalText, WidthPadsOnTheLeftAndNeverCuts) {
    EXPECT_EQ(DecimalText(-1, 12), "          -1");
    EXPECT_EQ(DecimalText(3, 12), "           3");
    EXPECT_EQ(DecimalText(0, 12), "           0");
    // The smallest 32-bit value is written as a subtraction because 2147483648 alone does not fit
    // an int. Its 11 characters get one blank; the 13 digits of the next check pass the width and
    // stay whole.
    EXPECT_EQ(DecimalText(-2147483647 - 1, 12), " -2147483648");
    EXPECT_EQ(DecimalText(1234567890123, 12), "1234567890123");
    EXPECT_EQ(DecimalText(-1), "-1");
    EXPECT_EQ(DecimalText(70000), "70000");
}

TEST(RequestLineText, LeadThenHostTextThenTail) {
    // The parts are joined with nothing between them, so a tail must bring its own leading blank.
    EXPECT_EQ(RequestLineText("alpha (010.000.000.005)", " - Sun Oct 13  9:05:07 1996 - OK."),
              "TCP: request from alpha (010.000.000.005) - Sun Oct 13  9:05:07 1996 - OK.");
    EXPECT_EQ(RequestLineText("unknown host (000.000.000.000)", " DosGetDateTime failed"),
              "TCP: request from unknown host (000.000.000.000) DosGetDateTime failed");
}

// A request's line and the lines below it, from the results of its calls as they came.
TEST(RequestTail, FromTheFactsOfTheRequest) {
    constexpr TimeRecord Record{9, 5, 7, 42, 13, 10, 1996, -60, 0};
    const std::string Ok = " - Sun Oct 13  9:05:07 1996 - OK.";
    struct Case {
        const char* what;
        bool accepted;
        std::uint32_t clock_rc;
        std::int32_t sent;
        std::int32_t shut;
        std::string tail;
        std::vector<std::string> after;
    };
    // The order of the checks matters: a failed clock wins over the send and shutdown results, so
    // its -1 values leave no trace. Otherwise a count other than the full 11, such as 5, is shown
    // as a return code, and a failed shutdown adds its line whether or not the send went well.
    const Case cases[] = {
        {"answered", true, 0, 11, 0, Ok, {}},
        {"reset before the record", true, 0, -1, 0, " - socket send rc: -1", {}},
        {"a part sent", true, 0, 5, 0, " - socket send rc: 5", {}},
        {"gone at the end", true, 0, 11, -1, Ok, {"Socket shutdown failed - rc: -1"}},
        {"both failed", true, 0, -1, -1, " - socket send rc: -1", {"Socket shutdown failed - rc: -1"}},
        // Nothing was sent nor shut down, whatever the other fields hold.
        {"no clock", true, 87, -1, -1, " DosGetDateTime failed", {}},
        {"a failed accept", false, 0, -1, -1, " - socket send rc: -1", {"Socket shutdown failed - rc: -1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnswerFacts facts;
        // The same caller serves every case, even the failed accept, as neither text compared here
        // contains the address.
        facts.caller = Ipv4({10, 0, 0, 5});
        facts.record = Record;
        facts.accepted = c.accepted;
        facts.clock_rc = c.clock_rc;
        facts.sent = c.sent;
        facts.shut = c.shut;
        EXPECT_EQ(RequestTail(facts), c.tail);
        EXPECT_EQ(LinesAfterRequest(facts), c.after);
    }
}

TEST(ServiceLines, AcceptPausedAndListenerClosedInTheColumnOfTheStartLines) {
    // The return code is set right in 12 places, so -1 has ten blanks of padding after the one
    // that ends the lead, while errno is not padded. "TCP  close" has a second blank to match the
    // length of "TCP accept", which keeps the codes in one column.
    EXPECT_EQ(AcceptPausedLineText(-1, 24), "TCP accept rc:           -1  errno: 24 - trying again");
    EXPECT_EQ(ListenerClosedLineText(0, 9), "TCP  close rc:            0  errno: 9");
    EXPECT_EQ(ListenerClosedLineText(-1, 9), "TCP  close rc:           -1  errno: 9");
    EXPECT_EQ(CallLineText("    bind   rc: ", -1, 98), "    bind   rc:           -1  errno: 98");
}
