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
