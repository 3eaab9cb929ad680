#pragma once
// The time record: the only thing that crosses the wire, 11 bytes per connection,
// from server to client. Its layout is drawn here and nowhere else:
//
//   offset  width  field       meaning
//   0       1      hours       0..23
//   1       1      minutes     0..59
//   2       1      seconds     0..59
//   3       1      hundredths  0..99
//   4       1      day         1..31
//   5       1      month       1..12
//   6       2      year        unsigned, little-endian, in full (1996)
//   8       2      timezone    signed minutes, little-endian, as the clock reports it
//   10      1      weekday     0 = Sunday .. 6 = Saturday
//
// Neither side converts, checks or adjusts a field; the bytes travel as the clock gave them.
#include <array>
#include <cstddef>
#include <cstdint>

struct [[gnu::packed]] TimeRecord {
    std::uint8_t hours;
    std::uint8_t minutes;
    std::uint8_t seconds;
    std::uint8_t hundredths;
    std::uint8_t day;
    std::uint8_t month;
    std::uint16_t year;
    std::int16_t timezone;
    std::uint8_t weekday;
};

inline constexpr std::size_t TimeRecordBytes = 11;
static_assert(sizeof(TimeRecord) == TimeRecordBytes, "the time record is 11 bytes with no gap");

using TimeRecordWire = std::array<std::uint8_t, TimeRecordBytes>;

// The record's 11 wire bytes; year and timezone little-endian whatever the host's byte order.
TimeRecordWire TimeRecordToWire(const TimeRecord& record);

// The record that 11 wire bytes hold; the exact inverse of TimeRecordToWire.
TimeRecord TimeRecordFromWire(const TimeRecordWire& wire);
