#pragma once
// The client's request cycle: fetch the time record and set the clock, once or repeatedly.
#include <cstdint>
#include <string>

#include "u_datetime/u_datetime.h"

struct CycleSettings {
    std::string host;           // server host name, at most 255 characters
    std::int32_t service_port;  // as set; its low 16 bits are the TCP port
    std::int32_t minutes;       // pause after a success; 0 for a single attempt
    LanguageType language;      // of the date-time line
};

inline constexpr std::int32_t RetryPauseMinutes = 5;
inline constexpr std::uint32_t ReceiveLimitMs = 60000;
inline constexpr std::uint32_t ConnectLimitMs = 60000;

// Runs attempts until one is final (no socket, host not found) or, with minutes 0, after
// the first. Writes every message; returns nothing.
void RunRequestCycle(const CycleSettings& settings);
