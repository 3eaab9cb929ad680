#pragma once
// Numbers typed into settings (the service port, the client's minutes).
#include <cstdint>
#include <optional>
#include <string_view>

// Leading blanks, an optional "+" or "-", then decimal digits or "$" and hex digits.
// Nothing else may follow, not even a blank. nullopt for any other text, for the empty
// text and for a magnitude beyond 2147483647.
std::optional<std::int32_t> NumberFromText(std::string_view text);
