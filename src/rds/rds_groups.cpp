// Block words, AF lists and clock time of the RDS groups (see rds_groups.h).
#include "rds/rds_groups.h"

#include <cstring>

namespace rds {

namespace {

// Checkword of each data bit alone (bit 0 first).
constexpr uint16_t kBitCheckwords[16] = {0x1B9, 0x372, 0x35D, 0x303, 0x3BF, 0x2C7, 0x037, 0x06E,
                                         0x0DC, 0x1B8, 0x370, 0x359, 0x30B, 0x3AF, 0x2E7, 0x077};

// Days from 1970-01-01 to a Gregorian date. Years start in March, which puts the leap day last:
// 1970-01-01 falls in year 1969, era 4, day 135080 of the era, and 584388 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Takes the fields as they stand, with no time zone, so local minus UTC gives the offset even
// across midnight.
int64_t seconds_of(const std::tm& t) {
    return days_from_civil(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) * 86400 + t.tm_hour * 3600 + t.tm_min * 60 +
           t.tm_sec;
}

}  // namespace

// The code is linear, so the checkwords of the set bits combine by XOR: data 0x0003 gives 0x1B9 ^
// 0x372 = 0x2CB.
uint16_t checkword(uint16_t data) {
    uint16_t c = 0;
    for (int32_t b = 0; b < 16; ++b)
        if (data & (1u << b)) c ^= kBitCheckwords[b];
    return c;
}

int32_t block_word(uint16_t data, uint16_t offset) {
    return static_cast<int32_t>(data) * 1024 + (checkword(data) ^ offset);
}

void build_af_method_a(const int32_t* codes, int32_t count, AfPairs& out) {
    std::memset(out.bytes, 205, sizeof out.bytes);
    // p is the index of the last byte in use; byte 0 is kept for the header, written once n is
    // known.
    int32_t p = 0;
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t code = codes[i];
        if (code < 0) continue;
        // An LF/MF code may need three bytes, a filler and its pair.
        if (p + 3 >= 2 * AfPairs::kMaxPairs) break;
        if (code <= 204) {
            out.bytes[p + 1] = static_cast<uint8_t>(code);
            p += 1;
        } else {
            // With p even the next byte is the second of a pair, and a filler keeps 250 and its
            // code together: code 210 alone gives 225, 205, 250, 6.
            if (p % 2 == 0) {
                out.bytes[p + 1] = 205;
                p += 1;
            }
            out.bytes[p + 1] = 250;
            out.bytes[p + 2] = static_cast<uint8_t>(code - 204);
            p += 2;
        }
        ++n;
    }
    out.bytes[0] = static_cast<uint8_t>(224 + n);
    if (p % 2 == 0) {
        out.bytes[p + 1] = 205;
        p += 1;
    }
    out.count = (p + 1) / 2;
}

void build_af_method_b(int32_t tuning, const uint8_t (*flags)[206], AfPairs& out) {
    int32_t k = 0;
    int32_t header = -1;
    auto put = [&](int32_t a, int32_t b) {
        out.bytes[2 * k] = static_cast<uint8_t>(a);
        out.bytes[2 * k + 1] = static_cast<uint8_t>(b);
        ++k;
    };
    bool full = false;
    for (int32_t kind = 0; kind < 2 && !full; ++kind) {
        for (int32_t f = 0; f <= 205; ++f) {
            if (!flags[kind][f] || f == tuning) continue;
            if (k > 1021) {
                full = true;
                break;
            }
            // A header opens each block of 13 pairs, and its first byte goes up by one for each
            // pair after it. Tuning 50 with flags[0][30] and flags[1][60] gives 226, 50, then 30,
            // 50, then 60, 50.
            if (k % 13 == 0) {
                header = k;
                put(224, tuning);
            }
            const int32_t lo = f < tuning ? f : tuning;
            const int32_t hi = f < tuning ? tuning : f;
            if (kind == 0) put(lo, hi);
            else put(hi, lo);
            out.bytes[2 * header] = static_cast<uint8_t>(out.bytes[2 * header] + 1);
        }
    }
    if (k <= 1) {
        out.bytes[0] = 224;
        out.bytes[1] = 224;
        out.count = 1;
        return;
    }
    out.count = k;
}

int32_t modified_julian_day(int32_t year, int32_t month, int32_t day) {
    // January and February count as months 13 and 14 of the year before: 2000-01-01 gives 14956 +
    // 1 + 36159 + 428 = 51544.
    const int32_t l = (month == 1 || month == 2) ? 1 : 0;
    return 14956 + day + static_cast<int32_t>((year - 1900 - l) * 365.25) +
           static_cast<int32_t>((month + 1 + 12 * l) * 30.6001);
}

ClockTime clock_time(const std::tm& utc, const std::tm& local) {
    ClockTime c;
    c.year = utc.tm_year + 1900;
    c.month = utc.tm_mon + 1;
    c.day = utc.tm_mday;
    c.hour = utc.tm_hour;
    c.minute = utc.tm_min;
    c.mjd = modified_julian_day(c.year, c.month, c.day);
    const int64_t diff = seconds_of(local) - seconds_of(utc);
    int32_t h = diff > 0 ? static_cast<int32_t>((diff + 450) / 1800)
                         : diff < 0 ? static_cast<int32_t>((diff - 450) / 1800) : 0;
    // The rounding above takes a zone of quarter hours (such as +5:45) to the
    // half hour below; the local clock's minute, read against the UTC time
    // moved by h, decides whether the next half hour fits better.
    if (h >= 0 && h <= 47) {
        // For +5:45 at 10:00 UTC, h is 11 and the moved time 15:30. The local 15:45 gives d = 15,
        // a = 30 and q = 1, so h becomes 12.
        int32_t m = utc.tm_min + 30 * h;
        int32_t hour = utc.tm_hour;
        while (m > 59) {
            m -= 60;
            hour += 1;
        }
        const int32_t d = local.tm_min - m;
        const int32_t a = d < -45 ? -60 : d < -15 ? -30 : d <= 14 ? 0 : d > 44 ? 60 : 30;
        const int32_t q = ((local.tm_hour - hour) * 60 + a) / 30;
        // The remainder of 48 half hours undoes a change of day: for +5:45 at 20:00 UTC the moved
        // hour is 25 and the local hour 1, so q = -47 and r = 1.
        const int32_t r = ((q % 48) + 48) % 48;
        if (r >= 1 && r <= 4) h += r;
    }
    c.half_hours = h;
    return c;
}

}  // namespace rds
