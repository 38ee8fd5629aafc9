// The matrix (mid/side) values of the compressors reach the band-gain record
// the mid/side steps read: a far value in a settings file lands in the bound
// field of the running record, and the programme that comes out differs from
// the one without it by more than -80 dBFS RMS. The programme is a loud
// centre with an uncorrelated side, peaking below -1 dBFS, so that the mid
// and the side ride apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "chain/record_parts.h"
#include "engine/parset.h"
#include "modules/dynamics/band_gain_settings.h"
#include "modules/dynamics/multiband_settings.h"
#include "instance_rig.h"

namespace instance_matrix_bindings_test {

namespace {

constexpr int32_t kRate = 48000;
constexpr double kFullScale = 32768.0;

struct Outcome {
    bool built = false;
    std::vector<float> out;  // left then right, interleaved
    float field = 0.0f;
};

// Builds an instance, loads `file`, runs three seconds of the programme and
// reads the field through `field`.
Outcome run(const std::string& file, const std::function<float(DspSettings&)>& field) {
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
            std::mt19937 rng(7);
            std::normal_distribution<float> mid(0.0f, 5000.0f), side(0.0f, 800.0f);
            const int64_t frames = 3 * kRate;
            o.out.reserve(size_t(2 * frames));
            for (int64_t k = 0; k < frames; ++k) {
                // Clipped to stay at or below -1 dBFS.
                const float m = std::clamp(mid(rng), -25000.0f, 25000.0f);
                const float s = std::clamp(side(rng), -4000.0f, 4000.0f);
                float l = m + s, r = m - s;
                ps->ProcessFrameEx(l, k == 0, 0, float(kRate));
                ps->ProcessFrameEx(r, false, 1, float(kRate));
                o.out.push_back(l);
                o.out.push_back(r);
            }
            o.field = field(*ps->settings);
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

}  // namespace instance_matrix_bindings_test
