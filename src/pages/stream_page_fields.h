// Values of the web interface, I/O and codec stream pages that the codec
// stream settings record (DspSettings::stream) does not hold. Part of the
// pages' own record (ConfigFields::sys_stream, pages/config_fields.h).
//
// Who reads them:
//   web_*            the built-in web server at its next start (the pages only
//                    show and store them)
//   io_*             the companion output watchdog (nothing in this program)
//   the stream block the codec stream output (StreamCodecOutput::
//                    ApplyOutputSettings compares them with its own copies on
//                    every processed block); the three "written by the codec"
//                    fields go the other way
// Texts are fixed arrays of the widget's length plus a terminator.
#pragma once

#include <cstdint>

constexpr int32_t kStreamPageOutputs = 100;

struct StreamPageFields {
    // ---- Web interface (primary instance only) ----------------------------------------
    uint8_t web_enable = 0;  // off until -w or a settings file switches it on
    int32_t web_port = 8080;
    char web_whitelist[1025] = {};

    // ---- I/O: the output watchdog's overrule ------------------------------------------
    uint8_t io_overrule_output = 0;
    int32_t io_overrule_target = 1;  // "Nothing"

    // ---- Codec stream: coding ----------------------------------------------------------
    uint8_t plus_enabled = 0;
    int32_t bitrate_v0 = 320;
    int32_t bitrate_v1 = 320;
    int32_t bitrate_v4plus = 320;
    uint8_t variable_bitrate = 0;
    int32_t vbr_noise_bits = 16;
    int32_t vbr_max_bitrate = 0;
    float reset_interval = 1.0f;  // s

    // ---- Protection ---------------------------------------------------------------------
    uint8_t password_protect = 0;
    char key[33] = {};        // the active stream key: 32 hexadecimal digits
    char password[129] = {};  // typed password; never saved, cleared after use
    char new_hash[33] = {};   // typed key; never saved, cleared after use

    // ---- Destinations (the rest lies in DspSettings::stream) ---------------------------
    int32_t output_count = 1;  // active outputs (the destination list's value)
    char description[kStreamPageOutputs][33] = {};

    // ---- Error recovery and rate limit --------------------------------------------------
    // Four recovery packets after every 64 data packets; the sender's rate
    // limit 100 kbit/s above the stream's own rate (0 switches it off).
    int32_t redundancy_delay = 64;    // packets
    int32_t redundancy_overhead = 4;  // packets
    int32_t rate_limit = 100;         // kbit/s above the stream's own rate

    // ---- GPS time stamping ----------------------------------------------------------------
    uint8_t gps_enabled = 0;
    int32_t gps_device = 0;           // NMEA device choice: -1 other, -2 system clock
    char gps_device_name[257] = {};
    float gps_clock_offset = 0.0f;    // s

    // ---- General-purpose output pins --------------------------------------------------------
    uint8_t gpo_enabled = 0;
    uint8_t gpo_pin[8] = {};

    // ---- Written by the codec stream output, read by the pages ------------------------------
    uint8_t rist_available = 0;
    uint8_t key_present = 0;
    int32_t rate_limit_offset = 0;    // kbit/s: the stream's own rate with its recovery packets
};
