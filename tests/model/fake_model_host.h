// A model host for tests: no bypass unless set, counts dirty marks, no
// network interfaces, no language folder.
#pragma once

#include <cstdio>
#include <string>

#include "model/model.h"

namespace kvtest {

class FakeModelHost : public ModelHost {
public:
    bool bypass = false;
    int dirty = 0;
    bool GlobalBypass() const override { return bypass; }
    void MarkSettingsDirty() override { ++dirty; }
    int32_t NetworkInterfaceCount() override { return 0; }
    bool NetworkInterfaceAddress(int32_t, std::string&, std::string&, std::string&) override { return false; }
    std::string LanguageFolder() const override { return ""; }
    bool IsDulmEdition() const override { return false; }
    // "stage <n>": shows which stage number the warning asked for.
    const char* HearStageName(int32_t stage) const override {
        std::snprintf(hear_name, sizeof hear_name, "stage %d", static_cast<int>(stage));
        return hear_name;
    }
    mutable char hear_name[24] = {};
};

}  // namespace kvtest
