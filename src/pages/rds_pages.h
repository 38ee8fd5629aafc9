// What the four RDS data page groups (rds_station, rds_af, rds_eon,
// rds_remote) share: the RDS port of the pass host, the conditions their rules
// read, the texts bound to the mirror, the group-sequence parser, the
// confinement of template file escapes, and the per-entry steps of the EON
// list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/identifiers.h"
#include "pages/page_creator.h"
#include "pages/pass_api.h"
#include "pages/rds_port.h"

class OptionList;
class StringWidget;

// ---- The encoder -------------------------------------------------------------------------
// The host's port, or a port that sends nothing and has nothing on air.
RdsPagesPort& rds_port(PassHost* host);
inline RdsPagesPort& rds_port(PassContext& ctx) { return rds_port(&ctx.host); }
inline RdsPagesPort& rds_port(PageContext& ctx) { return rds_port(ctx.passes.host); }

// ---- Conditions of the rules ---------------------------------------------------------------
// "Encode RDS" is on; the FM transmitter is on; RDS settings can be edited
// ("Encode RDS" on and the basic settings not locked by the encoder); the
// North-American pre-emphasis (75 us).
bool rds_encoder_on(PassContext& ctx);
bool fm_transmitter_on(PassContext& ctx);
bool rds_editable(PassContext& ctx);
bool rds_north_american(PassContext& ctx);
bool rds_north_american(PageContext& ctx);
// Some remote input is on and set to the UECP mode.
bool rds_U(PassContext& ctx);
// Any of the four remote-input switches is on.
bool rds_any_remote_input(PassContext& ctx);
// The encoder's TA time-out is counting.
bool rds_ta_active(PassContext& ctx);
bool rds_ta_active(PageContext& ctx);

// The programme-type list (RBDS names with the North-American flag) and the
// AF code list (10 kHz medium-wave raster with it).
OptionList* rds_pty_list(bool north_american);
OptionList* rds_af_list(bool north_american);
// Sets an enum widget's list when it differs.
void rds_set_list(Widget* w, OptionList* list);

// ---- Texts ---------------------------------------------------------------------------------
// The mirror text a text widget stands for and its length in characters (the
// buffer holds one more); null for other widgets.
char* rds_mirror_text(RdsPageFields& rds, const Widget* w, int32_t* length);
// The widget's text (empty for null).
const char* rds_widget_text(const Widget* w);
// Creator and load: the widget takes its mirror text.
void rds_text_from_mirror(RdsPageFields& rds, Widget* w);
// Store: true when the widget's text differs from the mirror over the mirror's
// length; then the mirror takes it (terminated).
bool rds_text_to_mirror(RdsPageFields& rds, Widget* w);
// Copies at most `length` characters and terminates (destination: length + 1 bytes).
void rds_copy_text(char* destination, const char* source, int32_t length);

// ---- Group sequences -----------------------------------------------------------------------
// Reads group names ("0A", "2b", ... a decimal type 0-15 and the version letter)
// separated by spaces, commas or colons into codes type x 2 + version; with
// `separators` a "/" gives a separator entry -1. Returns the number of entries
// at the end of the text, or the complement (~index, negative) of the index
// where it met anything else, a type without its letter, a code above 31, or
// the maximum-th entry (so at most maximum - 1 entries are taken).
int32_t rds_parse_group_sequence(const char* text, int32_t* codes, int32_t maximum, bool separators);
// The follower lists of an extended group sequence: every run between
// separators gives its first code the rest of the run as followers (a run of a
// single code changes nothing; a later run replaces an earlier one). A
// negative or zero count leaves every list empty.
void rds_build_followers(const int32_t* entries, int32_t count, RdsFollowerTable& table);

// ---- Template file escapes -----------------------------------------------------------------
// The text templates may splice or print a file (\F"name", \R"name", either
// case, an optional D before the quote). Only a plain file name of the settings
// folder is passed on: no directory part, not starting with '.', no control
// characters. Copies `text` to `out` (capacity bytes) with every other file
// escape removed; returns the number removed.
int32_t rds_confine_template(const char* text, char* out, size_t capacity);
bool rds_template_file_allowed(const char* name, size_t length);
// Hands a template to the encoder in its confined form.
void rds_send_template(RdsPagesPort& port, int32_t generator, const char* text);

// ---- Group counts --------------------------------------------------------------------------
// "0" without groups, else "<count> (<share> %)" of the total (at most 30
// characters).
void rds_count_text(int64_t count, int64_t total, char* out, size_t capacity);

// ---- EON entries ---------------------------------------------------------------------------
constexpr int32_t kRdsEonShown = 9;  // entries on the pages
constexpr int32_t kRdsEonWidgets = 13;
// Identifier of widget j of entry n.
int32_t rds_eon_widget_id(int32_t n, int32_t j);
// The entry (0-8) and widget index (0-12) of an EON entry widget; false for others.
bool rds_eon_position(int32_t id, int32_t* n, int32_t* j);
// The list manager's row operations.
void rds_eon_clear_entry(Model& model, int32_t view, int32_t n);
void rds_eon_copy_entry(Model& model, int32_t from, int32_t to);
void rds_eon_show_entry(Model& model, int32_t n, bool visible);
// Takes the changed flags of entry n's widgets (all of them) and marks the
// entry used in the list manager when any was set.
void rds_eon_mark_used(Model& model, int32_t n);

// ---- Station page --------------------------------------------------------------------------
// The on-air displays (PI, PS, RadioText while RadioText is on, clock time
// while it is sent): the widget takes the encoder's current value.
void rds_refresh_current(RdsPageFields& rds, RdsPagesPort& port, Widget* w);
// Index 0-3 of a "UECP is connected" display; -1 for other widgets.
int32_t rds_connected_index(const Widget* w);
// After the last widget of a slow-labelling set (ECC, language, EWS: the code
// widget; PIN: the minute): takes the changed flags of every widget of the set
// and, when any was set, sends the set (-1 while its switch is off; the PIN
// also into the mirror). The switches are read by value, not enabled state.
void rds_slow_labelling_set(Model& model, RdsPageFields& rds, RdsPagesPort& port, int32_t last_id);
// A group-sequence text parsed and handed on: the main sequence (empty on any
// error) and the extended sequence's follower lists (all empty on any error or
// with 32 entries or more).
void rds_send_main_sequence(RdsPagesPort& port, const char* text);
void rds_send_extended_sequence(RdsPagesPort& port, const char* text);

// ---- Alternative frequencies ---------------------------------------------------------------
// The kind (0 same programme, 1 regional) and index k of a method-B flag
// widget, read from its key ("AFBS<875 + k>", "AFBL<875 + k>"); false for others.
bool rds_afb_flag_position(const Widget* w, int32_t* kind, int32_t* k);

// ---- Group counts on the monitoring page ---------------------------------------------------
// A count display (NOSAVEPARAM_RDS_COUNT_<t>A / B) takes the text of its
// group's count among all 32; false for other widgets.
bool rds_set_count_text(RdsPagesPort& port, Widget* w);
// Entry n's row is listed by the EON list manager (its widgets are shown).
bool rds_eon_row_listed(PassContext& ctx, int32_t n);
