// Replays the fuzz targets' seed corpora and crash reproducers: every file of
// fuzz/corpus/<target>/ and fuzz/crashes/<target>/ goes once through the
// target's entry point. A finding that was fixed stays fixed: its reproducer
// crashes this test (under make asan it also reports any memory error).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <limits>
#include <vector>

#include "model/widgets/slider_map.h"

extern "C" int kv_fuzz_entry_wav(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_command_line(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_widget_text(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_widget_update(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_instance_files(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_settings(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_web_request(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_web_frame(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_web_update(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_web_json(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_web_multipart(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_rds_text(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_settings_report(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_stream_key(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_nmea(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_widget_json(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_preset_list(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_language(const uint8_t*, size_t);
extern "C" int kv_fuzz_entry_rds_files(const uint8_t*, size_t);

namespace {

namespace fs = std::filesystem;

struct Target {
    const char* name;
    int (*entry)(const uint8_t*, size_t);
};

// The target's name as the case's parameter (not its bytes).
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    if (!fs::is_directory(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<uint8_t> read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, SeedsAndReproducersRunCleanly) {
    const Target& t = GetParam();
    const fs::path root = KV_FUZZ_DIR;
    const std::vector<fs::path> seeds = files_in(root / "corpus" / t.name);
    // A target without seeds would replay nothing and pass unnoticed.
    ASSERT_FALSE(seeds.empty()) << "no seed corpus in " << (root / "corpus" / t.name);
    std::vector<fs::path> all = seeds;
    for (const fs::path& p : files_in(root / "crashes" / t.name)) all.push_back(p);
    for (const fs::path& p : all) {
        SCOPED_TRACE(p.string());
        const std::vector<uint8_t> bytes = read_all(p);
        // The entry point returns 0 for every input; a crash ends the program.
        EXPECT_EQ(t.entry(bytes.data(), bytes.size()), 0);
    }
    // Empty input is the first thing the fuzzer tries.
    EXPECT_EQ(t.entry(nullptr, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values(Target{"wav", kv_fuzz_entry_wav},
                                           Target{"command_line", kv_fuzz_entry_command_line},
                                           Target{"widget_text", kv_fuzz_entry_widget_text},
                                           Target{"widget_update", kv_fuzz_entry_widget_update},
                                           Target{"instance_files", kv_fuzz_entry_instance_files},
                                           Target{"settings", kv_fuzz_entry_settings},
                                           Target{"web_request", kv_fuzz_entry_web_request},
                                           Target{"web_frame", kv_fuzz_entry_web_frame},
                                           Target{"web_update", kv_fuzz_entry_web_update},
                                           Target{"web_json", kv_fuzz_entry_web_json},
                                           Target{"web_multipart", kv_fuzz_entry_web_multipart},
                                           Target{"rds_text", kv_fuzz_entry_rds_text},
                                           Target{"settings_report", kv_fuzz_entry_settings_report},
                                           Target{"stream_key", kv_fuzz_entry_stream_key},
                                           Target{"nmea", kv_fuzz_entry_nmea},
                                           Target{"widget_json", kv_fuzz_entry_widget_json},
                                           Target{"preset_list", kv_fuzz_entry_preset_list},
                                           Target{"language", kv_fuzz_entry_language},
                                           Target{"rds_files", kv_fuzz_entry_rds_files}),
                         [](const ::testing::TestParamInfo<Target>& i) { return std::string(i.param.name); });

// Findings whose fault shows only under the sanitizers (undefined
// conversions): the function at the cause, checked for the value it must give.
TEST(FuzzFindings, StepIndexOfTheWidestSlidersStaysInRange) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const float sixteen_hex_digits = 18446744073709551616.0f;  // 16^16 steps
    // Beyond the 64-bit range the last index saturates instead of wrapping.
    EXPECT_EQ(slider_target_index(sixteen_hex_digits, 1.0f, kMax, 5, 1), kMax);
    EXPECT_EQ(slider_target_index(sixteen_hex_digits, 1.0f, kMax, -1, 1), kMax - 1);
    EXPECT_EQ(slider_target_index(sixteen_hex_digits, 0.0f, 0, -3, 1), 0);
    // Ordinary counts keep their rules.
    EXPECT_EQ(slider_target_index(100.0f, 0.5f, 50, 70, 1), 100);
    EXPECT_EQ(slider_target_index(100.0f, 0.5f, 50, 3, 1), 53);
}

}  // namespace
