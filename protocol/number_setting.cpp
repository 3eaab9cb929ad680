/*
 * Reads a typed setting in one pass from left to right: blanks, sign, base mark, then digits, with
 * the first character that is no digit of the base refusing the whole text.
 */
#include "protocol/number_setting.h"

namespace {

// Bounds the magnitude before the sign is applied, so -2147483648 is refused although 32 bits
// could hold it.
constexpr std::int64_t LargestSetting = 2147483647;

int DigitValue(char c, int base) {
    int value = -1;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value;
}

}  // namespace

std::optional<std::int32_t> NumberFromText(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && text[at] == ' ') {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    int base = 10;
    if (at < text.size() && text[at] == '$') {
        base = 16;
        ++at;
    }
    if (at == text.size()) {
        return std::nullopt;  // no digits at all
    }
    std::int64_t magnitude = 0;
    for (; at < text.size(); ++at) {
        const int digit = DigitValue(text[at], base);
        if (digit < 0) {
            return std::nullopt;
        }
        // Checking after each digit keeps this far inside 64 bits. "-$1F" gives 1, then 1 * 16 +
        // 15 = 31, returned as -31.
        magnitude = magnitude * base + digit;
        if (magnitude > LargestSetting) {
            return std::nullopt;
        }
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}
