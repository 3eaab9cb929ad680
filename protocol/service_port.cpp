#include "protocol/service_port.h"

#include "protocol/number_setting.h"

std::optional<std::int32_t> ServicePortFrom(std::string_view value) {
    if (value.empty()) {
        return DefaultServicePort;
    }
    const std::optional<std::int32_t> number = NumberFromText(value);
    // Port 0 would let the system pick a random port that no client could find.
    if (!number || *number <= 0 || TcpPortOf(*number) == 0) {
        return std::nullopt;
    }
    return number;
}

std::uint16_t TcpPortOf(std::int32_t service_port) {
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(service_port) & 0xFFFFu);
}
