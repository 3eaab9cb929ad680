#include "protocol/service_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

TEST(ServicePortFrom, AcceptedAndRejectedValues) {
    struct Case {
        std::string_view value;
        std::optional<std::int32_t> port;
    };
    const Case cases[] = {
        {"", 10037},        {"4711", 4711},     {"   4711", 4711}, {"+4711", 4711},
        {"$2735", 10037},   {"70000", 70000},   {"4711 ", std::nullopt}, {"47x1", std::nullopt},
        {"abc", std::nullopt}, {"   ", std::nullopt}, {"0", std::nullopt}, {"-80", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ServicePortFrom(c.value), c.port) << "value: '" << c.value << "'";
    }
}

TEST(TcpPortOf, UsesTheLowSixteenBits) {
    EXPECT_EQ(TcpPortOf(10037), 10037);
    EXPECT_EQ(TcpPortOf(70000), 4464);
    EXPECT_EQ(TcpPortOf(131152), 80);
    EXPECT_EQ(TcpPortOf(65536), 0);
    EXPECT_EQ(TcpPortOf(2147483647), 65535);
}
