// The station's own settings (see station_settings.h).
#include "settings/station_settings.h"

#include "model/identifiers.h"
#include "model/model.h"
#include "model/widget.h"
#include "model/widget_types.h"
#include "model/widgets/page_widget.h"

namespace {

// Pages every widget of which (sub-pages included) belongs to the station.
constexpr int32_t kStationPages[] = {ID_SUBLEVEL_FM_RDS, ID_SUBLEVEL_IO, ID_SUBLEVEL_GLOBAL_WEB};

// Station settings that share a page with settings a preset owns (the
// transmitter's levels, the configuration).
constexpr int32_t kStationWidgets[] = {
    PARAM_FM_StereoEncoder,   PARAM_FM_RdsEncoder,   PARAM_FM_Rds2Encoder,
    PARAM_always_encode_for_high_sample_rate,        PARAM_cpu_nof_threads,
    PARAM_Language,
};

}  // namespace

std::vector<uint8_t> station_setting_mask(const Model& model) {
    const uint32_t count = static_cast<uint32_t>(model.widgets.size());
    std::vector<uint8_t> mask(count, 0);
    for (uint32_t p = 0; p < count; ++p) {
        const Widget* w = model.widgets[p];
        if (!w) continue;
        for (const int32_t id : kStationWidgets) {
            if (w->id == id) mask[p] = 1;
        }
        if (w->type != TYPE_SUBLEVEL) continue;
        for (const int32_t page : kStationPages) {
            if (w->id != page) continue;
            const uint32_t end = sub_level_range_end(model, p);
            for (uint32_t q = p; q < end && q < count; ++q) mask[q] = 1;
        }
    }
    return mask;
}
