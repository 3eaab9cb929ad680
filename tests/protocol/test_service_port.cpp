/*
 * Checks the two steps from a setting text to a TCP port: first which texts are accepted as a port
 * number, then how such a number is reduced to 16 bits.
 */
#include "protocol/service_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

TEST(ServicePortFrom, AcceptedAndRejectedValues) {
    struct Case {
        std::string_view value;
        std::optional<std::int32_t> port;
    };
    // An empty value gives the default 10037, while one of blanks only is rejected. Numbers above
    // 65535 are returned unreduced, so 70000 stays 70000 here.
    const Case cases[] = {
        {"", 10037},        {"4711", 4711},     {"   4711", 4711}, {"+4711", 4711},
        {"$2735", 10037},   {"70000", 70000},   {"4711 ", std::nullopt}, {"47x1", std::nullopt},
        {"abc", std::nullopt}, {"   ", std::nullopt}, {"0", std::nullopt}, {"-80", std::nullopt},
        // Values whose low 16 bits are 0 would bind a port the system picks at random.
        {"65536", std::nullopt}, {"$10000", std::nullopt}, {"131072", std::nullopt},
        {"+$7FFF0000", std::nullopt}, {"$00010000", std::nullopt}, {"2147418112", std::nullopt},
        // Their neighbours keep their meaning.
        {"65535", 65535}, {"65537", 65537}, {"$1FFFF", 131071}, {"131152", 131152}, {"1", 1},
        {"2147483647", 2147483647},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ServicePortFrom(c.value), c.port) << "value: '" << c.value << "'";
    }
}

TEST(TcpPortOf, UsesTheLowSixteenBits) {
    EXPECT_EQ(TcpPortOf(10037), 10037);
    // 70000 - 65536 = 4464; likewise 131152 is 2*65536 + 80. The 65536 row gives 0, the result
    // that the acceptance rule above keeps from being reached.
    EXPECT_EQ(TcpPortOf(70000), 4464);
    EXPECT_EQ(TcpPortOf(131152), 80);
    EXPECT_EQ(TcpPortOf(65536), 0);
    EXPECT_EQ(TcpPortOf(2147483647), 65535);
}
