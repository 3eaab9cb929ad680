#pragma once
// Date-time text and calendar helpers. No state; every operation is safe on any thread.
#include <cstdint>
#include <optional>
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

// ---- The instant a record names --------------------------------------------------------------

// An instant as seconds and nanoseconds since 1970-01-01 00:00:00 UTC (seconds may be
// negative: before 1970).
struct UtcInstant {
    std::int64_t seconds;
    std::int32_t nanoseconds;  // 0 to 999999999
    friend bool operator==(const UtcInstant&, const UtcInstant&) = default;
};

// This machine's zone: the UTC seconds of a record's date and time read as local time (its
// rules for that date, summer time included; hundredths, timezone and weekday unread), or
// nullopt when the zone gives none. The programs pass the platform's UtcOfLocalTime.
using LocalZone = std::optional<std::int64_t> (*)(const TimeRecord& record);

// True when every field is in range and the day exists in its month and year (the
// Gregorian rules); the weekday is not checked.
bool IsValidDateTime(const TimeRecord& record);

// True when a timezone value names the record's instant: whole quarter hours from -840
// (UTC+14) to 720 (UTC-12), the values real clocks report. Any other (-1, "not set")
// means the local time of the machine that reads the record.
bool ZoneNamesInstant(std::int16_t timezone_minutes);

// The instant a valid record names: UTC = its date and time + timezone minutes where the
// zone names it, else local by the zone given. nullopt for an invalid record or a local
// time the zone cannot place.
std::optional<UtcInstant> UtcOfRecord(const TimeRecord& record, LocalZone local);

// instant + offset_ns (either sign), the nanoseconds carried into the seconds.
UtcInstant InstantPlus(UtcInstant instant, std::int64_t offset_ns);

// The instant to set for a record read late_ns before the setting: named + late_ns. An
// instant before 1970, which no clock here can hold, stays as named, so that no offset
// carries a refused record into one that would be taken.
UtcInstant InstantToSet(UtcInstant named, std::int64_t late_ns);
