// DateTimeStr for any language byte and any record: its length, its characters, the fields
// it ignores, and the English line against one built by the C library.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "protocol/time_record.h"
#include "u_datetime/u_datetime.h"

namespace {

constexpr std::size_t MaxLineChars = 34;

// The C library's abbreviated names ("C" locale), or three blanks outside their range.
std::string CName(const char* format, int weekday, int month) {
    if (weekday < 0 || weekday > 6 || month < 0 || month > 11) {
        return "   ";
    }
    tm fields{};
    fields.tm_wday = weekday;
    fields.tm_mon = month;
    char text[16];
    const std::size_t length = strftime(text, sizeof text, format, &fields);
    return std::string(text, length);
}

std::string FirstFourDigits(unsigned value) {
    return std::to_string(value).substr(0, 4);
}

std::string EnglishReference(const TimeRecord& r) {
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, " %2u %2u:%02u:%02u ", unsigned{r.day}, unsigned{r.hours},
                  unsigned{r.minutes}, unsigned{r.seconds});
    return CName("%a", r.weekday, 0) + " " + CName("%b", 0, r.month - 1) + numbers + FirstFourDigits(r.year);
}

// The German line with its names blanked out: the numbers and separators as the layout has them.
std::string GermanNumbers(const TimeRecord& r) {
    char tail[64];
    std::snprintf(tail, sizeof tail, "  %2u:%02u:%02u", unsigned{r.hours}, unsigned{r.minutes},
                  unsigned{r.seconds});
    return ", den " + std::to_string(r.day) + "." + "@@@" + " " + FirstFourDigits(r.year) + tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < TimeRecordBytes + 1) {
        return 0;
    }
    const auto language = static_cast<LanguageType>(data[0]);
    TimeRecordWire wire{};
    std::memcpy(wire.data(), data + 1, wire.size());
    const TimeRecord record = TimeRecordFromWire(wire);

    const std::string line = DateTimeStr(language, record);
    FUZZ_CHECK(line.size() <= MaxLineChars);
    for (const char c : line) {
        FUZZ_CHECK(c >= ' ' && c <= '~');
    }

    TimeRecord other = record;
    other.hundredths = static_cast<std::uint8_t>(~record.hundredths);
    other.timezone = static_cast<std::int16_t>(~record.timezone);
    FUZZ_CHECK(DateTimeStr(language, other) == line);

    switch (data[0]) {
        case 0:
        case 1:
            FUZZ_CHECK(line == EnglishReference(record));
            FUZZ_CHECK(DateTimeStr(static_cast<LanguageType>(1 - data[0]), record) == line);
            break;
        case 2: {
            // Two letters of a German weekday name, or three blanks; three of the month.
            const bool named_day = record.weekday <= 6;
            const std::size_t day_chars = named_day ? 2 : 3;
            FUZZ_CHECK(line.size() > day_chars + 3);
            std::string masked = line.substr(day_chars);
            const std::size_t dot = masked.find('.');
            FUZZ_CHECK(dot != std::string::npos && dot + 4 <= masked.size());
            masked.replace(dot + 1, 3, "@@@");
            FUZZ_CHECK(masked == GermanNumbers(record));
            break;
        }
        default:
            FUZZ_CHECK(line.empty());
            break;
    }
    return 0;
}
