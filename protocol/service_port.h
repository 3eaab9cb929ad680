#pragma once
// The service port both programs meet on, with its override by the environment.
#include <cstdint>
#include <optional>
#include <string_view>

inline constexpr std::int32_t DefaultServicePort = 10037;
inline constexpr std::string_view ServicePortVariable = "Vaskora2";
// Both programs reject a bad value with this text followed by the value as read.
inline constexpr std::string_view PortRejectedText = "vaskorad error - not a value ";
inline constexpr std::int32_t PortRejectedExitCode = 99;

// ServicePort from the value text of Vaskora2: the empty text keeps 10037; a value that
// does not convert, is not above 0 or means TCP port 0 gives nullopt. Other values above
// 65535 are kept as they are.
std::optional<std::int32_t> ServicePortFrom(std::string_view value);

// The TCP port in host order that a ServicePort value means: its low 16 bits.
std::uint16_t TcpPortOf(std::int32_t service_port);
