#include "server/request_line.h"

#include <array>
#include <charconv>

#include "protocol/text.h"

namespace {

constexpr std::size_t Ipv4Bytes = 4;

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

std::string RequestLineText(std::string_view host_text, std::string_view tail) {
    std::string line = "TCP: request from ";
    line += host_text;
    line += tail;
    return line;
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
