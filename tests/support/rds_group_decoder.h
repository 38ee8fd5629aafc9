// A receiver's view of an RDS bit stream, written independently of the
// encoder: block sync by syndrome against the offset words, then the station
// data assembled from the groups as a receiver shows them (PI, PTY, TP/TA,
// PS, RadioText with its A/B flag, AF lists of methods A and B, PTYN, Long PS,
// clock time, EON, slow labelling, RT+ tags). It also keeps the order of the
// groups it saw, so tests can check the schedule.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rds_test {

// Remainder of a 26-bit word modulo x^10 + x^8 + x^7 + x^5 + x^4 + x^3 + 1.
inline uint32_t syndrome(uint32_t word) {
    for (int b = 25; b >= 10; --b)
        if (word & (1u << b)) word ^= 0x5B9u << (b - 10);
    return word & 0x3FF;
}

enum Offset { kA = 0x0FC, kB = 0x198, kC = 0x168, kCp = 0x350, kD = 0x1B4 };

struct Group {
    uint16_t block[4] = {};
    bool version_b = false;
    int type() const { return block[1] >> 12; }
    std::string name() const { return std::to_string(type()) + (version_b ? "B" : "A"); }
};

struct EonNetwork {
    std::string ps = std::string(8, '\0');
    int tp = -1, ta = -1, pty = -1, pin = -1, linkage = -1;
    std::vector<std::pair<int, int>> mapped;   // variant 4 .. 9 entries (first, second)
    std::vector<int> variants;                 // variants in the order received
    int bursts = 0;                            // 14B groups
};

// The decoded state of one stream.
struct Receiver {
    int pi = -1, pty = -1, tp = -1, ta = -1, music = -1;
    int di = 0;                                // decoder information bits seen (d0 .. d3)
    std::string ps = std::string(8, '\0');
    std::string rt = std::string(64, '\0');
    int rt_ab = -1;
    std::string ptyn = std::string(8, '\0');
    std::string long_ps = std::string(32, '\0');
    std::vector<int> af_bytes;                 // block 3 of 0A in order of reception
    std::string clock;                         // "YYYY-MM-DD HH:MM +hh" from the last 4A
    int clock_half_hours = 0;
    std::map<int, EonNetwork> eon;             // by PI of the other network
    std::map<int, int> slow;                   // 1A variant -> data
    int pin = -1;
    std::array<int, 6> rt_plus = {-1, -1, -1, -1, -1, -1};  // type, start, length x 2
    int rt_plus_app = -1;                      // the application group announced by 3A
    std::vector<Group> groups;
    std::vector<std::string> ps_seen;          // complete PS texts as they changed
    std::vector<std::string> rt_seen;          // complete RadioTexts as they changed
    int ps_mask = 0, rt_mask = 0;

    void Take(const Group& g) {
        groups.push_back(g);
        const uint16_t* b = g.block;
        pi = b[0];
        tp = (b[1] >> 10) & 1;
        pty = (b[1] >> 5) & 31;
        const int type = g.type();
        auto put2 = [](std::string& s, int at, uint16_t w) {
            if (at + 1 < static_cast<int>(s.size())) {
                s[at] = static_cast<char>(w >> 8);
                s[at + 1] = static_cast<char>(w & 255);
            }
        };
        if (type == 0 && !g.version_b) {
            const int seg = b[1] & 3;
            ta = (b[1] >> 4) & 1;
            music = (b[1] >> 3) & 1;
            if (b[1] & 4) di |= 1 << (3 - seg);
            af_bytes.push_back(b[2] >> 8);
            af_bytes.push_back(b[2] & 255);
            put2(ps, 2 * seg, b[3]);
            ps_mask |= 1 << seg;
            if (seg == 3 && ps_mask == 15) {
                if (ps_seen.empty() || ps_seen.back() != ps) ps_seen.push_back(ps);
                ps_mask = 0;
            }
        } else if (type == 2 && !g.version_b) {
            const int ab = (b[1] >> 4) & 1;
            if (ab != rt_ab) {
                rt_mask = 0;
                rt_ab = ab;
            }
            const int seg = b[1] & 15;
            put2(rt, 4 * seg, b[2]);
            put2(rt, 4 * seg + 2, b[3]);
            rt_mask |= 1 << seg;
            if (seg == 15 && rt_mask == 0xFFFF) {
                if (rt_seen.empty() || rt_seen.back() != rt) rt_seen.push_back(rt);
                rt_mask = 0;
            }
        } else if (type == 3 && !g.version_b) {
            if (b[3] == 0x4BD7) rt_plus_app = b[1] & 31;
        } else if (type == 12 && !g.version_b) {
            rt_plus[0] = ((b[1] & 7) << 3) | (b[2] >> 13);
            rt_plus[1] = (b[2] >> 7) & 63;
            rt_plus[2] = (b[2] >> 1) & 63;
            rt_plus[3] = ((b[2] & 1) << 5) | (b[3] >> 11);
            rt_plus[4] = (b[3] >> 5) & 63;
            rt_plus[5] = b[3] & 31;
        } else if (type == 4 && !g.version_b) {
            const int mjd = ((b[1] & 3) << 15) | (b[2] >> 1);
            const int hour = ((b[2] & 1) << 4) | (b[3] >> 12);
            const int minute = (b[3] >> 6) & 63;
            clock_half_hours = (b[3] & 0x20) ? -(b[3] & 31) : (b[3] & 31);
            // Date from the MJD (the formula receivers use).
            const int yp = static_cast<int>((mjd - 15078.2) / 365.25);
            const int mp = static_cast<int>((mjd - 14956.1 - static_cast<int>(yp * 365.25)) / 30.6001);
            const int day = mjd - 14956 - static_cast<int>(yp * 365.25) - static_cast<int>(mp * 30.6001);
            const int k = (mp == 14 || mp == 15) ? 1 : 0;
            const int year = 1900 + yp + k, month = mp - 1 - k * 12;
            char text[64];
            std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d %+d", year, month, day, hour, minute,
                          clock_half_hours);
            clock = text;
        } else if (type == 10 && !g.version_b) {
            const int seg = b[1] & 1;
            put2(ptyn, 4 * seg, b[2]);
            put2(ptyn, 4 * seg + 2, b[3]);
        } else if (type == 15 && !g.version_b) {
            const int seg = b[1] & 7;
            put2(long_ps, 4 * seg, b[2]);
            put2(long_ps, 4 * seg + 2, b[3]);
        } else if (type == 14) {
            EonNetwork& n = eon[b[3]];
            n.tp = (b[1] >> 4) & 1;
            if (g.version_b) {
                n.ta = (b[1] >> 3) & 1;
                ++n.bursts;
            } else {
                const int v = b[1] & 15;
                n.variants.push_back(v);
                if (v <= 3) put2(n.ps, 2 * v, b[2]);
                else if (v <= 9) n.mapped.push_back({b[2] >> 8, b[2] & 255});
                else if (v == 12) n.linkage = b[2];
                else if (v == 13) {
                    n.pty = b[2] >> 11;
                    n.ta = b[2] & 1;
                } else if (v == 14) n.pin = b[2];
            }
        } else if (type == 1 && !g.version_b) {
            slow[(b[2] >> 12) & 7] = b[2] & 0xFFF;
            pin = b[3];
        }
    }

    // The method-A AF list (frequencies as RDS codes) from the first complete
    // cycle of 0A block-3 pairs: the pair starting with 224 + n opens it.
    std::vector<int> AfListA() const {
        std::vector<int> out;
        for (size_t i = 0; i + 1 < af_bytes.size(); i += 2) {
            const int a = af_bytes[i];
            if (a < 224 || a > 249) continue;
            const int n = a - 224;
            if (af_bytes[i + 1] != 205 && af_bytes[i + 1] != 250) out.push_back(af_bytes[i + 1]);
            for (size_t j = i + 2; j + 1 < af_bytes.size() && static_cast<int>(out.size()) < n; j += 2) {
                if (af_bytes[j] >= 224 && af_bytes[j] <= 249) break;
                if (af_bytes[j] == 250) {
                    out.push_back(204 + af_bytes[j + 1]);
                    continue;
                }
                if (af_bytes[j] != 205) out.push_back(af_bytes[j]);
                if (af_bytes[j + 1] != 205 && static_cast<int>(out.size()) < n) out.push_back(af_bytes[j + 1]);
            }
            return out;
        }
        return out;
    }
};

// Block sync and error count over a bit stream.
struct BitDecoder {
    Receiver rx;
    int64_t blocks = 0;
    int64_t block_errors = 0;
    // Times the block sync was found again off the old group phase: bits lost
    // or gained in the stream (a slip), each counted once here and in the
    // block errors of the one group it cut, as a receiver resyncs there.
    int64_t slips = 0;
    bool synced = false;

    // Feeds a whole bit sequence: finds the first position where four
    // consecutive blocks carry offsets A, B, C or C', D, then reads groups
    // every 104 bits; a group with a block error is counted and skipped, and
    // the sync is sought again from the bit after its start (the same phase
    // when the error was in the bits, a new one after a slip).
    void Decode(const std::vector<uint8_t>& bits) {
        Decode(bits, [](size_t, bool) {});
    }
    // The same, calling on_group(first bit of the group, taken) after each
    // group read, so a caller can follow the station's data as it arrived.
    template <class OnGroup>
    void Decode(const std::vector<uint8_t>& bits, OnGroup on_group) {
        auto word_at = [&](size_t p) {
            uint32_t w = 0;
            for (size_t k = 0; k < 26; ++k) w = (w << 1) | bits[p + k];
            return w;
        };
        auto sync_from = [&](size_t from, size_t* at) {
            for (size_t q = from; q + 104 <= bits.size(); ++q) {
                const uint32_t s2 = syndrome(word_at(q + 52));
                if (syndrome(word_at(q)) == kA && syndrome(word_at(q + 26)) == kB && (s2 == kC || s2 == kCp) &&
                    syndrome(word_at(q + 78)) == kD) {
                    *at = q;
                    return true;
                }
            }
            return false;
        };
        size_t p = 0;
        if (!sync_from(0, &p)) return;
        synced = true;
        while (p + 104 <= bits.size()) {
            Group g;
            bool ok = true;
            for (int k = 0; k < 4; ++k) {
                const uint32_t w = word_at(p + 26 * k);
                const uint32_t s = syndrome(w);
                bool good = false;
                if (k == 0) good = s == kA;
                if (k == 1) good = s == kB;
                if (k == 2) {
                    good = s == kC || s == kCp;
                    g.version_b = s == kCp;
                }
                if (k == 3) good = s == kD;
                ++blocks;
                if (!good) {
                    ++block_errors;
                    ok = false;
                }
                g.block[k] = static_cast<uint16_t>(w >> 10);
            }
            const bool taken = ok && ((g.block[1] >> 11) & 1) == (g.version_b ? 1 : 0);
            if (taken) rx.Take(g);
            on_group(p, taken);
            if (ok) {
                p += 104;
                continue;
            }
            size_t next = 0;
            if (!sync_from(p + 1, &next)) break;
            if ((next - p) % 104 != 0) ++slips;
            p = next;
        }
    }
    double ErrorRate() const { return blocks ? static_cast<double>(block_errors) / static_cast<double>(blocks) : 1.0; }
};

}  // namespace rds_test
