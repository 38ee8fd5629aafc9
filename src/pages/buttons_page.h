// The BUTTONS page: the controls of the main screen that are not settings
// pages (preset and reset menus, the main display's meters and captions, the
// notification strips and every information box, warning and question), and
// the button and answer callbacks that belong to it.
//
// The page reads and writes a few things that live above the pages (the
// preset store, the instance's flags, its close request): it reaches them
// through ButtonsPageHost, which the object behind the Model's ModelHost
// implements next to it (found with a cast, like the action lock host). A
// Model whose host does not implement it gets a page that works on its own
// widgets only: no preset text, no update notice, FM output off. (The
// primary-instance flag, which decides whether the close question exists,
// comes with the page sources.)
#pragma once

#include <cstdint>
#include <string>

#include "pages/buttons_page_host.h"
#include "pages/page_creator.h"

class Widget;

// The page's host of a Model (a cast of its ModelHost); null when none.
ButtonsPageHost* buttons_page_host(const Model& model);

namespace bp {

// The rule inputs of the page (read fresh every time a rule runs).
bool fmo(const Model& model);               // FM output flag
bool n2(const Model& model);                // not FMO, or FMO and output mode 2
bool nz(const Model& model);                // the input waveform's value is near zero
bool sb1(const Model& model);               // a post-AGC compressor bar is shown in some view
bool wb1(const Model& model);               // the first wideband bar is shown in some view
bool wb2(const Model& model);               // a second wideband bar is shown in some view
bool wideband_agc(const Model& model);      // the wideband AGC meter's enable rule
// The widget exists and is shown in some view.
bool shown_any(const Model& model, int32_t id);

// The six placement settings in their page-field order, and their copy into
// the page fields (each widget's integer value; a missing widget gives 0).
extern const int32_t kPlacementIds[6];
void copy_placements(const Model& model, ConfigFields& fields);

}  // namespace bp

// The page's own widget classes that the generic creator does not make
// itself (ActionEnumWidget, PresetsWidget, WaveWidget, WarningWidget,
// WarningMiniWidget, QuestionWidget): constructs one for the row with the
// identifier, label and view mask the creator has worked out. Texts, linked
// settings, answers and option lists come from the page's tables by
// identifier.
Widget* make_buttons_page_widget(PageContext& ctx, const PageRow& row, int32_t id, const char* label,
                                 uint64_t views);
// The answers of a question of the page, in their order (after its add).
void add_question_answers(Model& model, Widget* question);

// ---- Callbacks (ButtonFunction form: context, view; result unused) ----
// Context: the ButtonsPageHost.
int32_t OnClearRecentPresets(void* host, int32_t view);
int32_t OnTurnOffLegacyAgcBass(void* host, int32_t view);
int32_t OnEnableClipperImprovements(void* host, int32_t view);
int32_t OnCloseConfirmed(void* host, int32_t view);
int32_t OnCopyMultibandSettings(void* host, int32_t view);
