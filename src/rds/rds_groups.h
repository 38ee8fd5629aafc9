// What of an RDS group does not depend on the encoder's state:
// block words with their checkwords, the alternative-frequency lists as byte
// pairs, and the date, time and local offset of the clock-time group.
#pragma once

#include <cstdint>
#include <ctime>

namespace rds {

// Offset words of the block positions.
constexpr uint16_t kOffsetA = 0x0FC;
constexpr uint16_t kOffsetB = 0x198;
constexpr uint16_t kOffsetC = 0x168;
constexpr uint16_t kOffsetCPrime = 0x350;
constexpr uint16_t kOffsetD = 0x1B4;

// The 10-bit checkword of a 16-bit data word (generator x^10 + x^8 + x^7 +
// x^5 + x^4 + x^3 + 1).
uint16_t checkword(uint16_t data);

// The 26-bit block word: data x 1024 + (checkword XOR offset).
int32_t block_word(uint16_t data, uint16_t offset);

// AF byte list (byte pairs, as block 3 of group 0A sends them).
struct AfPairs {
    static constexpr int32_t kMaxPairs = 1024;
    int32_t count = 0;
    uint8_t bytes[2 * kMaxPairs] = {};
};

// Method A from the codes in order (-1 entries skipped): codes 1 to 204 are
// VHF frequencies, 205 and up LF/MF frequencies (code - 204), always sent as
// the pair 250, code.
void build_af_method_a(const int32_t* codes, int32_t count, AfPairs& out);

// Method B for one tuning frequency T (RDS code): header pairs (224 + n, T)
// every 13 pairs, then one pair per flag set (kind 0 same programme with the
// lower code first, kind 1 regional variant with the higher first).
// `flags[kind][code]` covers codes 0 to 205. No frequency gives 224, 224.
void build_af_method_b(int32_t tuning, const uint8_t (*flags)[206], AfPairs& out);

// Clock time of a moment t (UTC seconds, the 30 s lead already added).
struct ClockTime {
    int32_t mjd = 0;
    int32_t year = 0, month = 0, day = 0;
    int32_t hour = 0, minute = 0;   // UTC
    int32_t half_hours = 0;         // local offset in half hours (signed)
};
// `utc` and `local` are the broken-down UTC and local times of the same moment.
ClockTime clock_time(const std::tm& utc, const std::tm& local);
// Modified Julian day of a date (month 1 to 12).
int32_t modified_julian_day(int32_t year, int32_t month, int32_t day);

}  // namespace rds
