// Preset contents: explicit "Contains ..." entries and the guess from the
// settings a preset holds (see preset_contents.h).
#include "settings/preset_contents.h"

#include <cstring>
#include <string>
#include <vector>

#include "model/identifiers.h"
#include "model/user_rights.h"
#include "model/widgets/page_widget.h"
#include "settings/preset_metadata.h"
#include "settings/settings_apply.h"  // identifier_by_name
#include "settings/settings_document.h"

namespace {

constexpr const char* kInfo = "Preset info";

enum class Rule { OwnSection, OwnKey, OtherKey };

struct ContentsRule {
    const char* page;
    Rule rule;
    const char* key;      // OwnKey / OtherKey
    const char* section;  // OtherKey
};

// The sub-levels whose presence can be read from a preset's settings. Pages
// this build does not define resolve to no identifier and are never matched.
const ContentsRule kRules[] = {
    {"ID_SUBLEVEL_GLOBAL_SCHEDULER", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_NBRX", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_PNR", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_DECLIPPER", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_DEQUANTIZER", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_DELOSSIFIER", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_NOISE", Rule::OwnSection, nullptr, nullptr},
    {"ID_OPEN_FMNOISE", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_TOP2", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_VOICEDETECTION", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_PHASEROTATION", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_PHEQ", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_BANDPASS", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_EQ", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_NCME", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_NATURALYDYNAMICS3", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_LLB", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_AGC", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_MULTIBAND3", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_MULTIBAND5", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_SINGLEBAND2", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_STEREO_DELAY", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_STEREO_FAKE", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_NCME_BASS", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_BASSBRASKO", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_BIYF", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_BASSBOOST", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_BE", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_HIYF", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_HIGHS_EXCITER", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_HBRIGHTNESS", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_BASSCLIPPER", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_FINALLIMITER", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_LOUDNESS", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_AM", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_SKINNING", Rule::OwnSection, nullptr, nullptr},
    {"ID_SUBLEVEL_FM", Rule::OwnKey, "Enabled", nullptr},
    {"ID_SUBLEVEL_FM_SIGNAL", Rule::OwnKey, "Enabled", nullptr},
    {"ID_SUBLEVEL_FM_SIGNAL_LEVELS", Rule::OwnKey, "Enabled", nullptr},
    {"ID_SUBLEVEL_FM_BS412", Rule::OwnKey, "Enabled", nullptr},
    {"ID_SUBLEVEL_LOUDNESS_VARDEK2", Rule::OwnKey, "Enabled", nullptr},
    {"ID_SUBLEVEL_LOUDNESS_COMPOSITE", Rule::OwnKey, "Enabled", nullptr},
    {"ID_SUBLEVEL_FM_RDS", Rule::OwnKey, "Enabled", nullptr},
    {"ID_SUBLEVEL_RDS_AF", Rule::OwnKey, "Enabled", nullptr},
    {"ID_SUBLEVEL_GLOBAL_EON", Rule::OwnKey, "Enabled", nullptr},
    {"ID_SUBLEVEL_GLOBAL_UECP", Rule::OwnKey, "Enabled", nullptr},
    {"ID_SUBLEVEL_GLOBAL", Rule::OwnKey, "Bypass Kelvora", nullptr},
    {"ID_SUBLEVEL_GLOBAL_WEB", Rule::OwnKey, "Enable web interface", nullptr},
    {"ID_SUBLEVEL_GLOBAL_PLUGIN", Rule::OwnKey, "Display synchronization - External delay before audio is played ()",
     nullptr},
    {"ID_SUBLEVEL_STEREO_AZIMUTH", Rule::OwnKey, "Stereo AZIMUTH Enabled", nullptr},
    {"ID_SUBLEVEL_STEREO_IMAGE_ANTIPHASE", Rule::OwnKey, "Limit Phase Enabled", nullptr},
    {"ID_OPEN_STEREO_IMAGE_PHASEFIX", Rule::OwnKey, "Auto-detect and fix phase inversion", nullptr},
    {"ID_SUBLEVEL_STEREO_BOOST", Rule::OwnKey, "Stereo Boost Enabled", nullptr},
    {"ID_SUBLEVEL_STEREO_IMAGE", Rule::OwnKey, "Stereo Image Enabled", nullptr},
    {"ID_SUBLEVEL_STEREO_REVERB", Rule::OwnKey, "Stereo Reverb Enabled", nullptr},
    {"ID_SUBLEVEL_GLOBAL_CPU", Rule::OtherKey, "CPU usage - Quality (new style)", "Common"},
    {"ID_SUBLEVEL_IO", Rule::OtherKey, "Synchronize display with", "Soundcard - Input"},
    {"ID_SUBLEVEL_FM_BS412_SETTINGS", Rule::OtherKey, "Input amplification", "BS412"},
    {"ID_SUBLEVEL_HD", Rule::OtherKey, "Oversample limiters", "Common"},
};

struct CoarseFlag {
    const char* page;
    const char* key;
};
const CoarseFlag kCoarse[] = {
    {"ID_SUBLEVEL_GLOBAL", "Contains Configuration"},
    {"ID_SUBLEVEL_TOP1", "Contains Cleanup"},
    {"ID_SUBLEVEL_TOP2", "Contains Processing"},
    {"ID_SUBLEVEL_FM", "Contains FM"},
    {"ID_SUBLEVEL_AM", "Contains FM"},
};

// The identifiers of the pages the tables name, looked up once: the guess runs
// for every titled sub-level of every built-in preset at start-up.
constexpr size_t kRuleCount = sizeof(kRules) / sizeof(kRules[0]);
constexpr size_t kCoarseCount = sizeof(kCoarse) / sizeof(kCoarse[0]);
struct PageIds {
    int32_t rules[kRuleCount];
    int32_t coarse[kCoarseCount];
    int32_t top2;
};
const PageIds& page_ids() {
    static const PageIds ids = [] {
        PageIds t{};
        for (size_t i = 0; i < kRuleCount; ++i) t.rules[i] = identifier_by_name(kRules[i].page);
        for (size_t i = 0; i < kCoarseCount; ++i) t.coarse[i] = identifier_by_name(kCoarse[i].page);
        t.top2 = identifier_by_name("ID_SUBLEVEL_TOP2");
        return t;
    }();
    return ids;
}

bool has_key(const SettingsDoc& doc, const char* section, const char* key) {
    const SettingsSection* s = doc.FindSection(section);
    return s && s->Find(key);
}

std::string own_section(const SubLevelNode& node) {
    if (!node.widget) return std::string();
    const char* name = node.widget->section_record->SettingsFileName();
    return name ? name : "";
}

}  // namespace

int32_t contents_value(const char* text) {
    if (!text) return -1;
    if (std::strcmp(text, "1") == 0 || std::strcmp(text, "Yes") == 0) return 1;
    if (std::strcmp(text, "0") == 0 || std::strcmp(text, "No") == 0) return 0;
    return -1;
}

namespace {

// What the guess reads of the document whatever the node: whether it carries
// any of the coarse flags and whether it states its processing contents.
struct DocFacts {
    bool coarse = false;
    bool explicit_processing = false;
};

DocFacts doc_facts(const SettingsDoc& doc) {
    DocFacts facts;
    if (const SettingsSection* info = doc.FindSection(kInfo)) {
        for (const CoarseFlag& c : kCoarse) facts.coarse = facts.coarse || info->Find(c.key);
        facts.explicit_processing = info->Find("Contains Processing settings") != nullptr;
    }
    return facts;
}

int32_t infer_with(const SettingsDoc& doc, const DocFacts& facts, const SubLevelNode& node) {
    // Explicit contents entries: what they leave out stays undetermined.
    if (facts.explicit_processing) return -1;
    const int32_t base = node.PageId();
    const PageIds& ids = page_ids();
    if (facts.coarse) {
        for (size_t i = 0; i < kCoarseCount; ++i) {
            const CoarseFlag& c = kCoarse[i];
            if (ids.coarse[i] != base) continue;
            const std::string v = doc.GetValue(kInfo, c.key, "-1");
            if (v == "0") return 0;
            if (v == "1") return 1;
            break;
        }
    }
    if (node.IsExtra() && base == ids.top2)
        return has_key(doc, "Common", "Pre amplifier") ? 1 : -1;
    for (size_t i = 0; i < kRuleCount; ++i) {
        const ContentsRule& r = kRules[i];
        if (ids.rules[i] != base) continue;
        const std::string section = own_section(node);
        switch (r.rule) {
            case Rule::OwnSection:
                return !section.empty() && doc.FindSection(section) ? 1 : -1;
            case Rule::OwnKey:
                return has_key(doc, section.c_str(), r.key) ? 1 : -1;
            case Rule::OtherKey:
                return has_key(doc, r.section, r.key) ? 1 : -1;
        }
    }
    return -1;
}

// One walk over a tree for one document: the document's facts are read once,
// and each node's place in the contents list is found by its identifier (the
// first pair of that identifier, as a scan from the front finds it) in a
// table of the thread, cleared again when the walk ends.
class ContentsWalk {
public:
    ContentsWalk(const SettingsDoc& d, PresetContents& c) : doc_(d), facts_(doc_facts(d)), contents_(c) {
        if (place_.empty()) place_.assign(kPlaces, kNone);
        for (size_t k = 0; k < contents_.size(); ++k) {
            const int32_t id = contents_[k].first;
            if (Indexed(id) && place_[static_cast<size_t>(id)] == kNone) place_[static_cast<size_t>(id)] = static_cast<int32_t>(k);
        }
    }
    ~ContentsWalk() {
        for (const auto& pair : contents_)
            if (Indexed(pair.first)) place_[static_cast<size_t>(pair.first)] = kNone;
    }
    ContentsWalk(const ContentsWalk&) = delete;
    ContentsWalk& operator=(const ContentsWalk&) = delete;

    int32_t Read(const SubLevelNode& node) {
        int32_t combined = -1;
        for (const SubLevelNode* child : node.children) {
            if (!child) continue;
            const int32_t a = Read(*child);
            if (a == 0) combined = 0;
            else if (a == 1 && combined == -1) combined = 1;
        }
        int32_t answer = -1;
        const bool titled = node.widget && node.widget->has_page_title && node.widget->page_title;
        if (titled) {
            const std::string key = contains_text(node.widget, node.IsExtra());
            const std::string* value = doc_.FindValue(kInfo, key);
            const int32_t stated = contents_value(value ? value->c_str() : "-1");
            if (stated != -1) answer = stated;
            else if (combined != -1) answer = combined;
            else answer = infer_with(doc_, facts_, node);
            // A preset that names its contents with the coarse flags holds
            // none of a top page that no flag covers and no guess finds (the
            // input/output pages: the codec stream, its outputs and GPS).
            // Left undetermined, such a page would count as selected in
            // every load and be reset to its defaults before each one.
            if (answer == -1 && !node.parent && facts_.coarse) answer = 0;
        }
        Record(node.id, answer);
        return answer;
    }

private:
    // Page identifiers and extra nodes (identifier + ID_IDCOUNT).
    static constexpr size_t kPlaces = 2 * static_cast<size_t>(ID_IDCOUNT);
    static constexpr int32_t kNone = -1;
    static bool Indexed(int32_t id) { return id >= 0 && static_cast<size_t>(id) < kPlaces; }

    void Record(int32_t id, int32_t answer) {
        if (!Indexed(id)) {
            for (auto& pair : contents_) {
                if (pair.first == id) {
                    pair.second = answer;
                    return;
                }
            }
            contents_.emplace_back(id, answer);
            return;
        }
        int32_t& at = place_[static_cast<size_t>(id)];
        if (at != kNone) {
            contents_[static_cast<size_t>(at)].second = answer;
            return;
        }
        at = static_cast<int32_t>(contents_.size());
        contents_.emplace_back(id, answer);
    }

    const SettingsDoc& doc_;
    const DocFacts facts_;
    PresetContents& contents_;
    static thread_local std::vector<int32_t> place_;
};

thread_local std::vector<int32_t> ContentsWalk::place_;

}  // namespace

int32_t infer_contents(const SettingsDoc& doc, const SubLevelNode& node) {
    return infer_with(doc, doc_facts(doc), node);
}

int32_t PresetEntry::ReadContents(const SettingsDoc& doc, const SubLevelNode& node) {
    return ContentsWalk(doc, contents).Read(node);
}
