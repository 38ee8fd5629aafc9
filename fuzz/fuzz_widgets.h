// A small settings model for the widget targets: one widget of each kind
// whose text and update parsing takes outside input (float, dB, integer,
// decimal, hex, enum, string), registered under identifiers 100 .. 106.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/model.h"
#include "model/option_lists.h"
#include "model/text_record.h"
#include "model/widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/text_widget.h"

namespace kvfuzz {

// Each override gives a fixed answer or does nothing, so a run depends on its input and not on the
// machine's network, language files or saved settings. The address query returns false and leaves
// its three strings as they were.
class QuietHost : public ModelHost {
public:
    bool GlobalBypass() const override { return false; }
    void MarkSettingsDirty() override {}
    int32_t NetworkInterfaceCount() override { return 0; }
    bool NetworkInterfaceAddress(int32_t, std::string&, std::string&, std::string&) override { return false; }
    std::string LanguageFolder() const override { return ""; }
    bool IsDulmEdition() const override { return false; }
};

constexpr int32_t kFirstId = 100;
// Must equal the number of Add calls in WidgetSet. The targets index widgets with a number modulo
// this, so a larger value would read past the end and a smaller one would never reach the last
// widgets. A choice byte of 9 gives 9 % 7 = 2, the integer widget with identifier 102.
constexpr int32_t kWidgetCount = 7;

struct WidgetSet {
    QuietHost host;
    // Declared after host, because members are built in declaration order and the model is given
    // the host's address. The set therefore has to stay where it was built.
    std::unique_ptr<Model> model = std::make_unique<Model>(&host);
    TextRecord section;
    TextRecord name;
    OptionVector options;
    std::vector<Widget*> widgets;  // owned by the model

    WidgetSet() {
        section.Init("Fuzz section", nullptr);
        name.Init("Fuzz setting", nullptr);
        // The codes skip 3 and 4, so a parsed number can lie between valid options and still match
        // none.
        options.Append(1, "one", "One");
        options.Append(2, "two", "Two");
        options.Append(5, "five", "Five");
        Model* m = model.get();
        // With all 64 bits set, this mask leaves out none of the views 0 to 11 that the targets
        // choose.
        constexpr uint64_t kAll = ~0ull;
        Add(new FloatWidget(m, FloatWidget::Desc{.views = kAll, .id = kFirstId, .label = "Float",
                                                 .key = "FzFloat", .section = &section, .name = &name,
                                                 .minimum = -20.0f, .maximum = 20.0f, .value = 1.0f,
                                                 .format = "%.1f ms", .exponent_code = 1,
                                                 .display_factor = 1.0f, .position_scale = 10.0f}));
        // Both limits are above zero, so each has a decibel value; read as amplitude ratios they
        // span -40 to +20 dB.
        Add(new FloatDbWidget(m, FloatDbWidget::Desc{.views = kAll, .id = kFirstId + 1, .label = "Gain",
                                                     .key = "FzDb", .section = &section, .name = &name,
                                                     .minimum = 0.01f, .maximum = 10.0f, .value = 1.0f,
                                                     .format = "%.1f dB", .exponent_code = 1}));
        Add(new IntWidget(m, IntWidget::Desc{.views = kAll, .id = kFirstId + 2, .label = "Count",
                                             .key = "FzInt", .section = &section, .name = &name,
                                             .minimum = -1000, .maximum = 1000000, .value = 5,
                                             .format = "%d", .position_scale = 1}));
        Add(new DecWidget(m, DecWidget::Desc{.views = kAll, .id = kFirstId + 3, .label = "Port",
                                             .key = "FzDec", .section = &section, .name = &name,
                                             .digits = 5, .value = 8080, .format = "%d"}));
        // Sixteen hex digits of four bits each fill a 64-bit value exactly.
        Add(new HexWidget(m, HexWidget::Desc{.views = kAll, .id = kFirstId + 4, .label = "Code",
                                             .key = "FzHex", .section = &section, .name = &name,
                                             .digits = 16, .value = 0x1F, .format = "%X"}));
        Add(new EnumWidget(m, EnumWidget::Desc{.views = kAll, .id = kFirstId + 5, .label = "Mode",
                                               .key = "FzEnum", .section = &section, .name = &name,
                                               .options = &options, .value = 2, .keep_unknown = true}));
        Add(new StringWidget(m, StringWidget::Desc{.views = kAll, .id = kFirstId + 6, .label = "Name",
                                                   .key = "FzText", .section = &section, .name = &name,
                                                   .max_len = 64, .value = "name", .format = "%s"}));
    }

    // Calls must follow identifier order: the update target computes an identifier as kFirstId
    // plus the index in widgets.
    void Add(Widget* w) {
        // The size is read before the push, so the first widget gets position 0 and the seventh
        // position 6.
        model->AddWidget(w, static_cast<int32_t>(widgets.size()));
        widgets.push_back(w);
    }
};

}  // namespace kvfuzz
