// Compressor values from a settings file reach the records the processing
// reads, and the audio. The matrix (mid/side) values: a far value lands in the
// bound field of the running band-gain record, and the programme that comes
// out differs from the one without it by more than -80 dBFS RMS (a loud centre
// with an uncorrelated side, peaking below -1 dBFS, so that the mid and the
// side ride apart). The AGC 2 band times: on a 20 dB step the gain follows
// the attack and release the page labels give, and a band's relative
// threshold moves its ceiling. The band times that need a band driven into its
// working range act on ordinary programme there, or say at the knob what they
// need.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chain/chain_context.h"
#include "chain/record_parts.h"
#include "engine/parset.h"
#include "instance/instance_settings.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/multiband_band_record.h"
#include "modules/dynamics/multiband_compressor.h"
#include "modules/dynamics/multiband_settings.h"
#include "settings/effect_notes.h"
#include "instance_rig.h"

namespace instance_bindings_test {

namespace {

constexpr int32_t kRate = 48000;
constexpr double kFullScale = 32768.0;

struct Outcome {
    bool built = false;
    std::vector<float> in, out;  // left then right, interleaved
    float field = 0.0f;
};

// One stereo frame of a programme, in the processing's scale (full scale
// 32,768), for frame k.
using Programme = std::function<void(int64_t k, float& l, float& r)>;

// A loud centre with an uncorrelated side, clipped to stay at or below -1 dBFS.
Programme centre_and_side() {
    auto rng = std::make_shared<std::mt19937>(7);
    return [rng](int64_t, float& l, float& r) {
        std::normal_distribution<float> mid(0.0f, 5000.0f), side(0.0f, 800.0f);
        const float m = std::clamp(mid(*rng), -25000.0f, 25000.0f);
        const float s = std::clamp(side(*rng), -4000.0f, 4000.0f);
        l = m + s;
        r = m - s;
    };
}

// Builds an instance, loads `file`, runs `seconds` of the programme, reads
// the field through `field` and lets `inspect` look at the running objects.
Outcome run(const std::string& file, const std::function<float(DspSettings&)>& field,
            const Programme& programme = centre_and_side(), int64_t seconds = 3,
            const std::function<void(DspSettings&, const ParSet&)>& inspect = {},
            const std::function<void(Instance&)>& with_instance = {}) {
    Outcome o;
    engine_globals_acquire();
    const ParSetUpdatePasses saved = kvtest::install_instance_page_passes();
    {
        kvtest::ScopedWorkDir work;
        kvtest::TempDir home;
        Instance instance;
        InstanceBuildOptions options;
        options.home_override = home.path().c_str();
        options.with_codec = false;
        o.built = instance.Build(options);
        if (o.built) {
            if (FILE* f = std::fopen("case.kvs", "w")) {
                std::fputs(file.c_str(), f);
                std::fclose(f);
            }
            o.built = instance.ReadGuiOverride("case.kvs", false, true) == 1;
        }
        if (o.built) {
            ParSet* ps = instance.par_set;
            const int64_t frames = seconds * kRate;
            o.out.reserve(size_t(2 * frames));
            o.in.reserve(size_t(2 * frames));
            for (int64_t k = 0; k < frames; ++k) {
                float l = 0.0f, r = 0.0f;
                programme(k, l, r);
                o.in.push_back(l);
                o.in.push_back(r);
                ps->ProcessFrameEx(l, k == 0, 0, float(kRate));
                ps->ProcessFrameEx(r, false, 1, float(kRate));
                o.out.push_back(l);
                o.out.push_back(r);
            }
            o.field = field(*ps->settings);
            if (inspect) inspect(*ps->settings, *ps);
            if (with_instance) with_instance(instance);
        }
    }
    set_parset_update_passes(saved);
    engine_globals_release();
    return o;
}

double difference_dbfs(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0.0;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) sum += double(a[i] - b[i]) * (a[i] - b[i]);
    const double rms = std::sqrt(sum / double(std::max<size_t>(n, 1)));
    return rms > 0.0 ? 20.0 * std::log10(rms / kFullScale) : -999.0;
}

struct Case {
    const char* name;
    const char* base;     // the settings that let the stage work
    const char* setting;  // the far value, in its section
    float value;
    std::function<float(DspSettings&)> field;
};

const char* const kPreAgc =
    "[Pre Compressor]\nEnabled=1\nAGC Type=AGC 2\nPre-AGC Enabled=1\nPre-AGC Attack speedup=40\n"
    "Pre-AGC Release speedup=20\nMatrix mode 2=1\n";
const char* const kMb3 = "[Multiband Compressor 3]\nEnabled=1\nCompressor Type=Dynamic\nDrive=16\nMatrix mode band 1=1\n";
const char* const kMb5 = "[Multiband Compressor 5]\nEnabled=1\nCompressor Type=Dynamic\nDrive=16\nMatrix mode band 1=1\n";

}  // namespace

TEST(MatrixBindings, FarValueReachesTheRecordAndTheAudio) {
    const std::vector<Case> cases = {
        {"pre-AGC side boost", kPreAgc, "Matrix mode 2 boost L-R=4", 4.0f,
         [](DspSettings& s) { return record_parts::pre_agc(s).gain[0]->side_scale_in; }},
        {"pre-AGC side threshold", kPreAgc, "Matrix mode 2 L-R threshold=0.125", 0.125f,
         [](DspSettings& s) { return record_parts::pre_agc(s).gain[0]->side_scale_out_a; }},
        {"pre-AGC main band relative threshold", kPreAgc, "Main band matrix L-R relative threshold=2", 2.0f,
         [](DspSettings& s) { return record_parts::pre_agc(s).gain[1]->side_scale_out_b; }},
        {"multiband 3 side boost", kMb3, "Matrix mode boost L-R band 1=4", 4.0f,
         [](DspSettings& s) { return record_parts::multiband_3(s).gain[0]->side_scale_in; }},
        {"multiband 3 side threshold", kMb3, "Matrix mode L-R threshold band 1=0.125", 0.125f,
         [](DspSettings& s) { return record_parts::multiband_3(s).gain[0]->side_scale_out_a; }},
        {"multiband 5 side boost", kMb5, "Matrix mode boost L-R band 1=4", 4.0f,
         [](DspSettings& s) { return record_parts::multiband_5(s).gain[0]->side_scale_in; }},
        {"multiband 5 side threshold", kMb5, "Matrix mode L-R threshold band 1=0.125", 0.125f,
         [](DspSettings& s) { return record_parts::multiband_5(s).gain[0]->side_scale_out_a; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome base = run(c.base, c.field);
        const Outcome far = run(std::string(c.base) + c.setting + "\n", c.field);
        ASSERT_TRUE(base.built && far.built);
        EXPECT_FLOAT_EQ(far.field, c.value);
        EXPECT_NE(base.field, c.value);
        EXPECT_GE(difference_dbfs(base.out, far.out), -80.0);
    }
}

}  // namespace instance_bindings_test

namespace instance_bindings_test {

namespace {

// A 2 kHz tone in the AGC 2 main band: 3 s at -1 dBFS peak, 9 dB over the
// band's ceiling, then 4 s 20 dB lower, under it.
constexpr int64_t kDropFrame = 3 * kRate;
void tone_step(int64_t k, float& l, float& r) {
    const double peak = 0.8912509 * kFullScale * (k < kDropFrame ? 1.0 : 0.1);
    l = r = float(peak * std::sin(2.0 * M_PI * 2000.0 * double(k) / kRate));
}

// The gain of the left channel in dB over 100 ms from `at` seconds: output
// level minus input level.
double gain_db(const Outcome& o, double at) {
    const size_t first = size_t(at * kRate), last = first + kRate / 10;
    double in = 0.0, out = 0.0;
    for (size_t i = first; i < last; i++) {
        in += double(o.in[2 * i]) * o.in[2 * i];
        out += double(o.out[2 * i]) * o.out[2 * i];
    }
    return 10.0 * std::log10(std::max(out, 1e-30) / std::max(in, 1e-30));
}

// The pre-AGC switch runs the AGC 2 compressor whatever "AGC Type" says (the
// type only shows its pages; "Adaptive" puts its bands on the adaptive
// kernels).
std::string agc2_file(const char* type) {
    return std::string("[Pre Compressor]\nPre-AGC Enabled=1\nAGC Type=") + type + "\n";
}

float agc2_attack(DspSettings& s) { return record_parts::pre_agc(s).band[1]->level.downspeed; }
float agc2_release(DspSettings& s) { return record_parts::pre_agc(s).band[1]->level.upspeed; }

}  // namespace

// The AGC 2 compressor (the pre-AGC) on a 20 dB step: a shorter attack takes
// more off 1 s into the loud tone, a shorter release has given more back
// 1 s after the drop. Each time lands in the main band's level record. So
// with the AGC 2 bands on their own kernels and on the adaptive ones.
TEST(Agc2Times, TheGainOnAStepOrdersWithTheAttackAndTheRelease) {
    struct Row {
        const char* line;
        float value;
    };
    const Row attacks[] = {{"Attack (time to drop 86% in ms)=2", 2.0f},
                           {"Attack (time to drop 86% in ms)=30", 30.0f},
                           {"Attack (time to drop 86% in ms)=300", 300.0f},
                           {"Attack (time to drop 86% in ms)=3000", 3000.0f}};
    const Row releases[] = {{"Release (time to rise 10 dB in ms)=20000", 20000.0f},
                            {"Release (time to rise 10 dB in ms)=5000", 5000.0f},
                            {"Release (time to rise 10 dB in ms)=75", 75.0f}};
    for (const char* type : {"AGC 2", "Adaptive"}) {
        SCOPED_TRACE(type);
        const std::string base = agc2_file(type);
        double previous = -1e9;
        for (const Row& a : attacks) {
            SCOPED_TRACE(a.line);
            const Outcome o = run(base + a.line + "\n", agc2_attack, tone_step, 7);
            ASSERT_TRUE(o.built);
            EXPECT_FLOAT_EQ(o.field, a.value);
            const double g = gain_db(o, 1.0);
            EXPECT_GT(g, previous + 0.5) << "1 s into the loud tone";
            previous = g;
        }
        EXPECT_LT(previous, -0.05) << "even the slowest attack has begun to take gain off";
        previous = -1e9;
        for (const Row& r : releases) {
            SCOPED_TRACE(r.line);
            const Outcome o = run(base + r.line + "\n", agc2_release, tone_step, 7);
            ASSERT_TRUE(o.built);
            EXPECT_FLOAT_EQ(o.field, r.value);
            EXPECT_LT(gain_db(o, 2.5), -3.0) << "the loud tone is held down";
            const double g = gain_db(o, 4.0);
            EXPECT_GT(g, previous + 0.5) << "1 s after the drop";
            previous = g;
        }
        EXPECT_GT(previous, -0.5) << "the default release has given the gain back within a second";
    }
}

}  // namespace instance_bindings_test

namespace instance_bindings_test {

namespace {

// Bands that gate at different times: a 100 Hz tone that falls 40 dB after
// 1.5 s, under a 6 kHz tone that stays (or, with `treble_falls`, falls with
// it), both well within full scale.
Programme bass_drop(bool treble_falls) {
    return [treble_falls](int64_t k, float& l, float& r) {
        const double t = double(k) / kRate;
        const double bass = (t < 1.5 ? 0.5 : 0.005) * std::sin(2.0 * M_PI * 100.0 * t);
        const double treble = (t < 1.5 || !treble_falls ? 0.3 : 0.003) * std::sin(2.0 * M_PI * 6000.0 * t);
        l = r = float((bass + treble) * kFullScale);
    };
}

const char* const kMb3Adaptive =
    "[Multiband Compressor 3]\nEnabled=1\nCompressor Type=Dynamic\nDrive=16\n"
    "Sudden Drop Protection - band 1=1\nSudden Drop Protection - band 2=1\nSudden Drop Protection - band 3=1\n"
    "Sudden Drop Protection - band 4=1\nSudden Drop Protection - band 5=1\nSudden Drop Protection - band 6=1\n"
    "Sudden Drop Protection - band 7=1\nSudden Drop Protection - band 8=1\nSudden Drop Protection - band 9=1\n"
    "Adaptive - Sudden drop speedup band 1=8\n";

// The band engines' sudden-drop couplings of channel 0 after the run, as the
// compressor last wrote them.
struct Couplings {
    float lowest = 1e9f, highest = -1e9f;
};
Couplings couplings_of(DspSettings&, const ParSet& ps) {
    Couplings c;
    const MultibandCompressor* m = ps.chain_context ? ps.chain_context->multiband3 : nullptr;
    for (int32_t b = 0; m && b < m->ActiveBands(); b++) {
        if (!m->GainEngine(b)) continue;
        const float v = m->GainEngine(b)->AdaptiveState().sudden_drop_coupling[0];
        c.lowest = std::min(c.lowest, v);
        c.highest = std::max(c.highest, v);
    }
    return c;
}

}  // namespace

// "Sudden drop protection independence" is the offset of the coupling the
// compressor writes into every band engine before its band work: at 0 the
// bass band may speed its release after its sudden drop only as far as the
// treble band's gate is closed (not at all while the treble goes on), at 1
// its own gate decides.
TEST(SuddenDropCoupling, TheIndependenceOffsetReachesEveryBandEngineAndTheAudio) {
    const auto field = [](DspSettings& s) {
        return record_parts::multiband_3(s).compressor.ADAPTIVE_allow_bands_to_move_independently;
    };
    const std::string coupled_file = std::string(kMb3Adaptive) + "Sudden drop protection independence=0\n";
    Couplings own, coupled, all_fell;
    const Outcome base = run(kMb3Adaptive, field, bass_drop(false), 3,
                             [&](DspSettings& s, const ParSet& ps) { own = couplings_of(s, ps); });
    const Outcome far = run(coupled_file, field, bass_drop(false), 3,
                            [&](DspSettings& s, const ParSet& ps) { coupled = couplings_of(s, ps); });
    const Outcome together = run(coupled_file, field, bass_drop(true), 3,
                                 [&](DspSettings& s, const ParSet& ps) { all_fell = couplings_of(s, ps); });
    ASSERT_TRUE(base.built && far.built && together.built);
    EXPECT_FLOAT_EQ(base.field, 1.0f);
    EXPECT_FLOAT_EQ(far.field, 0.0f);
    // One value for every band of a channel: the lowest closedness (0 .. 1)
    // plus the offset.
    EXPECT_FLOAT_EQ(own.lowest, own.highest);
    EXPECT_GE(own.lowest, 1.0f);
    EXPECT_FLOAT_EQ(coupled.lowest, coupled.highest);
    EXPECT_GE(coupled.lowest, 0.0f);
    EXPECT_LT(coupled.lowest, 0.1f) << "the treble band's gate stays open";
    // Every band fell 1.5 s ago: every gate is partly closed (the gates open
    // again as the detectors settle on the quiet programme, so the value read
    // at the end, a block or two behind the input, lies between about 0.35
    // and 0.65).
    EXPECT_GT(all_fell.lowest, 0.2f) << "every band has fallen";
    EXPECT_GE(difference_dbfs(base.out, far.out), -80.0);
}

}  // namespace instance_bindings_test

namespace instance_bindings_test {

namespace {

// Ordinary programme: pink noise, the right channel 0.2 ms behind the left,
// 2 s, then 1.5 s 20 dB lower and 1.5 s back up, at `rms_dbfs` RMS, peaks
// held under -1 dBFS.
Programme pink_step(double rms_dbfs) {
    constexpr int64_t kFrames = 5 * kRate, kLate = kRate / 5000;
    auto samples = std::make_shared<std::vector<float>>(size_t(kFrames + kLate));
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> white(-1.0, 1.0);
    double b[3] = {};
    double sum = 0.0;
    for (size_t k = 0; k < samples->size(); ++k) {
        // Pink by three first-order sections (about -3 dB an octave).
        const double w = white(rng);
        b[0] = 0.99765 * b[0] + w * 0.0990460;
        b[1] = 0.96300 * b[1] + w * 0.2965164;
        b[2] = 0.57000 * b[2] + w * 1.0526913;
        const double x = b[0] + b[1] + b[2] + w * 0.1848;
        (*samples)[k] = float(x);
        if (k < size_t(2 * kRate)) sum += x * x;
    }
    const double scale = kFullScale * std::pow(10.0, rms_dbfs / 20.0) / std::sqrt(sum / double(2 * kRate));
    const float limit = float(0.8912509 * kFullScale);
    for (size_t k = 0; k < samples->size(); ++k) {
        const int64_t frame = int64_t(k) - kLate;  // the step falls on the left channel's frames
        const double step = frame >= 2 * kRate && frame < int64_t(3.5 * kRate) ? 0.1 : 1.0;
        (*samples)[k] = std::clamp(float((*samples)[k] * scale * step), -limit, limit);
    }
    return [samples](int64_t k, float& l, float& r) {
        const int64_t at = k % kFrames;
        l = (*samples)[size_t(at + kLate)];
        r = (*samples)[size_t(at)];
    };
}

// What counts as acting: a difference of at least -80 dBFS RMS over the
// programme, or of at least -60 dBFS over its loudest 10 ms.
struct Change {
    double rms_dbfs = -999.0, loudest_dbfs = -999.0;
    bool Acts() const { return rms_dbfs >= -80.0 || loudest_dbfs >= -60.0; }
};
Change change_of(const std::vector<float>& a, const std::vector<float>& b) {
    Change c;
    c.rms_dbfs = difference_dbfs(a, b);
    const size_t n = std::min(a.size(), b.size()), window = size_t(2 * kRate / 100);
    double in_window = 0.0, loudest = 0.0;
    for (size_t i = 0; i < n; i++) {
        const double e = double(a[i]) - double(b[i]);
        in_window += e * e;
        if (i >= window) in_window -= (double(a[i - window]) - b[i - window]) * (double(a[i - window]) - b[i - window]);
        loudest = std::max(loudest, in_window);
    }
    const double rms = std::sqrt(loudest / double(std::min(window, std::max<size_t>(n, 1))));
    if (rms > 0.0) c.loudest_dbfs = 20.0 * std::log10(rms / kFullScale);
    return c;
}


// The defaults as the program exports them, with the values of `partial`
// ("[section]" and "key=value" lines) written over them: a whole settings
// file, as the program saves one (a partial file takes the repairs of older
// documents for what it leaves out).
std::string over_defaults(const std::string& partial) {
    static const std::string defaults = [] {
        std::string text;
        engine_globals_acquire();
        const ParSetUpdatePasses saved = kvtest::install_instance_page_passes();
        {
            kvtest::ScopedWorkDir work;
            kvtest::TempDir home;
            Instance instance;
            InstanceBuildOptions options;
            options.home_override = home.path().c_str();
            options.with_codec = false;
            std::string reason;
            if (instance.Build(options) && parset_save_settings(instance, "defaults.kvs", false, &reason)) {
                std::ifstream in("defaults.kvs");
                std::ostringstream all;
                all << in.rdbuf();
                text = all.str();
            }
        }
        set_parset_update_passes(saved);
        engine_globals_release();
        return text;
    }();
    std::vector<std::string> lines;
    std::map<std::string, size_t> at;  // section + '\n' + key -> line
    std::istringstream in(defaults);
    std::string line, section;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') section = line.substr(1, line.find(']') - 1);
        else if (const size_t eq = line.find('='); eq != std::string::npos) at[section + '\n' + line.substr(0, eq)] = lines.size();
        lines.push_back(line);
    }
    std::istringstream over(partial);
    while (std::getline(over, line)) {
        if (!line.empty() && line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
        } else if (const size_t eq = line.find('='); eq != std::string::npos) {
            const auto it = at.find(section + '\n' + line.substr(0, eq));
            if (it == at.end()) ADD_FAILURE() << "[" << section << "] " << line << " is not a setting of the defaults";
            else lines[it->second] = line;
        }
    }
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return text;
}

float no_field(DspSettings&) { return 0.0f; }

const char* const kPreAgcOn = "[Pre Compressor]\nEnabled=1\nAGC Type=AGC 2\nPre-AGC Enabled=1\n";

}  // namespace

// A band's relative threshold moves its ceiling: the level record's threshold
// is -12 dBFS (8,192) times it, for each of the four AGC 2 bands (the page's
// "Band 3" and "Band 4" are bands 2 and 3 of the set).
TEST(Agc2Ceiling, ARelativeThresholdMovesItsBandsCeiling) {
    struct Row {
        const char* line;
        int band;
        float threshold;
    } rows[] = {
        {"Relative threshold - Band 0=0.5", 0, 4096.0f},
        {"Relative threshold - Band 1=0.25", 1, 2048.0f},
        {"Relative threshold - Band 3=2", 2, 16384.0f},
        {"Relative threshold - Band 4=0.75", 3, 6144.0f},
    };
    const std::string base = std::string(kPreAgcOn) + "Number of AGC2 bands=4\n";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.line);
        const int band = r.band;
        const auto threshold = [band](DspSettings& s) { return record_parts::pre_agc(s).band[band]->level.threshold; };
        const Outcome plain = run(base, threshold, pink_step(-16.0), 1);
        const Outcome moved = run(base + r.line + "\n", threshold, pink_step(-16.0), 1);
        ASSERT_TRUE(plain.built && moved.built);
        EXPECT_FLOAT_EQ(plain.field, 8192.0f);
        EXPECT_FLOAT_EQ(moved.field, r.threshold);
    }
}

// The band settings that only act once their band works: each one changes
// ordinary programme (pink noise at -16 dBFS RMS with a 20 dB step) or, where
// its band does not reach its working range on that programme, its knob says
// what it needs, and with the values its note names it acts on that
// programme. The AGC 2 main band's times act once the band's ceiling lies in
// the programme (its relative threshold down 12 dB); under the ceiling the
// band rides nothing, so neither time can change anything there. The band
// compressors' sudden-drop speedup and green-line hold start from the
// switches their rows need.
TEST(BandTimesOnOrdinaryProgramme, EachActsOrSaysWhatItNeeds) {
    const std::string mb3 = "[Multiband Compressor 3]\nEnabled=1\nCompressor Type=Dynamic\nNumber of bands=9\n";
    const std::string mb5 = "[Multiband Compressor 5]\nEnabled=1\nCompressor Type=Dynamic (Full)\nNumber of bands=9\n";
    const std::string agc2_low = std::string(kPreAgcOn) + "Relative threshold - Band 1=0.25\n";
    struct Row {
        const char* name;
        std::string base;
        const char* section;
        const char* setting;
        const char* value;
        enum { Acts, Below, ActsOrNote } expect;
    };
    const Row rows[] = {
        {"AGC 2 attack, ceiling in the programme", agc2_low, "Pre Compressor", "Attack (time to drop 86% in ms)", "3375",
         Row::Acts},
        {"AGC 2 release, ceiling in the programme", agc2_low, "Pre Compressor", "Release (time to rise 10 dB in ms)",
         "10011", Row::Acts},
        {"AGC 2 attack, ceiling above the programme", kPreAgcOn, "Pre Compressor", "Attack (time to drop 86% in ms)",
         "3375", Row::Below},
        {"MB3 sudden drop speedup band 7", mb3 + "Sudden Drop Protection - band 7=1\n", "Multiband Compressor 3",
         "Adaptive - Sudden drop speedup band 7", "6.25", Row::ActsOrNote},
        {"MB5 sudden drop speedup band 6", mb5 + "Sudden Drop Protection - band 6=1\n", "Multiband Compressor 5",
         "Adaptive - Sudden drop speedup band 6", "6.25", Row::ActsOrNote},
        {"MB3 green line hold band 1", mb3 + "Adaptive - Green line soft gate band 1=0.056234118\n",
         "Multiband Compressor 3", "Adaptive - Green line hold time band 1", "2.5", Row::ActsOrNote},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string note, needs;  // the note, and its conditions as settings file lines
        const auto read_note = [&](Instance& instance) {
            effect_notes::Notes notes;
            notes.Build(*instance.model);
            for (Widget* w : instance.model->widgets) {
                if (!w || !w->IsSaved() || w->GetEntryCount() < 1 || std::string(r.section) != w->GetSectionName(0) ||
                    std::string(r.setting) != w->GetSettingName(0))
                    continue;
                note = notes.Text(w->id, nullptr);
                if (const effect_notes::Note* n = notes.Of(w->id))
                    for (const effect_notes::Condition& c : n->conditions)
                        if (c.widget) needs += "[" + c.section + "]\n" + c.name + "=" + c.text + "\n";
            }
        };
        const std::string change = std::string("[") + r.section + "]\n" + r.setting + "=" + r.value + "\n";
        const Outcome base = run(over_defaults(r.base), no_field, pink_step(-16.0), 5, {}, read_note);
        const Outcome changed = run(over_defaults(r.base + change), no_field, pink_step(-16.0), 5);
        ASSERT_TRUE(base.built && changed.built);
        const Change c = change_of(base.out, changed.out);
        const auto figures = [](const Change& x) {
            char text[96];
            std::snprintf(text, sizeof text, "%.1f dBFS RMS, loudest 10 ms %.1f dBFS", x.rms_dbfs, x.loudest_dbfs);
            return std::string(text);
        };
        switch (r.expect) {
            case Row::Acts: EXPECT_TRUE(c.Acts()) << figures(c); break;
            case Row::Below: EXPECT_FALSE(c.Acts()) << figures(c); break;
            case Row::ActsOrNote:
                if (c.Acts()) break;
                EXPECT_FALSE(note.empty()) << "neither acts (" << figures(c) << ") nor says why";
                if (!needs.empty()) {
                    // What the note names: there the setting acts.
                    const Outcome met = run(over_defaults(r.base + needs), no_field, pink_step(-16.0), 5);
                    const Outcome met_changed = run(over_defaults(r.base + needs + change), no_field, pink_step(-16.0), 5);
                    ASSERT_TRUE(met.built && met_changed.built);
                    EXPECT_TRUE(change_of(met.out, met_changed.out).Acts())
                        << note << ": " << figures(change_of(met.out, met_changed.out));
                }
                break;
        }
    }
}

}  // namespace instance_bindings_test
