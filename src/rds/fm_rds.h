// The FM pilot and RDS object of a parameter set: the RDS encoder, the carrier
// tables of the composite (pilot, 38 kHz sine and cosine, 57 kHz and the three
// RDS2 carriers at 66.5, 71.25 and 76 kHz, one period at the composite rate),
// the RDS bit clock (16 pilot cycles per bit) with its differential coding, the
// parsers of the RDS list settings and the reader of the logo file.
//
// The parameter set owns the FmRds; the instance build makes it and calls
// SetDefaults. The settings side calls the setters and parsers; the block
// driver calls UpdateCarrierTables (when its rate changes) and AdvanceBitClock
// (once per completed pilot cycle) on the processing thread that builds the
// composite, and reads the tables and the symbols.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rds/rds_encoder.h"

constexpr int32_t kRdsTextSize = 8193;  // 8,192 characters and a terminator

class FmRds {
public:
    static constexpr int32_t kMaxTable = 192000;
    static constexpr int32_t kShapeEntries = 512;
    static constexpr int32_t kStreams = 4;

    FmRds();
    ~FmRds();
    FmRds(const FmRds&) = delete;
    FmRds& operator=(const FmRds&) = delete;

    // PI 0xFFFF, stereo and music on, RadioText and clock time on, no AF, the
    // TA time-out of 120 s switched off; tables for 192 kHz and a 19 kHz pilot.
    void SetDefaults();

    // A text template (0 PS, 1 RadioText, 3 PTYN): kept in the mirror for 0
    // and 1 and handed to the encoder.
    void SetTextTemplate(int32_t generator, const char* text);
    // The folder of the files that templates insert.
    void SetTextFolder(const char* folder) {
        if (encoder) encoder->SetTextFolder(folder);
    }

    // ---- Modulator side
    // 0 normal (19 kHz pilot), 1 polar stereo (31.25 kHz).
    void SetPilotMode(int32_t mode);
    // The codec's carrier phase: RDS carriers at pi/2 when set.
    void SetCarrierPhase(bool quarter);
    // Rebuilds the tables for composite rate fs when the rate, the pilot or the
    // carrier phase changed. Rates with no period of at most 192,000 samples
    // (fractional ones, for instance) leave table_period 0: the caller then
    // computes the carriers itself.
    void UpdateCarrierTables(float fs);
    // Advances the bit clock by `cycles` completed pilot cycles: each stream
    // takes its bit at its quarter of the 16 cycles (main stream at 0).
    void AdvanceBitClock(int32_t cycles);
    // The RDS value of stream k at the current sample (one sine cycle per bit
    // times the stream's symbol).
    float SymbolValue(int32_t k) const { return symbol_shape[samples_since_bit[k]] * rds_symbols[k]; }
    // One sample on for every stream's symbol.
    void AdvanceSymbols() {
        for (int32_t k = 0; k < kStreams; ++k) samples_since_bit[k] = (samples_since_bit[k] + 1) & (kShapeEntries - 1);
    }

    // ---- Parsers. Both return the number of entries, or on an error the
    // complement of the offending character's position (negative).
    // Frequencies in MHz ("87.6, 90.1") to values MHz x 10; at most
    // `capacity` codes.
    static int32_t ParseAfList(const char* text, int32_t* codes, int32_t capacity);
    // Group codes ("0A 2A 14B") to type x 2 + version; with `separators`, '/'
    // adds a -1 entry.
    static int32_t ParseGroupSequence(const char* text, int32_t* codes, int32_t capacity, bool separators);

    // Method-B list `list` (0 to 19; slot list + 1), part 0 the tuning
    // frequency, 1 same-programme and 2 regional frequencies. Returns count +
    // 1024 x error (1 more than one tuning frequency, 2 a frequency outside
    // the band or none, 3 a part above 2).
    int32_t SetAfMethodBList(int32_t list, int32_t part, const char* text);
    // EON entry n's frequency text: items "4 f1 f2 ..." (a method-A list) and
    // "5".."9" followed by a tuning and a mapped frequency. Returns the number
    // of values or -3,073 (second frequency missing), -3,074 (bad marker or more
    // than 25 frequencies), -3,075 (frequency outside 87.5 to 107.9 MHz), or the
    // parser's negative result; on an error the entry sends no frequencies.
    int32_t SetEonAfText(int32_t n, const char* text);
    // The logo file of the RDS2 streams, read here (settings side) from a
    // regular file of less than 65,535 bytes. Number 255 sends random data.
    // Returns 0, or -1 when the file cannot be read, -2 when it is too large
    // (the logo then sends empty groups).
    int32_t SetLogoFile(int32_t number, const char* path);

    RdsEncoder* encoder = nullptr;  // owned
    int32_t pi = 0xFFFF;
    bool stereo = true;
    char dynamic_text[2][kRdsTextSize] = {};  // PS and RadioText templates as last set

    // Modulator state (processing thread).
    int32_t pilot_mode = 0;
    float pilot_frequency = 19000.0f;
    bool carrier_phase_quarter = false;
    float carrier_phase_offset = 0.0f;
    float table_fs = -1.0f;
    float table_pilot = -1.0f;
    float table_phase = -1.0f;
    float phase_increment = 0.0f;
    int32_t table_period = 0;
    int32_t bit_phase = 15;
    uint8_t diff_state[kStreams] = {};
    int32_t samples_since_bit[kStreams] = {};
    float rds_symbols[kStreams] = {};
    int32_t* cycle_ticks = nullptr;      // kMaxTable entries each
    float* pilot_table = nullptr;
    float* stereo_sin_table = nullptr;
    float* stereo_cos_table = nullptr;
    float* rds_carrier_table = nullptr;
    float* rds2_carrier_tables[3] = {};
    float symbol_shape[kShapeEntries] = {};

private:
    void* table_memory_ = nullptr;
};
