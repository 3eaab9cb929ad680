/*
 * Turns the raw results of requests and socket calls into the text of log lines, without keeping
 * state or writing anything out. A request line is joined from a host part and a tail, built
 * separately so that the name may arrive later than the facts. Numbers pass through one decimal
 * formatter, which also does the column alignment. The returned strings carry no line end.
 */
#include "server/request_line.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "protocol/text.h"
#include "u_datetime/u_datetime.h"

namespace {

constexpr std::size_t Ipv4Bytes = 4;
constexpr std::size_t ReturnCodeWidth = 12;

// The IPv4 address as the log shows it: 010.000.000.005.
constexpr std::size_t DottedThreeDigitsChars = 15;
// Reads the first four address bytes whatever the family; for an IPv6 caller HostText computes
// this too but doesn't show it. The result has no terminating zero, so its length must go along
// with it.
std::array<char, DottedThreeDigitsChars> DottedThreeDigits(const NetAddress& address) {
    std::array<char, DottedThreeDigitsChars> text{};
    for (std::size_t i = 0; i < Ipv4Bytes; ++i) {
        const std::uint8_t octet = address.bytes[i];
        char* digits = &text[4 * i];
        digits[0] = static_cast<char>('0' + octet / 100);
        digits[1] = static_cast<char>('0' + octet / 10 % 10);
        digits[2] = static_cast<char>('0' + octet % 10);
        // The last octet starts at index 12 and ends at 14; a dot after it would land past the
        // array.
        if (i + 1 < Ipv4Bytes) {
            digits[3] = '.';
        }
    }
    return text;
}

}  // namespace

// Only the name gives way: a caller that chose a long reverse name must not push its address
// out of the log.
std::string HostText(std::string_view name, const NetAddress& address) {
    const std::array<char, DottedThreeDigitsChars> dotted = DottedThreeDigits(address);
    const std::string ipv6 = address.family == AddressFamilyInet6 ? AddressText(address) : std::string();
    // Only a view: dotted and ipv6 must both live until the text is built.
    const std::string_view shown = address.family == AddressFamilyInet6 ? std::string_view(ipv6)
                                                                        : std::string_view(dotted.data(), dotted.size());
    const std::size_t address_chars = shown.size() + 3;  // " (" and ")"
    // An IPv4 address takes 15 + 3 = 18 characters and the name gets the rest. The test keeps the
    // unsigned subtraction from wrapping.
    const std::size_t name_room = address_chars < MaxTextChars ? MaxTextChars - address_chars : 0;
    const std::string_view kept = name.substr(0, name_room);
    std::string text;
    text.reserve(std::min(kept.size() + address_chars, MaxTextChars));
    text += kept;
    text += " (";
    text += shown;
    text += ')';
    text.resize(std::min(text.size(), MaxTextChars));
    return text;
}

std::string RequestTail(const AnswerFacts& facts) {
    // Comes first because the record and the send result mean something only when the clock was
    // read.
    if (facts.clock_rc != 0) {
        return " DosGetDateTime failed";
    }
    // A partial send counts as failure too: 5 bytes sent gives " - socket send rc: 5".
    if (facts.sent == static_cast<std::int32_t>(TimeRecordBytes)) {
        constexpr std::string_view Ok = " - OK.";
        const std::string date_time = DateTimeStr(LanguageType::Default, facts.record);
        std::string tail;
        tail.reserve(3 + date_time.size() + Ok.size());
        tail += " - ";
        tail += date_time;
        tail += Ok;
        return tail;
    }
    return " - socket send rc: " + DecimalText(facts.sent);
}

std::vector<std::string> LinesAfterRequest(const AnswerFacts& facts) {
    if (facts.clock_rc != 0 || facts.shut == 0) {
        return {};
    }
    return {"Socket shutdown failed - rc: " + DecimalText(facts.shut)};
}

std::string RequestLineText(std::string_view host_text, std::string_view tail) {
    constexpr std::string_view Lead = "TCP: request from ";
    std::string line;
    line.reserve(Lead.size() + host_text.size() + tail.size());
    line += Lead;
    line += host_text;
    line += tail;
    return line;
}

std::string CallLineText(std::string_view label, std::int32_t rc, std::int32_t error) {
    return std::string(label) + DecimalText(rc, ReturnCodeWidth) + "  errno: " + DecimalText(error);
}

std::string AcceptPausedLineText(std::int32_t rc, std::int32_t error) {
    return CallLineText("TCP accept rc: ", rc, error) + " - trying again";
}

std::string ListenerClosedLineText(std::int32_t rc, std::int32_t error) {
    return CallLineText("TCP  close rc: ", rc, error);
}

std::string NotWrittenLineText(std::uint64_t count) {
    return DecimalText(static_cast<std::int64_t>(count)) + " request lines not written - output full";
}

std::string DecimalText(std::int64_t value, std::size_t width) {
    // The longest 64-bit value, sign included, has 20 characters, so the conversion can't run out
    // of room and error goes unchecked.
    std::array<char, 24> digits{};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    const std::size_t length = static_cast<std::size_t>(end - digits.data());
    std::string text;
    // Pads only: -1 in width 12 gets ten blanks, while a value wider than the column is kept
    // whole.
    if (length < width) {
        text.assign(width - length, ' ');
    }
    text.append(digits.data(), length);
    return text;
}
