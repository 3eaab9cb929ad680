#include "server/request_line.h"

#include <array>
#include <charconv>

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
