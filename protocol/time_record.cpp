/*
 * Converts the time record to and from its wire bytes with shifts and masks at fixed positions, so
 * a position changed in one function must change in the other.
 */
#include "protocol/time_record.h"

TimeRecordWire TimeRecordToWire(const TimeRecord& record) {
    const auto year = static_cast<std::uint16_t>(record.year);
    // The unsigned form keeps the sign's bits: -60 becomes 0xFFC4, sent as 0xC4, 0xFF.
    const auto zone = static_cast<std::uint16_t>(record.timezone);
    return {record.hours,
            record.minutes,
            record.seconds,
            record.hundredths,
            record.day,
            record.month,
            static_cast<std::uint8_t>(year & 0xFFu),
            static_cast<std::uint8_t>(year >> 8),
            static_cast<std::uint8_t>(zone & 0xFFu),
            static_cast<std::uint8_t>(zone >> 8),
            record.weekday};
}

TimeRecord TimeRecordFromWire(const TimeRecordWire& wire) {
    TimeRecord record{};
    record.hours = wire[0];
    record.minutes = wire[1];
    record.seconds = wire[2];
    record.hundredths = wire[3];
    record.day = wire[4];
    record.month = wire[5];
    // The low byte comes first: 0xCC, 0x07 gives 0x07CC, 1996.
    record.year = static_cast<std::uint16_t>(wire[6] | (wire[7] << 8));
    // The signed cast restores the sign: 0xFFC4 is -60 again, not 65476.
    record.timezone = static_cast<std::int16_t>(static_cast<std::uint16_t>(wire[8] | (wire[9] << 8)));
    record.weekday = wire[10];
    return record;
}
