// Hand-written creation steps of the system anchors (data/pages/system_anchors.tsv).
#include <cstdio>
#include <cstring>

#include "pages/hook_support.h"

namespace {

using namespace hook_support;

// "FM / HD" on an instance that feeds a transmitter, "Audio" otherwise.
void config_fm_heading(PageContext& ctx, Widget* w, const PageRow&, const RowPos&) {
    expect_one_of(w, {ID_OPEN_KVX_IO_LATENCY_FMNORMAL}, "config_fm_heading");
    if (ctx.C().sys_config.fm_output) return;
    w->SetEnglishLabel("Audio");
    std::snprintf(w->label, sizeof w->label, "%s", "Audio");
    w->Translate();
}

constexpr PageHookEntry kSystemAnchorsHooks[] = {
    {"config_fm_heading", config_fm_heading},
};

}  // namespace

PageHook find_system_anchors_hook(const char* name) {
    for (const PageHookEntry& e : kSystemAnchorsHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
