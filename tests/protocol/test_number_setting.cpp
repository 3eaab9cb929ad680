/*
 * Checks the conversion of setting texts to 32-bit numbers with one table of accepted and rejected
 * texts, which a single test walks through.
 */
#include "protocol/number_setting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

struct NumberCase {
    std::string_view text;
    std::optional<std::int32_t> value;
};

// "$" introduces hex: $2735 is 2*4096 + 7*256 + 3*16 + 5 = 10037. The magnitude may not exceed
// 2147483647 for either sign, so -2147483648 is rejected although an int32 could hold it.
const NumberCase Cases[] = {
    {"4711", 4711},
    {"   4711", 4711},
    {"+4711", 4711},
    {"-80", -80},
    {"$2735", 10037},
    {"$1E", 30},
    {"$1e", 30},
    {"+$ff", 255},
    {"0", 0},
    {"2147483647", 2147483647},
    {"$7FFFFFFF", 2147483647},
    {"-2147483647", -2147483647},
    {"007", 7},
    {"", std::nullopt},
    {"   ", std::nullopt},
    {"4711 ", std::nullopt},
    {"47x1", std::nullopt},
    {"abc", std::nullopt},
    {"5x", std::nullopt},
    {"$", std::nullopt},
    {"+", std::nullopt},
    {"-", std::nullopt},
    {"+-5", std::nullopt},
    {"$-5", std::nullopt},
    {"$G", std::nullopt},
    {"1E", std::nullopt},  // hex digits need the "$"
    {"\t5", std::nullopt}, // only blanks are skipped
    {"2147483648", std::nullopt},
    {"-2147483648", std::nullopt},
    {"$80000000", std::nullopt},
    {"99999999999999999999999", std::nullopt},
};

}  // namespace

TEST(NumberFromText, TableOfSettingTexts) {
    for (const NumberCase& c : Cases) {
        // Optionals are compared, so a rejected text (nullopt) never equals an accepted 0.
        EXPECT_EQ(NumberFromText(c.text), c.value) << "text: '" << c.text << "'";
    }
}
