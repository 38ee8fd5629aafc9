// The RDS settings the RDS data pages load and store: the slow-labelling codes
// and the programme item number, the number of EON entries in use, the
// remote-input (UECP) record, and the mirror of every setting handed to the
// RDS encoder. Part of the pages' own record (ConfigFields::rds,
// pages/config_fields.h): the processing chain does not read them.
//
// The mirror is the pages' reference of what the encoder was last given: the
// store pass hands a setting to the encoder only when its widget differs from
// the mirror, and writes the mirror first. The encoder gets its settings
// through the pages' RDS port (pages/rds_port.h). Texts hold their full length
// plus a terminator.
#pragma once

#include <cstdint>

// Remote-control (UECP) inputs 1 to 4: their settings, and what the inputs
// report (connected flags and packet counts, written by the remote-input side
// and only shown by the pages). The program builds no remote input: these
// fields only keep the settings, every input is off by default.
struct UecpSettings {
    uint8_t enable[4] = {};
    int32_t mode[4] = {};       // 0 UECP, 1 ASCII
    int32_t port[4] = {};
    int32_t transport[4] = {};  // 0 TCP, 1 UDP
    uint8_t connected[4] = {};
    int32_t count[4] = {};
    uint8_t specific = 0;       // listen on a specific encoder address
    uint8_t site_filter[4] = {};
    uint8_t encoder_filter[4] = {};
    int32_t site_address[4] = {};
    int32_t encoder_address[4] = {};
    int32_t dsn = 0;
    int32_t psn = 0;
    uint8_t standard_when_closed = 0;  // standard RDS settings when the connection closes
    uint8_t block_slow_labelling = 0;  // block remote access to EWS and ECC
    uint8_t text_protection[4] = {};   // block remote access to the text fields
};

constexpr int32_t kRdsTemplateLength = 8192;
constexpr int32_t kRdsLongPsLength = 32;
constexpr int32_t kRdsGroupSequenceLength = 1024;
constexpr int32_t kRdsAfCount = 25;
constexpr int32_t kRdsAfFlagCount = 206;    // method B flags per kind: (875 + k) x 0.1 MHz
constexpr int32_t kRdsAfListLength = 1440;  // method B multiple lists
constexpr int32_t kRdsEonEntries = 10;      // the pages edit entries 0 to 8
constexpr int32_t kRdsEonPsLength = 8;
constexpr int32_t kRdsEonAfLength = 3072;

struct RdsEonMirror {
    uint8_t enabled = 0;
    int32_t psn = -1;  // -1: none (the entry uses encoder slot n + 256)
    int32_t pi = 0;
    char ps[kRdsEonPsLength + 1] = {};
    int32_t pty = 0;
    int32_t pin = 0;
    uint8_t tp = 0;
    uint8_t ta = 0;
    uint8_t send_linkage = 0;
    int32_t linkage = 0;
    uint8_t burst_14b = 0;
    uint8_t send_pin = 0;
    char af_text[kRdsEonAfLength + 1] = {};
};

struct RdsMirror {
    int32_t pi = 0xFFFF;
    char ps[kRdsTemplateLength + 1] = {};
    uint8_t long_ps_enabled = 0;
    char long_ps[kRdsLongPsLength + 1] = {};
    int32_t input_encoding = 0;  // of the PS, RadioText and PTYN text expanders
    uint8_t rt_enabled = 0;
    char rt[kRdsTemplateLength + 1] = {};
    int32_t pty = 0;
    uint8_t dynamic_pty = 0;
    uint8_t ptyn_enabled = 0;
    char ptyn[kRdsTemplateLength + 1] = {};
    uint8_t tp = 0;
    uint8_t ta = 0;
    uint8_t ta_timeout_enabled = 0;
    float ta_timeout = 0.0f;  // seconds
    uint8_t music = 0;
    uint8_t artificial_head = 0;
    uint8_t compressed = 0;
    uint8_t clock_time_enabled = 0;
    uint8_t group_sequence_enabled = 0;
    char group_sequence[kRdsGroupSequenceLength + 1] = {};
    char extended_group_sequence[kRdsGroupSequenceLength + 1] = {};
    int32_t pin = -1;  // day x 2048 + hour x 64 + minute; -1 not sent
    // Alternative frequencies: 0 method A, 1 method B flags, 2 method B lists.
    int32_t af_method = 0;
    int32_t af[kRdsAfCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                               -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int32_t af_tuning = -1;
    uint8_t afb_flags[2][kRdsAfFlagCount] = {};  // kind 0 same programme, 1 regional variant
    char afb_lists[5][3][kRdsAfListLength + 1] = {};  // set, part (0 main, 1 same, 2 regional)
    uint8_t eon_enabled = 0;
    uint8_t eon_filter_psn = 0;
    RdsEonMirror eon[kRdsEonEntries];
};

struct RdsPageFields {
    uint8_t ecc_on = 0;
    int32_t ecc = 0;
    uint8_t lan_on = 0;
    int32_t lan = 0;
    uint8_t ews_on = 0;
    int32_t ews = 0;
    uint8_t pin_on = 0;
    int32_t pin_day = 1;
    int32_t pin_hour = 0;
    int32_t pin_minute = 0;
    int32_t listmanager_eon = 1;  // EON entries shown
    UecpSettings uecp;
    RdsMirror mirror;
};
