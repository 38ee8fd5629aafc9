// The FM pilot and RDS object (see fm_rds.h).
#include "rds/fm_rds.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "runtime/aligned_alloc.h"

// Builds one period of the pilot, stereo and RDS carriers as sample tables, clocks the RDS bits
// from the pilot, and turns settings text into codes for the RdsEncoder it owns. The settings side
// parses lists, templates and logos and hands the results to the encoder; the modulator calls
// AdvanceBitClock, which pulls bits out of it and leaves a symbol per stream for SymbolValue.
// SetPilotMode and SetCarrierPhase just store a choice, so UpdateCarrierTables has to run after
// them before the tables follow. When the table memory or the encoder could not be allocated, the
// work that needs it is skipped.
FmRds::FmRds() {
    encoder = new RdsEncoder();
    const int32_t arrays = 8;
    // Eight arrays of 192,000 four-byte entries share one block of 6,144,000 bytes. The first is
    // read as int32_t and the rest as float, so the layout relies on both types having the same
    // size.
    table_memory_ = aligned_calloc(arrays * kMaxTable * static_cast<int32_t>(sizeof(float)), "FmRds::tables");
    if (table_memory_) {
        float* f = static_cast<float*>(table_memory_);
        cycle_ticks = reinterpret_cast<int32_t*>(f);
        pilot_table = f + 1 * kMaxTable;
        stereo_sin_table = f + 2 * kMaxTable;
        stereo_cos_table = f + 3 * kMaxTable;
        rds_carrier_table = f + 4 * kMaxTable;
        for (int32_t k = 0; k < 3; ++k) rds2_carrier_tables[k] = f + (5 + k) * kMaxTable;
    }
}

FmRds::~FmRds() {
    delete encoder;
    aligned_free(table_memory_);
}

void FmRds::SetDefaults() {
    // From 15, the first completed pilot cycle brings the phase to 16, so the main stream takes
    // its first bit straight away.
    bit_phase = 15;
    for (int32_t k = 0; k < kStreams; ++k) {
        diff_state[k] = 0;
        samples_since_bit[k] = 0;
        // A symbol of 0 keeps a stream silent until its first bit sets it to -1 or +1.
        rds_symbols[k] = 0.0f;
    }
    carrier_phase_quarter = false;
    // The pilot mode and carrier phase must be set before the tables are built, because
    // UpdateCarrierTables reads both.
    SetPilotMode(0);
    UpdateCarrierTables(192000.0f);
    pi = 0xFFFF;
    stereo = true;
    dynamic_text[0][0] = '\0';
    dynamic_text[1][0] = '\0';
    if (!encoder) return;
    encoder->SetPi(0xFFFF);
    encoder->SetStereo(true);
    encoder->SetMusic(true);
    encoder->SetTa(false);
    encoder->SetTp(false);
    encoder->SetPty(0);
    for (int32_t n = 0; n < RdsEncoder::kAfCodes; ++n) encoder->SetAf(n, -1);
}

void FmRds::SetTextTemplate(int32_t g, const char* text) {
    // The mirror cuts the text at 8,192 characters and turns null into an empty string. Generator
    // 3 has no mirror and goes to the encoder alone.
    if (g == 0 || g == 1) std::snprintf(dynamic_text[g], kRdsTextSize, "%s", text ? text : "");
    if (encoder) encoder->SetTextTemplate(g, text);
}

// ---- Carrier tables and bit clock ----------------------------------------------------------

void FmRds::SetPilotMode(int32_t mode) {
    pilot_mode = mode == 1 ? 1 : 0;
    pilot_frequency = pilot_mode ? 31250.0f : 19000.0f;
}

void FmRds::SetCarrierPhase(bool quarter) { carrier_phase_quarter = quarter; }

void FmRds::UpdateCarrierTables(float fs) {
    const float phi = carrier_phase_quarter ? 1.5707964f : 0.0f;
    carrier_phase_offset = phi;
    // The tables depend on these three values and nothing else, so a repeated call with the same
    // ones costs three comparisons.
    if (fs == table_fs && pilot_frequency == table_pilot && phi == table_phase) return;
    table_fs = fs;
    table_pilot = pilot_frequency;
    table_phase = phi;
    phase_increment = (1.0f / fs) * pilot_frequency;
    const int32_t pilot = static_cast<int32_t>(pilot_frequency);
    // Cleared first, so that a rate that fails one of the tests below leaves 0 and not the period
    // of the previous rate.
    table_period = 0;
    if (fs > 0.0f && std::floor(fs) == fs && fs <= 2.0e9f && table_memory_) {
        const int64_t n = static_cast<int64_t>(fs);
        const int64_t g = std::gcd(n, static_cast<int64_t>(pilot));
        // n / g samples hold a whole number of pilot cycles, but the 3.75x carrier needs a
        // multiple of four of them to close, hence the factor 4. At 192,000 Hz and a 19,000 Hz
        // pilot g is 1,000, n / g is 192 and the period 768 samples: 76 pilot cycles and 285
        // cycles of the 3.75x carrier.
        const int64_t period = 4 * n / g;
        if (n / g <= kMaxTable && period <= kMaxTable) {
            const double r = static_cast<double>(pilot) / static_cast<double>(fs);
            const double p = static_cast<double>(phi);
            const double two_pi = 6.283185307179586476925286766559;
            for (int64_t i = 0; i < period; ++i) {
                const double theta = two_pi * static_cast<double>(i) * r;
                pilot_table[i] = static_cast<float>(std::sin(theta));
                // In mode 1 the stereo carrier is the pilot frequency itself; otherwise it is
                // twice the pilot, 38 kHz.
                const double stereo_angle = pilot_mode ? theta : 2.0 * theta;
                stereo_sin_table[i] = static_cast<float>(std::sin(stereo_angle));
                stereo_cos_table[i] = static_cast<float>(std::cos(stereo_angle));
                rds_carrier_table[i] = static_cast<float>(std::sin(3.0 * theta + p));
                rds2_carrier_tables[0][i] = static_cast<float>(std::sin(3.5 * theta + p));
                rds2_carrier_tables[1][i] = static_cast<float>(std::sin(3.75 * theta + p));
                rds2_carrier_tables[2][i] = static_cast<float>(std::sin(4.0 * theta + p));
                // Counts the pilot cycles completed between the previous sample and this one. At
                // 192 kHz, i = 10 gives 0.99 and i = 11 gives 1.09, so entry 11 holds 1. Entry 0
                // also holds 1, for the cycle that ends where the table wraps, which makes one
                // pass over 768 entries add up to 76.
                const int64_t now = static_cast<int64_t>(std::trunc(static_cast<double>(i) * r));
                const int64_t before = i == 0 ? -1 : static_cast<int64_t>(std::trunc(static_cast<double>(i - 1) * r));
                cycle_ticks[i] = static_cast<int32_t>(now - before);
            }
            table_period = static_cast<int32_t>(period);
        }
    }
    // One sine cycle over one bit (16 pilot cycles).
    const float per_bit = 16.0f * fs / pilot_frequency;
    // At 192 kHz a bit lasts 161.7 samples, rounded to 162. The shape is filled past that length,
    // so a bit that runs slightly longer still finds a value. It is built outside the table branch
    // and so exists for rates that have no table period.
    const int32_t samples = static_cast<int32_t>(static_cast<double>(per_bit) + 0.5);
    const float step = 6.2831855f / static_cast<float>(samples > 0 ? samples : 1);
    symbol_shape[0] = 0.0f;
    for (int32_t i = 1; i < kShapeEntries; ++i) symbol_shape[i] = std::sin(static_cast<float>(i) * step);
}

void FmRds::AdvanceBitClock(int32_t cycles) {
    // Meant to be called once per completed pilot cycle. The phase is tested by equality, so a
    // call with 0 while it stands at 4, 8 or 12 would take a further bit for that stream. A 19 kHz
    // pilot over 16 cycles gives 1,187.5 bits per second.
    bit_phase += cycles;
    int32_t stream = -1;
    if (bit_phase >= 16) {
        bit_phase = 0;
        stream = 0;
    } else if (bit_phase == 8) {
        stream = 1;
    } else if (bit_phase == 4) {
        stream = 2;
    } else if (bit_phase == 12) {
        stream = 3;
    }
    if (stream < 0 || !encoder) return;
    const int32_t bit = stream == 0 ? encoder->NextGroupBit() : encoder->NextStreamBit(stream);
    // Differential coding: a 1 flips the state and a 0 keeps it. From state 0 the bits 1, 0, 1
    // give the states 1, 1, 0 and the symbols +1, +1, -1. Clearing samples_since_bit starts the
    // sine cycle of the new bit.
    diff_state[stream] = static_cast<uint8_t>(diff_state[stream] ^ (bit & 1));
    samples_since_bit[stream] = 0;
    rds_symbols[stream] = 2.0f * diff_state[stream] - 1.0f;
}

// ---- Parsers -------------------------------------------------------------------------------

int32_t FmRds::ParseAfList(const char* text, int32_t* codes, int32_t capacity) {
    if (!text) return 0;
    int32_t count = 0;
    int32_t whole = 0, decimal = 0;
    bool digits = false, point = false;
    for (int32_t i = 0;; ++i) {
        const char c = text[i];
        const bool end = c == '\0';
        if (c >= '0' && c <= '9') {
            if (point) {
                decimal = decimal * 10 + (c - '0');
                // The cap stops a long run of digits from overflowing, and still lies above the
                // limit of 9 tested at the separator.
                if (decimal > 1000) decimal = 1000;
            } else {
                whole = whole * 10 + (c - '0');
                // Keeps whole * 10 + decimal inside 32 bits. The complement is negative even at
                // position 0, where ~0 is -1, so an error can't be mistaken for a count.
                if (whole > 100000000) return ~i;
            }
            digits = true;
        } else if (end || c == ' ' || c == ',' || c == ':' || c == ';') {
            // A number is stored when its separator or the end of the text arrives: "87.6" becomes
            // 876 and a bare "4" becomes 40. Repeated separators find no digits and add nothing. A
            // faulty decimal is therefore reported at the position after the number.
            if (digits) {
                if (decimal > 9) return ~i;
                if (count >= capacity) return ~i;
                codes[count++] = whole * 10 + decimal;
                whole = decimal = 0;
                digits = point = false;
            }
            if (end) return count;
        } else if (c == '.') {
            if (digits) {
                if (point) return ~i;
                point = true;
            }
        } else {
            return ~i;
        }
    }
}

int32_t FmRds::ParseGroupSequence(const char* text, int32_t* codes, int32_t capacity, bool separators) {
    if (!text) return 0;
    int32_t count = 0;
    int32_t type = 0, version = -1;
    bool digits = false;
    for (int32_t i = 0;; ++i) {
        const char c = text[i];
        const bool end = c == '\0';
        if (c >= '0' && c <= '9') {
            type = type * 10 + (c - '0');
            if (type > 1000) type = 1000;
            digits = true;
        } else if (c == 'A' || c == 'a' || c == 'B' || c == 'b') {
            if (!digits) return ~i;
            // The version stays -1 until a letter is seen, which is how a number without A or B is
            // caught at the next separator.
            version = (c == 'A' || c == 'a') ? 0 : 1;
        } else if (end || c == ' ' || c == ',' || c == ':' || (c == '/' && separators)) {
            if (digits) {
                // "2A" gives 4 and "14B" gives 29; 31, for 15B, is the highest code.
                const int32_t code = type * 2 + version;
                if (version < 0 || code > 31 || count >= capacity) return ~i;
                codes[count++] = code;
                type = 0;
                version = -1;
                digits = false;
            }
            // The slash first closes the code before it and then adds its own entry, so "0A/4A"
            // gives 0, -1, 8.
            if (c == '/') {
                if (count >= capacity) return ~i;
                codes[count++] = -1;
            }
            if (end) return count;
        } else {
            return ~i;
        }
    }
}

namespace {

// Values are MHz x 10, so the upper end is 107.9 MHz.
bool in_band(int32_t value, int32_t low) { return value >= low && value <= 1079; }

}  // namespace

int32_t FmRds::SetAfMethodBList(int32_t list, int32_t part, const char* text) {
    if (part < 0 || part > 2) return 3 * 1024;
    if (list < 0 || list + 1 >= RdsEncoder::kAfLists || !encoder) return 2 * 1024;
    int32_t values[220];
    const int32_t n = ParseAfList(text, values, 220);
    if (part == 0) {
        // The lower end is 87.6 MHz here, not 87.5, so that the code is at least 1: the encoder's
        // list rotation takes a tuning code of 0 or less as an unused list. 87.6 MHz gives 1 and
        // 107.9 MHz gives 204.
        if (n == 1 && in_band(values[0], 876)) {
            encoder->SetAfTuningFrequency(list + 1, values[0] - 875);
            return 1;
        }
        encoder->SetAfTuningFrequency(list + 1, -1);
        return (n > 1 ? 1 : 2) * 1024;
    }
    // The old flags go first, so an empty or unreadable text leaves the list without frequencies.
    encoder->ClearAfMethodBFlags(list + 1, part - 1);
    if (n <= 0) return 0;
    int32_t count = 0;
    bool outside = false;
    for (int32_t i = 0; i < n; ++i) {
        if (!in_band(values[i], 875)) {
            // A frequency outside the band is skipped and reported without dropping the others:
            // "87.6 120.0" sets one flag and returns 1 + 2048 = 2049.
            outside = true;
            continue;
        }
        encoder->SetAfMethodBFlag(list + 1, part - 1, values[i] - 875, true);
        ++count;
    }
    return count + (outside ? 2048 : 0);
}

int32_t FmRds::SetEonAfText(int32_t n, const char* text) {
    if (!encoder) return 0;
    std::vector<int32_t> value_list(1024);
    int32_t* const values = value_list.data();
    auto entry_list = std::make_unique<int32_t[][3]>(RdsEncoder::kEonMapped);
    int32_t (*const entries)[3] = entry_list.get();
    // Sets the entry's count to 0 before parsing, so the error returns below leave it without
    // frequencies.
    encoder->SetEonMappedFrequencies(0, n, entries, 0);
    const int32_t count = ParseAfList(text, values, 1024);
    if (count < 0) return count;
    int32_t slots = 0;
    auto add = [&](int32_t v, int32_t a, int32_t b) {
        // Slots past the table are counted but not written; the count is cut to the table size
        // when it is handed over.
        if (slots < RdsEncoder::kEonMapped) {
            entries[slots][0] = v;
            entries[slots][1] = a;
            entries[slots][2] = b;
        }
        ++slots;
    };
    for (int32_t i = 0; i < count;) {
        const int32_t marker = values[i++];
        // Markers went through the same parser as the frequencies, so "4" arrives as 40 and "5" to
        // "9" as 50 to 90. They lie far below 875, which is what ends a run of frequencies.
        if (marker == 40) {
            int32_t codes[25];
            int32_t k = 0;
            while (i < count && in_band(values[i], 875)) {
                if (k == 25) return -3074;
                codes[k++] = values[i++] - 875;
            }
            // The first pair holds 224 plus the number of codes, then the first code; the rest
            // follow in pairs, with 205 filling an odd place. "4 87.6 90.1" gives codes 1 and 26,
            // stored as (4, 226, 1) and (4, 26, 205).
            add(4, k == 0 ? 224 : 224 + k, k == 0 ? 205 : codes[0]);
            for (int32_t j = 1; j < k; j += 2) add(4, codes[j], j + 1 < k ? codes[j + 1] : 205);
        } else if (marker >= 50 && marker <= 90 && marker % 10 == 0) {
            if (i + 1 >= count) return -3073;
            if (!in_band(values[i], 875) || !in_band(values[i + 1], 875)) return -3075;
            add(marker / 10, values[i] - 875, values[i + 1] - 875);
            i += 2;
        } else {
            return -3074;
        }
    }
    encoder->SetEonMappedFrequencies(0, n, entries, std::min(slots, RdsEncoder::kEonMapped));
    return count;
}

int32_t FmRds::SetLogoFile(int32_t number, const char* path) {
    if (!encoder) return -1;
    if (number == 255 || number == 254 || !path || !path[0]) {
        // Null bytes with size 0 clear the stored logo while the number is still passed on; for
        // 254 and 255 the path is not opened.
        encoder->SetLogo(number, nullptr, 0);
        return 0;
    }
    std::FILE* f = rds_open_regular_file(path);
    if (!f) {
        std::fprintf(stderr, "RDS logo: \"%s\" is not a readable file\n", path);
        encoder->SetLogo(number, nullptr, 0);
        return -1;
    }
    struct stat st{};
    if (fstat(fileno(f), &st) == 0 && st.st_size >= RdsEncoder::kLogoBytes) {
        std::fprintf(stderr, "RDS logo: \"%s\" is too large (%lld bytes; at most %d)\n", path,
                     static_cast<long long>(st.st_size), RdsEncoder::kLogoBytes - 1);
        std::fclose(f);
        // A size above kLogoBytes tells SetLogo that the file was too large, and no bytes are read
        // in that case.
        encoder->SetLogo(number, nullptr, RdsEncoder::kLogoBytes + 1);
        return -2;
    }
    std::vector<uint8_t> bytes(RdsEncoder::kLogoBytes);
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // The file may have grown since fstat, or fstat may have failed. A full buffer means at least
    // kLogoBytes bytes, one more than is accepted.
    if (got >= static_cast<size_t>(RdsEncoder::kLogoBytes)) {
        encoder->SetLogo(number, nullptr, RdsEncoder::kLogoBytes + 1);
        return -2;
    }
    encoder->SetLogo(number, bytes.data(), static_cast<int32_t>(got));
    return 0;
}
