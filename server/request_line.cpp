#include "server/request_line.h"

#include <array>
#include <charconv>

#include "protocol/text.h"
#include "u_datetime/u_datetime.h"

namespace {

constexpr std::size_t Ipv4Bytes = 4;
constexpr std::size_t ReturnCodeWidth = 12;

std::string DottedThreeDigits(const NetAddress& address) {
    std::string text;
    for (std::size_t i = 0; i < Ipv4Bytes; ++i) {
        if (i > 0) {
            text += '.';
        }
        const std::uint8_t octet = address.bytes[i];
        text += static_cast<char>('0' + octet / 100);
        text += static_cast<char>('0' + octet / 10 % 10);
        text += static_cast<char>('0' + octet % 10);
    }
    return text;
}

}  // namespace

// Only the name gives way: a caller that chose a long reverse name must not push its address
// out of the log.
std::string HostText(std::string_view name, const NetAddress& address) {
    const std::string shown = address.family == AddressFamilyInet6 ? AddressText(address) : DottedThreeDigits(address);
    const std::size_t address_chars = shown.size() + 3;  // " (" and ")"
    const std::size_t name_room = address_chars < MaxTextChars ? MaxTextChars - address_chars : 0;
    std::string text(name.substr(0, name_room));
    text += " (";
    text += shown;
    text += ')';
    return CutText(text);
}

std::string RequestTail(const AnswerFacts& facts) {
    if (facts.clock_rc != 0) {
        return " DosGetDateTime failed";
    }
    if (facts.sent == static_cast<std::int32_t>(TimeRecordBytes)) {
        return " - " + DateTimeStr(LanguageType::Default, facts.record) + " - OK.";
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
    std::string line = "TCP: request from ";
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
    std::array<char, 24> digits{};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    const std::size_t length = static_cast<std::size_t>(end - digits.data());
    std::string text;
    if (length < width) {
        text.assign(width - length, ' ');
    }
    text.append(digits.data(), length);
    return text;
}
