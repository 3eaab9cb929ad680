#include "server/request_line.h"

#include <array>
#include <charconv>
#include <cstring>

#include "protocol/text.h"

std::string HostText(std::string_view name, const std::uint32_t& address) {
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &address, octets.size());
    std::string text(name);
    text += " (";
    for (std::size_t i = 0; i < octets.size(); ++i) {
        if (i > 0) {
            text += '.';
        }
        text += static_cast<char>('0' + octets[i] / 100);
        text += static_cast<char>('0' + octets[i] / 10 % 10);
        text += static_cast<char>('0' + octets[i] % 10);
    }
    text += ')';
    return CutText(text);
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
