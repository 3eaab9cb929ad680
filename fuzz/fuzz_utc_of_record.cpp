// UtcOfRecord, the check and conversion in front of the clock setting (never the setting
// itself), with a stand-in zone for local time so that every instant is known exactly: it
// accepts exactly the valid dates and times, and names the instant that the C library's
// calendar gives for them.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "fuzz_check.h"
#include "protocol/time_record.h"
#include "u_datetime/u_datetime.h"

namespace {

tm FieldsOf(const TimeRecord& r) {
    tm fields{};
    fields.tm_year = r.year - 1900;
    fields.tm_mon = r.month - 1;
    fields.tm_mday = r.day;
    fields.tm_hour = r.hours;
    fields.tm_min = r.minutes;
    fields.tm_sec = r.seconds;
    return fields;
}

// The day exists when the C library's calendar does not carry it into the next month.
bool DayExists(const TimeRecord& r) {
    if (r.month < 1 || r.month > 12 || r.day < 1) {
        return false;
    }
    tm fields = FieldsOf(r);
    fields.tm_hour = 12;
    const time_t noon = timegm(&fields);
    tm back{};
    return gmtime_r(&noon, &back) != nullptr && back.tm_mday == r.day && back.tm_mon == r.month - 1;
}

bool Valid(const TimeRecord& r) {
    return r.hours < 24 && r.minutes < 60 && r.seconds < 60 && r.hundredths < 100 && DayExists(r);
}

// A zone of whole quarter hours within the range real clocks report.
bool FixedZone(std::int16_t zone) {
    return zone >= -840 && zone <= 720 && zone % 15 == 0;
}

// The stand-in for this machine's zone: 5 h 45 min east of UTC all year, so that a slip of
// the sign, of an hour or of the quarter hours shows.
constexpr std::int64_t StandInEastSeconds = 5 * 3600 + 45 * 60;
std::optional<std::int64_t> StandInZone(const TimeRecord& r) {
    tm fields = FieldsOf(r);
    return static_cast<std::int64_t>(timegm(&fields)) - StandInEastSeconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < TimeRecordBytes) {
        return 0;
    }
    TimeRecordWire wire{};
    std::memcpy(wire.data(), data, wire.size());
    const TimeRecord record = TimeRecordFromWire(wire);

    const std::optional<UtcInstant> named = UtcOfRecord(record, StandInZone);
    FUZZ_CHECK(named.has_value() == Valid(record));
    FUZZ_CHECK(IsValidDateTime(record) == Valid(record));
    if (!named) {
        return 0;
    }
    const UtcInstant instant = *named;
    FUZZ_CHECK(instant.nanoseconds == record.hundredths * 10000000);
    tm fields = FieldsOf(record);
    const std::int64_t as_utc = timegm(&fields);
    if (FixedZone(record.timezone)) {
        FUZZ_CHECK(instant.seconds == as_utc + record.timezone * 60);
    } else {
        FUZZ_CHECK(instant.seconds == as_utc - StandInEastSeconds);
    }

    // The weekday is not part of the instant.
    TimeRecord other = record;
    other.weekday = static_cast<std::uint8_t>(record.weekday + 1);
    FUZZ_CHECK(UtcOfRecord(other, StandInZone) == named);
    return 0;
}
