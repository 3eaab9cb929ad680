#pragma once
// Date-time text and calendar helpers. No state; every operation is safe on any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/time_record.h"

enum class LanguageType : std::uint8_t { Default = 0, English = 1, German = 2 };

// Weekday name for index 0 (Sunday)..6; "   " for any other index or language.
std::string_view DayName(LanguageType language, std::int32_t index);
// Month name for index 1 (January)..12; "   " for any other index or language.
std::string_view MonthName(LanguageType language, std::int32_t index);
// One line (no line end, at most 34 characters) for record in the language's layout;
// the empty text for a language outside 0..2. hundredths and timezone are not shown.
std::string DateTimeStr(LanguageType language, TimeRecord record);
// Seconds since the calendar's own origin (not 1970); years below 100 count from 1900,
// every fourth year is a leap year. Validates nothing.
double DateTimeToSeconds(std::uint16_t year, std::uint16_t month, std::uint16_t day,
                         std::uint16_t hour, std::uint16_t minute, std::uint16_t second);
