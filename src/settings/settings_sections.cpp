// The section records of the settings files (see settings_sections.h).
#include "settings/settings_sections.h"

#include <cstring>

namespace {

// One row of the section table. Where file_name is null, changing the display text also changes
// the section's name in files, and settings saved under the old name would no longer be found
// there. To change only the display, give the row its old name as file_name, as the "AGC" row does
// with "Pre Compressor".
struct SectionText {
    const char* text;
    const char* file_name;  // null: the display text names the section
};

// Display texts in their fixed order, with the names that differ in files.
constexpr SectionText kSections[kSectionRecordCount] = {
    {"User rights", nullptr},
    {"Quick adjust", nullptr},
    {"Presets", nullptr},
    {"Multiple instances", nullptr},
    {"Web interface", nullptr},
    {"Soundcard - Input", nullptr},
    {"Soundcard - Input 2", nullptr},
    {"Soundcard - Normal output", nullptr},
    {"Low latency output", nullptr},
    {"Input sound card", nullptr},
    {"Demodulated output sound card", nullptr},
    {"FM output sound card", nullptr},
    {"ASIO", nullptr},
    {"Zorvik Nimbrel", nullptr},
    {"Zorvik Nimbrel Decoder", nullptr},
    {"AM Reprocessor", nullptr},
    {"Nimbrel RDS override", nullptr},
    {"I/O self test", nullptr},
    {"Output stream", nullptr},
    {"Streaming/DAB/HD", "Lossy compression output optimization"},
    {"BrevanKVZ Configuration", "Kelvora Configuration"},
    {"Skin and sizes", nullptr},
    {"Global processing settings", "Common"},
    {"Watermarking", nullptr},
    {"Polling", "Kelvora Dynamic Settings"},
    {"Direct soundcard access", "FM Transmitter"},
    {"Direct soundcard access", nullptr},
    {"FM SCA", "Side Channels"},
    {"FM Transmitter", nullptr},
    {"FM Transmitter", "Common"},
    {"FM Transmitter", "BS412"},
    {"AM Transmitter", nullptr},
    {"HD", nullptr},
    {"BS412", nullptr},
    {"BS412", "Singleband Compressor"},
    {"Composite Clipper", "BS412"},
    {"FM Analyzer", nullptr},
    {"Speech Detection", nullptr},
    {"Natural Dynamics 2", nullptr},
    {"AGC", "Pre Compressor"},
    {"AGC Bass (DEPRECATED)", "Pre Compressor Bass"},
    {"Post Agc Compressor", nullptr},
    {"Phase Rotator", nullptr},
    {"Phase Equalizer", nullptr},
    {"Spectrum Correction", nullptr},
    {"Spectrum Bass Correction", nullptr},
    {"Low Level Boost", nullptr},
    {"Stereo", nullptr},
    {"Stereo Delay", nullptr},
    {"Stereo L-R Reverb", nullptr},
    {"Channel Delay", nullptr},
    {"Equalizer", nullptr},
    {"Multiband Compressor", nullptr},
    {"Multiband Compressor 1", "Multiband Compressor 3"},
    {"Multiband Compressor 2", "Multiband Compressor 5"},
    {"Absolute Highs", nullptr},
    {"Highs Exciter", nullptr},
    {"Brightness", nullptr},
    {"Singleband Compressor 2", nullptr},
    {"Singleband Compressor", nullptr},
    {"True Bass", nullptr},
    {"Bass Boost", nullptr},
    {"Bass Clipper", nullptr},
    {"Bass Exciter", nullptr},
    {"Basstardizer", nullptr},
    {"Bassbraskizer", nullptr},
    {"Bandpass Filter", "Output Filter"},
    {"Final Limiter", nullptr},
    {"Clipper", "Common"},
    {"Clipper", "Lossy compression output optimization"},
    {"Delossifier", nullptr},
    {"PhoneBooster", nullptr},
    {"DeReverb", nullptr},
    {"Noise Gate", nullptr},
    {"FM Hiss", nullptr},
    {"PNR", nullptr},
    {"Declipper", nullptr},
    {"Dequantizer", nullptr},
    {"Microphone", nullptr},
    {"Microphone - Dehummer", nullptr},
    {"Microphone - DeReverb", nullptr},
    {"Microphone - Noise gate", nullptr},
    {"Microphone - AGC", nullptr},
    {"Microphone - Multiband compressor", nullptr},
    {"Microphone - Singleband Compressor", nullptr},
    {"Relay", nullptr},
    {"Preset info", nullptr},
    {"Recent presets", nullptr},
};

// Filling the array in the constructor lets section_records() build the whole table in a single
// static initialisation.
struct Records {
    TextRecord records[kSectionRecordCount];
    Records() { init_section_records(records); }
};

}  // namespace

void init_section_records(TextRecord* records) {
    // Row and record share their index, so the order of kSections is the order callers see. A
    // table with more rows than kSectionRecordCount does not compile, but one with fewer does: its
    // last rows are null and Init would get a null text. Change the count together with the table.
    for (int32_t i = 0; i < kSectionRecordCount; ++i) records[i].Init(kSections[i].text, kSections[i].file_name);
}

const TextRecord* section_records() {
    // The language runs this initialisation once, and other threads arriving meanwhile wait for
    // it. The array is not moved afterwards, so returned pointers hold until the program's static
    // objects are destroyed.
    static const Records records;
    return records.records;
}

const TextRecord* find_section_record(const char* text, int32_t nth) {
    if (!text) return nullptr;
    const TextRecord* records = section_records();
    for (int32_t i = 0; i < kSectionRecordCount; ++i) {
        // nth is counted down only on a matching text, because && stops at a mismatch. For "FM
        // Transmitter" with nth 2, the first two matches take it to 0 and the third is returned,
        // the one named "BS412" in files; nth 3 gives null. The match is exact and on display
        // texts only, so "Common", which is just a file name, finds nothing.
        if (std::strcmp(records[i].text, text) == 0 && nth-- == 0) return &records[i];
    }
    return nullptr;
}
