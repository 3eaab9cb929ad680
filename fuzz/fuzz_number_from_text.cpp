// NumberFromText against an independent reading of the rule, and printed values back.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "protocol/number_setting.h"

namespace {

// The bound is put on the magnitude before the sign is applied, so -2147483648 is refused just as
// 2147483648 is.
constexpr std::uint64_t Largest = 2147483647;

// Blanks, a sign, "$" for base 16, then nothing but digits of that base; the standard
// library's digit reading stands in for the product's own.
std::optional<std::int32_t> Reference(std::string_view text) {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    text.remove_prefix(start);
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The sign comes before the "$": "-$1F" is -31, while "$-1F" fails, because from_chars accepts
    // no minus for an unsigned type.
    int base = 10;
    if (!text.empty() && text.front() == '$') {
        base = 16;
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // from_chars stops without an error at the first character that is no digit, so "12x" is only
    // caught by comparing end. Digits beyond 64 bits do set error.
    if (error != std::errc{} || end != text.data() + text.size() || magnitude > Largest) {
        return std::nullopt;
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    return static_cast<std::int32_t>(negative ? -value : value);
}

std::string Hex(std::uint32_t magnitude, bool upper) {
    char digits[16];
    // to_chars writes lower-case digits and no closing NUL, so the text is built from the end it
    // returns.
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, magnitude, 16);
    std::string text(digits, end);
    if (upper) {
        for (char& c : text) {
            if (c >= 'a' && c <= 'f') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
    }
    return text;
}

// Every way the rule lets one value be written reads back as that value.
void CheckPrintedForms(std::int32_t value) {
    const bool negative = value < 0;
    // Negating as unsigned keeps the smallest value defined: -2147483648 has the magnitude
    // 2147483648. That is above Largest, so expected is empty and each printed form must be
    // refused.
    const std::uint32_t magnitude = negative ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    const std::string sign = negative ? "-" : "+";
    const std::optional<std::int32_t> expected =
        magnitude <= Largest ? std::optional<std::int32_t>(value) : std::nullopt;
    FUZZ_CHECK(NumberFromText(std::to_string(value)) == expected);
    FUZZ_CHECK(NumberFromText("   " + std::to_string(value)) == expected);
    FUZZ_CHECK(NumberFromText(sign + std::to_string(magnitude)) == expected);
    FUZZ_CHECK(NumberFromText(sign + "$" + Hex(magnitude, true)) == expected);
    FUZZ_CHECK(NumberFromText(" " + sign + "$00" + Hex(magnitude, false)) == expected);
    // A trailing blank is never allowed.
    FUZZ_CHECK(!NumberFromText(std::to_string(value) + " ").has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::int32_t> got = NumberFromText(text);
    FUZZ_CHECK(got == Reference(text));
    if (got) {
        CheckPrintedForms(*got);
    }
    // Four raw bytes reach values that text input would seldom spell, the smallest one among them.
    // They are copied because data need not be aligned for an integer.
    if (size >= sizeof(std::int32_t)) {
        std::int32_t value = 0;
        std::memcpy(&value, data, sizeof value);
        CheckPrintedForms(value);
    }
    return 0;
}
