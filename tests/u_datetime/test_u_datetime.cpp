#include "u_datetime/u_datetime.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

constexpr auto Default = LanguageType::Default;
constexpr auto English = LanguageType::English;
constexpr auto German = LanguageType::German;
// A byte value no enumerator names; the module must treat it as "no table".
const auto Unknown = static_cast<LanguageType>(3);

// What the module returns for a name it does not have: as wide as an English name, so the columns
// of an English line stay in place.
constexpr std::string_view Blanks = "   ";

// Stores the fields unchecked, so tests can build dates that do not exist. The weekday is taken as
// given and never worked out from the date.
TimeRecord Record(std::uint8_t weekday, std::uint8_t day, std::uint8_t month, std::uint16_t year,
                  std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds,
                  std::uint8_t hundredths = 0, std::int16_t timezone = 0) {
    TimeRecord record{};
    record.hours = hours;
    record.minutes = minutes;
    record.seconds = seconds;
    record.hundredths = hundredths;
    record.day = day;
    record.month = month;
    record.year = year;
    record.timezone = timezone;
    record.weekday = weekday;
    return record;
}

// Sunday 5 January 1997, 08:03:09: the base that the edge cases vary one field of.
TimeRecord Sunday5Jan1997() { return Record(0, 5, 1, 1997, 8, 3, 9); }

// ---------------------------------------------------------------------------------------
// Names

std::string AllDays(LanguageType language) {
    // Days count from 0 for Sunday, months below from 1 for January. The bar after each name makes
    // a missing, padded or shifted entry visible in one comparison.
    std::string joined;
    for (std::int32_t i = 0; i <= 6; ++i) joined += std::string(DayName(language, i)) + "|";
    return joined;
}

std::string AllMonths(LanguageType language) {
    std::string joined;
    for (std::int32_t i = 1; i <= 12; ++i) joined += std::string(MonthName(language, i)) + "|";
    return joined;
}

TEST(Names, TablesInEachLanguage) {
    EXPECT_EQ(AllDays(English), "Sun|Mon|Tue|Wed|Thu|Fri|Sat|");
    EXPECT_EQ(AllDays(German), "So|Mo|Di|Mi|Do|Fr|Sa|");
    EXPECT_EQ(AllMonths(English), "Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec|");
    EXPECT_EQ(AllMonths(German), "Jan|Feb|Mrz|Apr|Mai|Jun|Jul|Aug|Sep|Okt|Nov|Dez|");
}

TEST(Names, DefaultIsEnglishForEveryIndex) {
    // Runs past both ends of both tables, so the two languages must also agree on what an index
    // without a name gives.
    for (std::int32_t i = -2; i <= 14; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(DayName(Default, i), DayName(English, i));
        EXPECT_EQ(MonthName(Default, i), MonthName(English, i));
    }
}

TEST(Names, OutOfRangeIndexGivesThreeBlanks) {
    // The extremes catch an index that is adjusted or narrowed before it is checked: subtracting 1
    // from the smallest value, for one, would overflow.
    const std::int32_t min = std::numeric_limits<std::int32_t>::min();
    const std::int32_t max = std::numeric_limits<std::int32_t>::max();
    for (const LanguageType language : {Default, English, German}) {
        SCOPED_TRACE(static_cast<int>(language));
        // 7 is the first index past Saturday. For months, both 0 and 13 lie just outside.
        for (const std::int32_t index : {min, -1, 7, 8, 255, max}) {
            EXPECT_EQ(DayName(language, index), Blanks) << "day index " << index;
        }
        for (const std::int32_t index : {min, -1, 0, 13, 256, max}) {
            EXPECT_EQ(MonthName(language, index), Blanks) << "month index " << index;
        }
    }
}

TEST(Names, UnknownLanguageGivesThreeBlanksForEveryIndex) {
    for (const LanguageType language : {Unknown, static_cast<LanguageType>(255)}) {
        // Valid indexes are included on purpose: without a table, even index 1 has no name.
        for (std::int32_t i = -1; i <= 13; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(DayName(language, i), Blanks);
            EXPECT_EQ(MonthName(language, i), Blanks);
        }
    }
}

// ---------------------------------------------------------------------------------------
// DateTimeStr

struct LineCase {
    // Label for the failure trace, followed by one record and the line it must give in each
    // layout.
    const char* what;
    TimeRecord record;
    std::string_view english;
    std::string_view german;
};

// The English line pads day and hour with a blank to two places and minutes and seconds with a
// zero. The German line does not pad the day and puts two blanks before the padded hour. Numbers
// too large for their field are printed in full and push the rest along, except the year, which
// keeps its first four digits: 12345 shows as 1234, not 2345.
TEST(DateTimeStr, LinesInBothLayouts) {
    const TimeRecord base = Sunday5Jan1997();
    // Copies the base and applies one change, so that each edge case differs from a known good
    // line only in the fields it names.
    auto with = [&](auto change) {
        TimeRecord r = base;
        change(r);
        return r;
    };
    const LineCase cases[] = {
        {"one-digit day and hour", base, "Sun Jan  5  8:03:09 1997", "So, den 5.Jan 1997   8:03:09"},
        {"two-digit fields", Record(5, 31, 12, 1999, 23, 59, 59), "Fri Dec 31 23:59:59 1999",
         "Fr, den 31.Dez 1999  23:59:59"},
        {"midnight, hour blank-padded", Record(3, 1, 3, 2000, 0, 0, 0), "Wed Mar  1  0:00:00 2000",
         "Mi, den 1.Mrz 2000   0:00:00"},
        {"weekday 7", with([](TimeRecord& r) { r.weekday = 7; }), "    Jan  5  8:03:09 1997",
         "   , den 5.Jan 1997   8:03:09"},
        {"weekday 255", with([](TimeRecord& r) { r.weekday = 255; }), "    Jan  5  8:03:09 1997",
         "   , den 5.Jan 1997   8:03:09"},
        {"month 13", with([](TimeRecord& r) { r.month = 13; }), "Sun      5  8:03:09 1997",
         "So, den 5.    1997   8:03:09"},
        {"month 0", with([](TimeRecord& r) { r.month = 0; }), "Sun      5  8:03:09 1997",
         "So, den 5.    1997   8:03:09"},
        {"five-digit year keeps its first four", with([](TimeRecord& r) { r.year = 12345; }),
         "Sun Jan  5  8:03:09 1234", "So, den 5.Jan 1234   8:03:09"},
        {"year 10000 keeps its first four", with([](TimeRecord& r) { r.year = 10000; }),
         "Sun Jan  5  8:03:09 1000", "So, den 5.Jan 1000   8:03:09"},
        {"largest year", with([](TimeRecord& r) { r.year = 65535; }), "Sun Jan  5  8:03:09 6553",
         "So, den 5.Jan 6553   8:03:09"},
        {"short years are not padded", with([](TimeRecord& r) { r.year = 7; }),
         "Sun Jan  5  8:03:09 7", "So, den 5.Jan 7   8:03:09"},
        {"minutes 75, hours 100",
         with([](TimeRecord& r) {
             r.minutes = 75;
             r.hours = 100;
         }),
         "Sun Jan  5 100:75:09 1997", "So, den 5.Jan 1997  100:75:09"},
        {"three-digit day and seconds",
         with([](TimeRecord& r) {
             r.day = 255;
             r.seconds = 200;
         }),
         "Sun Jan 255  8:03:200 1997", "So, den 255.Jan 1997   8:03:200"},
        {"all zero", Record(0, 0, 0, 0, 0, 0, 0), "Sun      0  0:00:00 0", "So, den 0.    0   0:00:00"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DateTimeStr(English, c.record), c.english);
        EXPECT_EQ(DateTimeStr(Default, c.record), c.english);
        EXPECT_EQ(DateTimeStr(German, c.record), c.german);
    }
}

TEST(DateTimeStr, UnknownLanguageGivesEmptyText) {
    // Unlike the name functions, which give blanks, the whole line is empty here: without a
    // language there is no layout to fill.
    EXPECT_EQ(DateTimeStr(Unknown, Sunday5Jan1997()), "");
    EXPECT_EQ(DateTimeStr(static_cast<LanguageType>(255), Sunday5Jan1997()), "");
}

TEST(DateTimeStr, HundredthsAndTimezoneDoNotShow) {
    const TimeRecord base = Sunday5Jan1997();
    for (const LanguageType language : {English, German}) {
        // The line of the unchanged base is the expected text, so this test holds whatever the
        // layout is.
        const std::string expected = DateTimeStr(language, base);
        for (const std::uint8_t hundredths : {0, 1, 99, 255}) {
            for (const std::int16_t zone : {std::int16_t{-32768}, std::int16_t{-60}, std::int16_t{0},
                                            std::int16_t{120}, std::int16_t{32767}}) {
                TimeRecord r = base;
                r.hundredths = hundredths;
                r.timezone = zone;
                EXPECT_EQ(DateTimeStr(language, r), expected)
                    << "hundredths " << int{hundredths} << " timezone " << zone;
            }
        }
    }
}

// Every field at its widths' boundaries, every language byte that matters: no line may
// pass 34 characters, and the German layout with three-digit fields does reach it.
TEST(DateTimeStr, NeverLongerThan34Characters) {
    // Each list has the values on both sides of a change in printed width, such as 9 and 10 or 99
    // and 100. Weekday and month need only named and unnamed values. Together they make 829440
    // lines.
    const std::uint8_t bytes[] = {0, 9, 10, 99, 100, 255};
    const std::uint16_t years[] = {0, 9, 99, 999, 1000, 9999, 10000, 65535};
    const std::uint8_t weekdays[] = {0, 6, 7, 255};
    const std::uint8_t months[] = {0, 1, 12, 13, 255};
    const LanguageType languages[] = {Default, English, German, Unknown};
    std::size_t longest = 0;
    for (const LanguageType language : languages)
        for (const std::uint8_t weekday : weekdays)
            for (const std::uint8_t month : months)
                for (const std::uint16_t year : years)
                    for (const std::uint8_t day : bytes)
                        for (const std::uint8_t hours : bytes)
                            for (const std::uint8_t minutes : bytes)
                                for (const std::uint8_t seconds : bytes) {
                                    const std::string line = DateTimeStr(
                                        language,
                                        Record(weekday, day, month, year, hours, minutes, seconds,
                                               255, -32768));
                                    longest = std::max(longest, line.size());
                                    // An assertion rather than an expectation, so that a broken
                                    // layout stops at the first line instead of reporting hundreds
                                    // of thousands.
                                    ASSERT_LE(line.size(), 34u) << '"' << line << '"';
                                }
    // The limit must be reached, not just kept. German with weekday 7, day 255, January, year
    // 65535 and time 255:255:255 gives 3 blanks, 6 for the comma and "den", 4 for the day and its
    // dot, 3 for the month, 1 blank, 4 for the year, 2 blanks and 11 for the time: 34. A valid
    // German weekday has two letters and gives only 33.
    EXPECT_EQ(longest, 34u);
}

// ---------------------------------------------------------------------------------------
// DateTimeToSeconds

// The calendar count written the other way: floating-point products cut one by one, as the
// routine is defined, against the module's integer quotients.
double ReferenceSeconds(double year, double month, double day, double hour, double minute,
                        double second) {
    // Years below 100 are taken as 19xx, so 97 becomes 1997 and 0 becomes 1900.
    if (year < 100) year += 1900;
    // January and February count as months 13 and 14 of the year before. A leap day then falls at
    // the end of the counted year and needs no special case.
    if (month < 3) {
        year -= 1;
        month += 12;
    }
    // For 5 January 1997 the year is 1996 and the month 13: 365.25 * 1996 is 729039, 30.6001 * 14
    // is cut to 428, and the day makes 729472. With 08:03:09 that is 63026409789 seconds. Each
    // product must be cut on its own before adding. The extra 0.0001 keeps products such as 30.6 *
    // 5 = 153 from landing just below the whole number and losing a day.
    const double days = std::trunc(365.25 * year) + std::trunc(30.6001 * (month + 1)) + day;
    return days * 24 * 3600 + hour * 3600 + minute * 60 + second;
}

// The expected totals go beyond 32 bits, up to about 2.2 * 10^12, while the inputs have the full
// 16-bit width.
struct SecondsCase {
    const char* what;
    std::uint16_t year, month, day, hour, minute, second;
    double expected;
};

TEST(DateTimeToSeconds, KnownDates) {
    const SecondsCase cases[] = {
        {"1997-01-05 08:03:09", 1997, 1, 5, 8, 3, 9, 63026409789.0},
        {"two-digit year 97", 97, 1, 5, 8, 3, 9, 63026409789.0},
        {"1900-01-01", 1900, 1, 1, 0, 0, 0, 59964883200.0},
        {"year 0 is 1900", 0, 1, 1, 0, 0, 0, 59964883200.0},
        {"1970-01-01, not the Unix origin", 1970, 1, 1, 0, 0, 0, 62173958400.0},
        {"largest inputs", 65535, 65535, 65535, 65535, 65535, 65535, 2247296650035.0},
    };
    for (const SecondsCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing doubles for equality is sound here: the values are whole numbers far below
        // 2^53, which a double holds exactly.
        EXPECT_EQ(DateTimeToSeconds(c.year, c.month, c.day, c.hour, c.minute, c.second), c.expected);
    }
}

// This count and UtcOfRecord follow different calendars: here 1900 and 2100 have a 29 February,
// there they do not. Results of the two must not be mixed.
TEST(DateTimeToSeconds, CalendarRules) {
    // Every fourth year leaps, century years included.
    for (const std::uint16_t year : {1900, 2000, 2100}) {
        SCOPED_TRACE(year);
        EXPECT_EQ(DateTimeToSeconds(year, 3, 1, 0, 0, 0) - DateTimeToSeconds(year, 2, 28, 0, 0, 0),
                  172800.0);
    }
    EXPECT_EQ(DateTimeToSeconds(1997, 3, 1, 0, 0, 0) - DateTimeToSeconds(1997, 2, 28, 0, 0, 0),
              86400.0);
    // The turn of the year crosses the shift of January into the previous year: 1 January 1997 is
    // day 729468 and 31 December 1996 is day 729467, so one second remains between them.
    EXPECT_EQ(DateTimeToSeconds(1997, 1, 1, 0, 0, 0) - DateTimeToSeconds(1996, 12, 31, 23, 59, 59),
              1.0);
    // Month 0 is below 3 and so becomes month 12 of the year before, which makes it December 1996.
    EXPECT_EQ(DateTimeToSeconds(1997, 0, 1, 0, 0, 0), DateTimeToSeconds(1996, 12, 1, 0, 0, 0));
    // The century rule stops at 99: year 100 is year 100.
    EXPECT_EQ(DateTimeToSeconds(99, 6, 1, 0, 0, 0), DateTimeToSeconds(1999, 6, 1, 0, 0, 0));
    // 100 is the first year not moved into the 1900s. The next check shows that it is not taken as
    // 2000 either.
    EXPECT_EQ(DateTimeToSeconds(100, 6, 1, 0, 0, 0), ReferenceSeconds(100, 6, 1, 0, 0, 0));
    EXPECT_NE(DateTimeToSeconds(100, 6, 1, 0, 0, 0), DateTimeToSeconds(2000, 6, 1, 0, 0, 0));
}

// Each argument over its full 16-bit range, the others held at their largest, against the
// floating-point definition: catches a product that overflows a narrower integer.
TEST(DateTimeToSeconds, FullRangeOfEachArgumentMatchesDefinition) {
    // Holding the other arguments at the top makes the sums as large as they can get. Such inputs
    // give about 26 million days, and their seconds need far more than 32 bits; even 306001 *
    // 65536, the month product in whole numbers, is about 2 * 10^10.
    constexpr std::uint16_t Top = 65535;
    // The counter is wider than the arguments. A 16-bit one would wrap from 65535 to 0 and the
    // loop would never end.
    for (std::uint32_t v = 0; v <= Top; ++v) {
        const auto x = static_cast<std::uint16_t>(v);
        ASSERT_EQ(DateTimeToSeconds(x, Top, Top, Top, Top, Top), ReferenceSeconds(x, Top, Top, Top, Top, Top))
            << "year " << v;
        ASSERT_EQ(DateTimeToSeconds(Top, x, Top, Top, Top, Top), ReferenceSeconds(Top, x, Top, Top, Top, Top))
            << "month " << v;
        ASSERT_EQ(DateTimeToSeconds(Top, Top, x, Top, Top, Top), ReferenceSeconds(Top, Top, x, Top, Top, Top))
            << "day " << v;
        ASSERT_EQ(DateTimeToSeconds(Top, Top, Top, x, Top, Top), ReferenceSeconds(Top, Top, Top, x, Top, Top))
            << "hour " << v;
        ASSERT_EQ(DateTimeToSeconds(Top, Top, Top, Top, x, Top), ReferenceSeconds(Top, Top, Top, Top, x, Top))
            << "minute " << v;
        ASSERT_EQ(DateTimeToSeconds(Top, Top, Top, Top, Top, x), ReferenceSeconds(Top, Top, Top, Top, Top, x))
            << "second " << v;
    }
}

// ---------------------------------------------------------------------------------------
// The instant a record names

// A record with the date first, as it is read: year, month, day, hours, minutes, seconds,
// hundredths, timezone.
TimeRecord At(int year, int month, int day, int hours, int minutes, int seconds, int hundredths, int zone) {
    // The int parameters spare the tables their casts, but values are cut to the field widths, so
    // 256 would arrive as 0 and tests must stay within a byte or 16 bits. The weekday is 0
    // whatever the date.
    return Record(0, static_cast<std::uint8_t>(day), static_cast<std::uint8_t>(month),
                  static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(hours),
                  static_cast<std::uint8_t>(minutes), static_cast<std::uint8_t>(seconds),
                  static_cast<std::uint8_t>(hundredths), static_cast<std::int16_t>(zone));
}

// Stand-ins for this machine's zone: one two hours east of UTC all year, and one that can
// place no local time at all. The test's own calendar is the C library's.
std::optional<std::int64_t> TwoHoursEast(const TimeRecord& r) {
    // timegm reads the fields as UTC and ignores the machine's zone. Local clocks here run two
    // hours ahead, so two hours come off: 09:05:07 local is 07:05:07 UTC. The tm structure counts
    // years from 1900 and months from 0.
    tm fields{};
    fields.tm_year = r.year - 1900;
    fields.tm_mon = r.month - 1;
    fields.tm_mday = r.day;
    fields.tm_hour = r.hours;
    fields.tm_min = r.minutes;
    fields.tm_sec = r.seconds;
    return static_cast<std::int64_t>(timegm(&fields)) - 2 * 3600;
}
// Tells whether the zone was consulted at all: a record that names its own instant must still
// succeed with it.
std::optional<std::int64_t> NoZone(const TimeRecord&) { return std::nullopt; }

// Used in failure messages only. Fields are printed as plain numbers, so impossible dates can be
// read too.
std::string Show(const TimeRecord& r) {
    char text[80];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%02u zone %d weekday %u", r.year, r.month,
                  r.day, r.hours, r.minutes, r.seconds, r.hundredths, r.timezone, r.weekday);
    return text;
}

TEST(UtcOfRecord, TakesExactlyTheDatesAndTimesThatExist) {
    // An empty instant means that the record must be refused.
    struct Case {
        TimeRecord record;
        std::optional<UtcInstant> instant;
    };
    TimeRecord any_weekday = At(1996, 10, 13, 9, 5, 7, 42, 0);
    // A weekday that contradicts the date, or is no weekday at all, must not make the record
    // invalid.
    any_weekday.weekday = 200;  // not checked: 13 October 1996 was a Sunday
    const Case cases[] = {
        {At(1996, 10, 13, 9, 5, 7, 42, 0), UtcInstant{845197507, 420000000}},
        {any_weekday, UtcInstant{845197507, 420000000}},
        {At(2000, 2, 29, 12, 0, 0, 0, 0), UtcInstant{951825600, 0}},  // 2000 is a leap year
        {At(1900, 2, 29, 12, 0, 0, 0, 0), std::nullopt},              // 1900 is not
        {At(2001, 2, 29, 0, 0, 0, 0, 0), std::nullopt},
        {At(1996, 2, 30, 0, 0, 0, 0, 0), std::nullopt},
        {At(1996, 4, 31, 0, 0, 0, 0, 0), std::nullopt},
        {At(1996, 1, 32, 0, 0, 0, 0, 0), std::nullopt},
        {At(1996, 1, 0, 0, 0, 0, 0, 0), std::nullopt},
        {At(1996, 0, 1, 0, 0, 0, 0, 0), std::nullopt},
        {At(1996, 13, 1, 0, 0, 0, 0, 0), std::nullopt},
        {At(1996, 10, 13, 24, 0, 0, 0, 0), std::nullopt},
        {At(1996, 10, 13, 9, 60, 0, 0, 0), std::nullopt},
        {At(1996, 10, 13, 9, 5, 60, 0, 0), std::nullopt},
        {At(1996, 10, 13, 9, 5, 7, 100, 0), std::nullopt},
        {At(1996, 10, 13, 9, 5, 7, 255, 0), std::nullopt},
        // The largest valid field values.
        {At(2099, 12, 31, 23, 59, 59, 99, 0), UtcInstant{4102444799, 990000000}},
        // Before 1970, and beyond 32-bit seconds; 1900 has no 29 February to count.
        {At(1900, 1, 1, 0, 0, 0, 0, 0), UtcInstant{-2208988800, 0}},
        {At(1900, 3, 1, 0, 0, 0, 0, 0), UtcInstant{-2203891200, 0}},
        {At(2040, 1, 1, 0, 0, 0, 0, 0), UtcInstant{2208988800, 0}},
        // The same checks where the zone means local time, before the zone is asked.
        {At(1996, 2, 30, 0, 0, 0, 0, -1), std::nullopt},
        {At(1996, 10, 13, 24, 0, 0, 0, -1), std::nullopt},
        {At(1996, 10, 13, 9, 5, 7, 100, -1), std::nullopt},
    };
    for (const Case& c : cases) {
        // The same column judges both functions, so validity and conversion cannot drift apart.
        // That works because the zones in this table, 0 and -1, can place every valid record.
        EXPECT_EQ(IsValidDateTime(c.record), c.instant.has_value()) << Show(c.record);
        // timegm inside TwoHoursEast would quietly turn 30 February 1996 into 1 March. An empty
        // result in the rows with zone -1 therefore proves that the fields were checked first.
        EXPECT_EQ(UtcOfRecord(c.record, TwoHoursEast), c.instant) << Show(c.record);
    }
}

TEST(UtcOfRecord, AQuarterHourZoneNamesTheInstantAnyOtherMeansLocalTime) {
    constexpr std::int64_t AsUtc = 845197507;  // 13 October 1996 09:05:07 read as UTC
    constexpr std::int64_t AsLocal = AsUtc - 2 * 3600;
    struct Case {
        int zone;
        LocalZone local;
        bool names_instant;
        std::optional<std::int64_t> seconds;
    };
    // A zone names the instant only if it is a multiple of 15 and lies from -840 to 720. The
    // misses fail in different ways: 735 and -855 are multiples but out of range, 7 and -61 are in
    // range but no multiples, 721 and -845 are neither. The sign is that of UTC minus local time,
    // so -60 is one hour east and 09:05:07 there is 08:05:07 UTC.
    const Case cases[] = {
        // Whole quarter hours from -840 to 720: UTC = local time + zone minutes, whatever
        // this machine's zone, even one that places nothing.
        {0, TwoHoursEast, true, AsUtc},
        {-60, TwoHoursEast, true, AsUtc - 3600},
        {-60, NoZone, true, AsUtc - 3600},
        {720, TwoHoursEast, true, AsUtc + 720 * 60},
        {-840, TwoHoursEast, true, AsUtc - 840 * 60},
        {-345, TwoHoursEast, true, AsUtc - 345 * 60},
        {300, TwoHoursEast, true, AsUtc + 300 * 60},
        {15, TwoHoursEast, true, AsUtc + 15 * 60},
        // Anything else is local time of the machine: "not set", beyond the range, not a
        // quarter hour.
        {-1, TwoHoursEast, false, AsLocal},
        {721, TwoHoursEast, false, AsLocal},
        {735, TwoHoursEast, false, AsLocal},
        {-845, TwoHoursEast, false, AsLocal},
        {-855, TwoHoursEast, false, AsLocal},
        {7, TwoHoursEast, false, AsLocal},
        {-61, TwoHoursEast, false, AsLocal},
        {-32768, TwoHoursEast, false, AsLocal},
        {32767, TwoHoursEast, false, AsLocal},
        // A local time the zone cannot place names nothing.
        {-1, NoZone, false, std::nullopt},
    };
    for (const Case& c : cases) {
        const TimeRecord record = At(1996, 10, 13, 9, 5, 7, 42, c.zone);
        // Asked about the zone alone, without a record, so the answer must be the same whether or
        // not the local zone can place the time.
        EXPECT_EQ(ZoneNamesInstant(static_cast<std::int16_t>(c.zone)), c.names_instant) << c.zone;
        const std::optional<UtcInstant> instant = UtcOfRecord(record, c.local);
        // Stops before the values are read, since an empty optional must not be dereferenced.
        ASSERT_EQ(instant.has_value(), c.seconds.has_value()) << c.zone;
        if (instant) {
            EXPECT_EQ(instant->seconds, *c.seconds) << c.zone;
            // The local zone returns whole seconds, so the 42 hundredths have to be added from the
            // record on both paths.
            EXPECT_EQ(instant->nanoseconds, 420000000) << c.zone;
        }
    }
}

// How late a record is, added to its instant: carried across every boundary of the calendar,
// exact to the nanosecond, and never carrying an instant before 1970 into one a clock takes.
TEST(InstantToSet, CarriesTheLatenessAcrossEveryBoundaryAndLeavesAnInstantBefore1970AsItIs) {
    // Nanoseconds in one millisecond, the unit of most late_ns entries.
    constexpr std::int64_t Ms = 1000000;
    struct Case {
        const char* what;
        TimeRecord record;
        std::int64_t late_ns;
        UtcInstant instant;
    };
    // Where a boundary is crossed, 99 hundredths plus 12 ms leaves 2 ms in the next second: 56.990
    // becomes 57.002. The two year rows with a zone start at 00:59:59.99 and 01:59:59.99 on 1
    // January 2025, yet both name 23:59:59.99 UTC on 31 December, so the carry has to happen in
    // UTC. In the row just before 1970, plain addition would give 0 s and 2 ms, a time a clock
    // accepts; the instant must stay at -1 s and 990 ms instead.
    const Case cases[] = {
        {"not late", At(2024, 3, 10, 12, 34, 56, 42, 0), 0, {1710074096, 420000000}},
        {"within the second", At(2024, 3, 10, 12, 34, 56, 42, 0), 7 * Ms, {1710074096, 427000000}},
        {"to the nanosecond", At(2024, 3, 10, 12, 0, 0, 0, 0), 6234567, {1710072000, 6234567}},
        {"second", At(2024, 3, 10, 12, 34, 56, 99, 0), 12 * Ms, {1710074097, 2000000}},
        {"exactly onto the next second", At(2024, 3, 10, 12, 34, 56, 99, 0), 10 * Ms, {1710074097, 0}},
        {"minute", At(2024, 3, 10, 12, 34, 59, 99, 0), 12 * Ms, {1710074100, 2000000}},
        {"hour", At(2024, 3, 10, 12, 59, 59, 99, 0), 12 * Ms, {1710075600, 2000000}},
        {"day", At(2024, 3, 10, 23, 59, 59, 99, 0), 12 * Ms, {1710115200, 2000000}},
        {"month of 30 days", At(2024, 4, 30, 23, 59, 59, 99, 0), 12 * Ms, {1714521600, 2000000}},
        {"31 December + 7 ms", At(2024, 12, 31, 23, 59, 59, 99, 0), 7 * Ms, {1735689599, 997000000}},
        {"year", At(2024, 12, 31, 23, 59, 59, 99, 0), 12 * Ms, {1735689600, 2000000}},
        {"year, the record in UTC+1", At(2025, 1, 1, 0, 59, 59, 99, -60), 12 * Ms, {1735689600, 2000000}},
        {"year, the record in local time", At(2025, 1, 1, 1, 59, 59, 99, -1), 12 * Ms, {1735689600, 2000000}},
        {"into a leap day", At(2024, 2, 28, 23, 59, 59, 99, 0), 12 * Ms, {1709164800, 2000000}},
        {"out of a leap day", At(2024, 2, 29, 23, 59, 59, 99, 0), 12 * Ms, {1709251200, 2000000}},
        {"no leap day in 2023", At(2023, 2, 28, 23, 59, 59, 99, 0), 12 * Ms, {1677628800, 2000000}},
        {"no leap day in 2100", At(2100, 2, 28, 23, 59, 59, 99, 0), 12 * Ms, {4107542400, 2000000}},
        {"a leap day in 2000", At(2000, 2, 28, 23, 59, 59, 99, 0), 12 * Ms, {951782400, 2000000}},
        {"more than a second", At(2024, 3, 10, 12, 34, 56, 50, 0), 1700 * Ms, {1710074098, 200000000}},
        {"seconds late", At(2024, 3, 10, 12, 34, 56, 50, 0), 61500 * Ms, {1710074158, 0}},
        {"back across a second", At(2024, 3, 10, 12, 34, 57, 0, 0), -3 * Ms, {1710074096, 997000000}},
        {"1970 itself", At(1970, 1, 1, 0, 0, 0, 0, 0), 12 * Ms, {0, 12000000}},
        // Before 1970 the instant stays as named, and the clock refuses it.
        {"just before 1970", At(1969, 12, 31, 23, 59, 59, 99, 0), 12 * Ms, {-1, 990000000}},
        {"long before 1970", At(1900, 1, 1, 0, 0, 0, 0, 0), 5 * Ms, {-2208988800, 0}},
    };
    for (const Case& c : cases) {
        // The zone function matters only for the row with zone -1; the other records name their
        // instant themselves.
        const std::optional<UtcInstant> named = UtcOfRecord(c.record, TwoHoursEast);
        ASSERT_TRUE(named.has_value()) << c.what;
        // Takes the named instant and not the record, so validity and zone are settled before any
        // lateness is added.
        EXPECT_EQ(InstantToSet(*named, c.late_ns), c.instant) << c.what;
    }
}

// The nanoseconds of a sum must stay from 0 to 999999999, also for negative offsets and instants
// before 1970. Division in C++ cuts toward zero, so a negative remainder has to borrow a second: 1
// s minus 1 ns is 0 s and 999999999 ns, never 1 s and -1 ns.
TEST(InstantPlus, AddsEitherSignAndKeepsTheNanosecondsInRange) {
    struct Case {
        UtcInstant instant;
        std::int64_t offset_ns;
        UtcInstant sum;
    };
    // An instant before 1970 has negative seconds and positive nanoseconds: -1 and 990000000 is 10
    // ms before 1970, and 20 ms more give 10 ms after it.
    const Case cases[] = {
        {{0, 0}, 1, {0, 1}},
        {{0, 999999999}, 1, {1, 0}},
        {{1, 0}, -1, {0, 999999999}},
        {{-1, 990000000}, 20000000, {0, 10000000}},  // carried into 1970: only InstantToSet refuses this
        {{10, 500000000}, -2500000000, {8, 0}},
        {{10, 500000000}, 3999999999, {14, 499999999}},
        {{4102444799, 999999999}, 1000000001, {4102444801, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InstantPlus(c.instant, c.offset_ns), c.sum) << c.instant.seconds << "." << c.instant.nanoseconds
                                                              << " + " << c.offset_ns;
    }
}

// ---------------------------------------------------------------------------------------
// Identification

// The bytes of this program as loaded: every readable mapping of the executable file. Debug
// sections are never loaded, so a string that only survives there is not found.
std::string LoadedImage() {
    // The link resolves to the full path of the executable, the form in which the maps list names
    // its mappings.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::ifstream maps("/proc/self/maps");
    // In this file the offset is the virtual address, so the ranges listed in maps can be used
    // directly as seek positions.
    std::ifstream mem("/proc/self/mem", std::ios::binary);
    std::string image;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        // Anonymous mappings have no path and libraries another one; both are skipped. So are
        // ranges without read permission, which cannot hold a string the program could read.
        if (path != exe || perms.empty() || perms[0] != 'r') continue;
        // The range is two hexadecimal addresses with the end exclusive, so 1000-3000 covers
        // 0x2000, or 8192, bytes.
        const std::size_t dash = range.find('-');
        const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        std::string chunk(end - start, '\0');
        // A short read leaves the stream in a failed state in which later reads do nothing, so the
        // flags are cleared before each range.
        mem.clear();
        mem.seekg(static_cast<std::streamoff>(start));
        mem.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // Only the bytes really read are added; the rest of the chunk is zero filling and not part
        // of the image.
        image.append(chunk, 0, static_cast<std::size_t>(mem.gcount()));
    }
    return image;
}

// The test binary links with --gc-sections like the programs; nothing refers to the
// identification strings, so only their retention keeps them in the loaded image. The
// needles are kept reversed so that this file's own literals cannot be what is found.
TEST(Identification, StringsSurviveSectionGarbageCollection) {
    const std::string image = LoadedImage();
    // An empty image would make every search below fail for the wrong reason, so it is reported on
    // its own.
    ASSERT_FALSE(image.empty()) << "no readable mapping of the test binary";
    for (const std::string_view reversed : {"tinu senituor-emit-etad)#(@",
                                            "69.01.01 - 09.00 noisreV emitetad_u)#(@",
                                            "srepoleved aroksav eht )c()#(@"}) {
        // Turned round at run time, the text lives in the string's own memory, which does not
        // belong to a mapping of the executable file and so cannot be found by the search.
        std::string id(reversed.rbegin(), reversed.rend());
        // Guards the needles themselves: one typed in the wrong direction would not begin with
        // this marker, which the Unix what command looks for.
        EXPECT_EQ(id.substr(0, 4), "@(#)");
        // With the terminating zero in the search, the string must end at this point in the image;
        // a longer text that merely begins the same way does not count.
        id += '\0';
        // Printed through c_str so that the added zero byte does not end up in the message.
        EXPECT_TRUE(image.find(id) != std::string::npos) << "not in the loaded image: " << id.c_str();
    }
}

}  // namespace
