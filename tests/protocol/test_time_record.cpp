/*
 * Checks the 11-byte wire form of a time record against known bytes, by converting bytes to a
 * record and back, and by the offsets of fields in memory.
 */
#include "protocol/time_record.h"

#include <gtest/gtest.h>

TEST(TimeRecord, SundayOctober1996IsTheDocumentedBytes) {
    TimeRecord record{};
    record.hours = 9;
    record.minutes = 5;
    record.seconds = 7;
    record.hundredths = 42;
    record.day = 13;
    record.month = 10;
    record.year = 1996;
    record.timezone = -60;
    record.weekday = 0;
    // Two-byte fields go low byte first: 1996 is 0x07CC, sent as CC 07, and -60 is 0xFFC4 in two's
    // complement, sent as C4 FF.
    const TimeRecordWire expected{0x09, 0x05, 0x07, 0x2A, 0x0D, 0x0A, 0xCC, 0x07, 0xC4, 0xFF, 0x00};
    EXPECT_EQ(TimeRecordToWire(record), expected);
}

TEST(TimeRecord, WireRoundTripKeepsEveryFieldIncludingExtremes) {
    const TimeRecordWire cases[] = {
        {0x09, 0x05, 0x07, 0x2A, 0x0D, 0x0A, 0xCC, 0x07, 0xC4, 0xFF, 0x00},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x80, 0xFF},  // year 65535, timezone -32768
        {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x7F, 0},                               // timezone 32767
    };
    for (const TimeRecordWire& wire : cases) {
        EXPECT_EQ(TimeRecordToWire(TimeRecordFromWire(wire)), wire);
    }
    // A round trip alone would not notice a mistake made the same way in both directions, so the
    // extremes are also read as fields. They show that year is unsigned and timezone signed.
    const TimeRecord extreme = TimeRecordFromWire(cases[1]);
    EXPECT_EQ(extreme.year, 65535);
    EXPECT_EQ(extreme.timezone, -32768);
    EXPECT_EQ(TimeRecordFromWire(cases[2]).timezone, 32767);
}

TEST(TimeRecord, FieldsSitAtTheirWireOffsetsInMemoryToo) {
    // The record is handed to the clock calls as it lies in memory: no gap between fields.
    EXPECT_EQ(offsetof(TimeRecord, hundredths), 3u);
    EXPECT_EQ(offsetof(TimeRecord, year), 6u);
    EXPECT_EQ(offsetof(TimeRecord, timezone), 8u);
    EXPECT_EQ(offsetof(TimeRecord, weekday), 10u);
}
