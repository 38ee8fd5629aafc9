// Settings of the AGC 2 and multiband compressor pages that reach the
// processing, judged by their effect on the audio: the real program runs a
// short programme once with a base settings file and once with the base and
// one more setting, and the two outputs must differ audibly. The base of each
// case switches on what the setting needs to work (the compressor, a drive
// into compression, an engaged release gate).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace dynamics_settings_act_test {


namespace {

constexpr int kRate = 48000;

using kvtest::write_file;

// 3 s of programme: pinkish noise (right channel 0.2 ms late) at a loud
// level, 20 dB lower for the second second, then loud again.
std::vector<float> programme() {
    std::mt19937 rng(7);
    std::normal_distribution<float> white(0.0f, 1.0f);
    const int n = 3 * kRate;
    std::vector<float> mono(n);
    kvtest::PinkFilter pink;
    for (int i = 0; i < n; ++i) {
        const float x = white(rng);
        const float p = pink(x);
        const float level = (i >= kRate && i < 2 * kRate) ? 0.03f : 0.3f;
        mono[i] = level * 0.25f * p;
    }
    std::vector<float> stereo(2 * n);
    const int lag = 10;  // 0.2 ms
    for (int i = 0; i < n; ++i) {
        stereo[2 * i] = mono[i];
        stereo[2 * i + 1] = i >= lag ? mono[i - lag] : 0.0f;
    }
    return stereo;
}

struct Case {
    const char* what;
    const char* base;    // settings file lines (sections included)
    const char* change;  // the setting under test, with its section line
};

const Case kCases[] = {
    {"Multiband Compressor 1: move to target speed",
     "[Multiband Compressor 3]\nEnabled=1\nDrive=8\nGate level band 1=3000\nRelease Gate Stop band 1=1000\n"
     "Release Gate dynamic move to target speed band 1=0.75\n",
     "[Multiband Compressor 3]\nRelease Gate maximum move to target speed band 1=9\n"},
    {"Multiband Compressor 1: move to target level",
     "[Multiband Compressor 3]\nEnabled=1\nDrive=8\nGate level band 1=3000\nRelease Gate Stop band 1=1000\n"
     "Release Gate dynamic move to target speed band 1=0.75\nRelease Gate maximum move to target speed band 1=9\n",
     "[Multiband Compressor 3]\nRelease Gate target level band 1=0.2\n"},
    {"Multiband Compressor 1, old type: soft release start",
     "[Multiband Compressor 3]\nEnabled=1\nDrive=8\nCompressor Type=Old\n",
     "[Multiband Compressor 3]\nSoft release start band 1=300\n"},
    {"Multiband Compressor 1, old type: fast attack",
     "[Multiband Compressor 3]\nEnabled=1\nDrive=8\nCompressor Type=Old\n",
     "[Multiband Compressor 3]\nFast Attack enabled band 1=1\n"},
    {"Quick adjust: density", "[Multiband Compressor 3]\nEnabled=1\n", "[Quick adjust]\nDensity=1.4\n"},
    {"Quick adjust: lows band mix", "[Multiband Compressor 3]\nEnabled=1\n", "[Quick adjust]\nLows Band Mix=1.18\n"},
    {"AGC 2: adaptive type",
     "[Pre Compressor]\nEnabled=1\nAGC Type=AGC 2\nPre-AGC Enabled=1\nPre-AGC Attack speedup=40\n"
     "Pre-AGC Release speedup=20\n",
     "[Pre Compressor]\nAGC Type=Adaptive\n"},
    {"AGC 2: ratio progressive",
     "[Pre Compressor]\nEnabled=1\nAGC Type=AGC 2\nPre-AGC Enabled=1\nPre-AGC Attack speedup=40\n"
     "Pre-AGC Release speedup=20\n",
     "[Pre Compressor]\nRatio progressive=1\n"},
};

class DynamicsSettingsAct : public ::testing::Test {
protected:
    kvtest::TempDir dir;
    std::string input;

    void SetUp() override {
        input = dir.file("in.wav");
        write_file(input, kvtest::float_wav(programme(), kRate));
    }

    std::vector<float> run(const std::string& name, const std::string& settings) {
        return clitest::run_with_settings(dir, name, input, settings);
    }
};

// A change acts when at least 0.1 % of the samples move by more than 1e-4 of
// full scale. The runs go four at a time.
TEST_F(DynamicsSettingsAct, EachSettingChangesTheOutput) {
    const size_t n = std::size(kCases);
    std::vector<std::vector<float>> base(n), changed(n);
    for (size_t first = 0; first < n; first += 2) {
        std::vector<std::future<void>> runs;
        for (size_t k = first; k < std::min(n, first + 2); ++k) {
            runs.push_back(std::async(std::launch::async, [&, k] {
                base[k] = run("base" + std::to_string(k), kCases[k].base);
            }));
            runs.push_back(std::async(std::launch::async, [&, k] {
                changed[k] = run("change" + std::to_string(k), std::string(kCases[k].base) + kCases[k].change);
            }));
        }
        for (auto& r : runs) r.get();
    }
    for (size_t k = 0; k < n; ++k) {
        SCOPED_TRACE(kCases[k].what);
        ASSERT_EQ(base[k].size(), changed[k].size());
        ASSERT_FALSE(base[k].empty());
        size_t moved = 0;
        for (size_t i = 0; i < base[k].size(); ++i)
            if (std::fabs(base[k][i] - changed[k][i]) > 1e-4f) ++moved;
        EXPECT_GT(moved, base[k].size() / 1000) << moved << " of " << base[k].size() << " samples moved";
    }
}

}  // namespace

}  // namespace dynamics_settings_act_test
