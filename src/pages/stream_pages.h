// The web interface, I/O and codec stream pages: one page group whose widgets
// depend on the instance (the web page only on the primary instance, the
// stream pages only with a codec stream output, fewer destinations and no
// GPS page in the Dulm edition). Its creator and its four walks are written
// by hand; the page list reaches them through the hook rows of
// data/pages/web_io_stream.tsv.
//
// Safety:
//   - the web server's own settings (switch, port, whitelist) take writes only
//     from views that show them (view 0), so a browser view cannot rewrite
//     the server's access list or port
//   - the typed password and the typed key are write-only fields: their
//     values never go back to a client, they are never saved nor taken from
//     documents, and the password is cleared after every derivation attempt
//   - the derived key is posted to the codec's message list and logs without
//     its digits; it is shown only in the read-only "Active hash" and is not
//     a preset setting
#pragma once

#include <cstdint>

#include "model/passes.h"
#include "pages/stream_pages_host.h"

class Model;
struct DspSettings;
struct ConfigFields;
class PageContext;
class StreamCodecLink;
class TextRecord;
struct PageRow;
struct RowPos;

// The message-list entry of a protected stream without a usable key.
inline constexpr char kStreamKeyMissingMessage[] =
    "Stream protection is on, but no usable stream key (\"Stream hash key\", 32 hexadecimal digits) is set: "
    "the stream is not sent until a key is set.";
constexpr int32_t kStreamKeyMissingMessageCode = -7;
// The message-list entries of the web interface whitelist: a list refused
// (too long, or an invalid entry), and one that admits other machines.
constexpr int32_t kWhitelistRefusedMessageCode = -8;
constexpr int32_t kWhitelistWideMessageCode = -9;

// The rates at which the encoder may run besides 96 and 48 kHz.
bool is_mpx_network_rate(int32_t rate);

// Widget counts of the group: 4 (I/O) + 5 on the primary instance + the stream
// pages (894 standard, 65 Dulm, 0 without a codec output).
int32_t web_io_stream_widget_count(bool primary, bool has_codec, bool dulm);

// The latency text of the error correction, "" when it is off.
void stream_latency_text(bool encoder_on, int32_t delay, int32_t overhead, char* out, int32_t size);

// What the buttons of these pages carry as their callback context.
struct StreamButtonContext {
    Model* model;
    DspSettings* settings;
    ConfigFields* config;
    bool dulm;
};

// "Password to hash", "Activate hash" and "RESET MEASUREMENTS" (the button
// callbacks; `context` is the StreamButtonContext the button carries).
int32_t on_activate_stream_hash(void* context, int32_t view);
int32_t on_activate_hash_key(void* context, int32_t view);
int32_t on_reset_stream_measurements(void* context, int32_t view);

// Derives the 16-byte stream key from a password (Argon2i 1.3, 4 passes,
// 32 MiB, the program's fixed salt) as 32 lower-case hexadecimal digits into
// `digits` (33 bytes). Returns 0, or 1 when the derivation failed, 2 when the
// hexadecimal conversion failed.
int32_t derive_stream_key(const char* password, char digits[33]);
// Tests only: make the next derivation fail.
extern bool g_stream_key_derivation_fails;

// The statistics texts ("Average bitrate", "Total bitrate") brought up to
// date from the codec's measurement, outside the passes: every web request
// reads them fresh, whichever channel asks.
void refresh_stream_statistics(Model& m);

// The hook entry points of data/pages/web_io_stream.tsv.
void create_web_io_stream_pages(PageContext& ctx);
void walk_web_io_stream_pages(PassWalk& walk);
