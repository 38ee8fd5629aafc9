// Pass rules of data/pages/buttons_presets.tsv: the BUTTONS page's classes and rule
// inputs (pages/buttons_page.h); the group keeps no locals of its own.
#pragma once

#include "model/widgets/dialog.h"
#include "model/widgets/meter_widget.h"
#include "model/widgets/preset_widget.h"
#include "model/widgets/waveform_widget.h"
#include "pages/buttons_page.h"
#include "pages/pass_api.h"

struct buttons_presets_pass_locals {};
