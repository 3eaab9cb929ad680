#include "u_datetime/u_datetime.h"

#include <array>
#include <cstddef>

namespace {

// Kept in the binary for `what`-style identification; never printed. used + retain keep
// them through the compiler and through --gc-sections even though nothing refers to them.
[[gnu::used, gnu::retain]] constexpr char IdDescription[] = "@(#)date-time-routines unit";
[[gnu::used, gnu::retain]] constexpr char IdVersion[] = "@(#)u_datetime Version 00.90 - 10.10.96";
[[gnu::used, gnu::retain]] constexpr char IdAuthorship[] = "@(#)(c) the vaskora developers";

// Stands in for a name whose index or language selects no table entry.
constexpr std::string_view NoName = "   ";

constexpr std::array<std::string_view, 7> EnglishDays = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> GermanDays = {"So", "Mo", "Di", "Mi",
                                                        "Do", "Fr", "Sa"};
// Indexed by month - 1.
constexpr std::array<std::string_view, 12> EnglishMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> GermanMonths = {
    "Jan", "Feb", "Mrz", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"};

constexpr std::size_t MaxFieldDigits = 4;
constexpr std::int64_t SecondsPerDay = 24 * 3600;
constexpr std::int64_t SecondsPerHour = 3600;
constexpr std::int64_t SecondsPerMinute = 60;
constexpr std::int64_t NanosecondsPerSecond = 1000000000;
constexpr std::int32_t NanosecondsPerHundredth = 10000000;
// The zone values a clock can really report: whole quarter hours from UTC+14 to UTC-12.
constexpr std::int32_t EastmostZoneMinutes = -840;
constexpr std::int32_t WestmostZoneMinutes = 720;
constexpr std::int32_t ZoneStepMinutes = 15;

bool IsLeapYear(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

std::int32_t DaysInMonth(std::int64_t year, std::int32_t month) {
    constexpr std::array<std::int32_t, 12> Days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (month == 2 && IsLeapYear(year)) ? 29 : Days[static_cast<std::size_t>(month - 1)];
}

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// The value's decimal digits, only the first four kept, blanks in front up to width.
void AppendNumber(std::string& line, std::uint32_t value, std::size_t width) {
    std::array<char, 10> reversed{};
    std::size_t count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    // The leading digits are the ones kept, so drop from the low end.
    const std::size_t kept = count < MaxFieldDigits ? count : MaxFieldDigits;
    for (std::size_t pad = kept; pad < width; ++pad) {
        line += ' ';
    }
    for (std::size_t i = 0; i < kept; ++i) {
        line += reversed[count - 1 - i];
    }
}

// Width-0 digits, then "0" in front until there are two characters.
void AppendZeroFilled(std::string& line, std::uint32_t value) {
    if (value < 10) {
        line += '0';
    }
    AppendNumber(line, value, 0);
}

}  // namespace

std::string_view DayName(LanguageType language, std::int32_t index) {
    if (index < 0 || index > 6) {
        return NoName;
    }
    const auto slot = static_cast<std::size_t>(index);
    switch (language) {
        case LanguageType::Default:
        case LanguageType::English:
            return EnglishDays[slot];
        case LanguageType::German:
            return GermanDays[slot];
    }
    return NoName;
}

std::string_view MonthName(LanguageType language, std::int32_t index) {
    if (index < 1 || index > 12) {
        return NoName;
    }
    const auto slot = static_cast<std::size_t>(index - 1);
    switch (language) {
        case LanguageType::Default:
        case LanguageType::English:
            return EnglishMonths[slot];
        case LanguageType::German:
            return GermanMonths[slot];
    }
    return NoName;
}

std::string DateTimeStr(LanguageType language, TimeRecord record) {
    std::string line;
    switch (language) {
        case LanguageType::Default:
        case LanguageType::English:
            line += DayName(LanguageType::English, record.weekday);
            line += ' ';
            line += MonthName(LanguageType::English, record.month);
            line += ' ';
            AppendNumber(line, record.day, 2);
            line += ' ';
            AppendNumber(line, record.hours, 2);
            line += ':';
            AppendZeroFilled(line, record.minutes);
            line += ':';
            AppendZeroFilled(line, record.seconds);
            line += ' ';
            AppendNumber(line, record.year, 0);
            break;
        case LanguageType::German:
            line += DayName(LanguageType::German, record.weekday);
            line += ", den ";
            AppendNumber(line, record.day, 0);
            line += '.';
            line += MonthName(LanguageType::German, record.month);
            line += ' ';
            AppendNumber(line, record.year, 0);
            line += "  ";
            AppendNumber(line, record.hours, 2);
            line += ':';
            AppendZeroFilled(line, record.minutes);
            line += ':';
            AppendZeroFilled(line, record.seconds);
            break;
    }
    return line;
}

double DateTimeToSeconds(std::uint16_t year, std::uint16_t month, std::uint16_t day,
                         std::uint16_t hour, std::uint16_t minute, std::uint16_t second) {
    // 64-bit throughout: 306001 * (month + 1) exceeds 32 bits for large months. The integer
    // quotients equal the whole parts of 365.25 * year and 30.6001 * (month + 1) for every
    // 16-bit input, and every result is below 2^53, so the final conversion is exact.
    std::int64_t y = year;
    std::int64_t m = month;
    if (y < 100) {
        y += 1900;
    }
    if (m < 3) {
        y -= 1;
        m += 12;
    }
    const std::int64_t days = 1461 * y / 4 + 306001 * (m + 1) / 10000 + day;
    const std::int64_t seconds = days * SecondsPerDay + hour * SecondsPerHour +
                                 minute * SecondsPerMinute + second;
    return static_cast<double>(seconds);
}

bool IsValidDateTime(const TimeRecord& record) {
    return record.hours <= 23 && record.minutes <= 59 && record.seconds <= 59 && record.hundredths <= 99 &&
           record.month >= 1 && record.month <= 12 && record.day >= 1 &&
           record.day <= DaysInMonth(record.year, record.month);
}

bool ZoneNamesInstant(std::int16_t timezone_minutes) {
    return timezone_minutes >= EastmostZoneMinutes && timezone_minutes <= WestmostZoneMinutes &&
           timezone_minutes % ZoneStepMinutes == 0;
}

std::optional<UtcInstant> UtcOfRecord(const TimeRecord& record, LocalZone local) {
    if (!IsValidDateTime(record)) {
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    if (ZoneNamesInstant(record.timezone)) {
        seconds = DaysFromCivil(record.year, record.month, record.day) * SecondsPerDay +
                  record.hours * SecondsPerHour + record.minutes * SecondsPerMinute + record.seconds +
                  record.timezone * SecondsPerMinute;
    } else {
        const std::optional<std::int64_t> placed = local(record);
        if (!placed) {
            return std::nullopt;
        }
        seconds = *placed;
    }
    return UtcInstant{seconds, record.hundredths * NanosecondsPerHundredth};
}

UtcInstant InstantPlus(UtcInstant instant, std::int64_t offset_ns) {
    // The offset is split first, so no sum can overflow.
    std::int64_t seconds = instant.seconds + offset_ns / NanosecondsPerSecond;
    std::int64_t nanoseconds = instant.nanoseconds + offset_ns % NanosecondsPerSecond;
    if (nanoseconds >= NanosecondsPerSecond) {
        nanoseconds -= NanosecondsPerSecond;
        ++seconds;
    } else if (nanoseconds < 0) {
        nanoseconds += NanosecondsPerSecond;
        --seconds;
    }
    return {seconds, static_cast<std::int32_t>(nanoseconds)};
}

UtcInstant InstantToSet(UtcInstant named, std::int64_t late_ns) {
    return named.seconds >= 0 ? InstantPlus(named, late_ns) : named;
}
