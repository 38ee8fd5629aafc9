// A model host for tests: no bypass unless set, counts dirty marks, no
// network interfaces, no language folder.
#pragma once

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
};

}  // namespace kvtest
