// Preset entries and the preset store: the name hash of a preset path.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "settings/preset_store.h"

namespace {

TEST(PresetStore, PresetNameHash) {
    auto hash = [](const std::string& s) {
        uint32_t h = 0;
        for (char c : s) h = (static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c))) + 37u * h) & 0xFFFFFFu;
        return h;
    };
    EXPECT_EQ(preset_name_hash("a/bc"), hash("bc"));
    EXPECT_EQ(preset_name_hash("a\\b/cd"), hash("cd"));
    EXPECT_EQ(preset_name_hash("plain name"), hash("plain name"));
    EXPECT_EQ(preset_name_hash("x/"), 0u);
    const std::string long_name(40, 'z');
    EXPECT_LT(preset_name_hash(long_name.c_str()), 1u << 24);
}

}  // namespace
