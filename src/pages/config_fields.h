// The values the pages edit for the program around the processing chain: the
// RDS encoder's settings and their mirror, the web interface, I/O and codec
// stream page values, the BUTTONS page's own values and the values of the
// overview and system pages (the global bypass, which the processing reads,
// stays in ProcessingFields). No processing stage reads them, so
// they live with the pages, not in the processing settings record
// (DspSettings); the pages bind them in data/pages as `C.<field>` next to `S.`
// (DspSettings) and `P.` (ProcessingFields, DspSettings::page_fields).
//
// The instance owns one per build (Instance::config_fields, made with the
// parameter set, defaults as here) and hands it to its pages as
// PassSources::config; the outputs it feeds read it from there. Scalar fields
// are written whole by the store pass (relaxed atomic stores), as the page
// fields are.
#pragma once

#include "pages/buttons_page_fields.h"
#include "pages/rds_page_fields.h"
#include "pages/stream_page_fields.h"
#include "pages/system_page_fields.h"

struct ConfigFields {
    RdsPageFields rds;              // RDS data pages: slow labelling, PIN, UECP record, encoder mirror
    StreamPageFields sys_stream;    // web interface, I/O and codec stream pages
    ButtonsPageFields sys_buttons;  // the BUTTONS page (placements, legacy bytes)
    SystemOverviewFields sys_overview;  // overview: page memory, active presets
    SystemGlobalFields sys_global;      // do-not-show-again preferences
    SystemConfigFields sys_config;      // configuration page
    SystemSchedulerFields sys_sched;    // scheduler page (preset-file polling, time schedule)
    SystemSkinFields sys_skin;          // skin page (colours, web font sizes)
    SystemCpuFields sys_cpu;            // CPU and latency page
    SystemPluginFields sys_plugin;      // plug-in page
};
