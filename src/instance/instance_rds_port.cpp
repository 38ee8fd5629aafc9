// The RDS pages' view of an instance's RDS encoder (see instance_rds_port.h).
#include "instance/instance_rds_port.h"

#include <cstring>

#include "engine/parset.h"
#include "rds/fm_rds.h"

namespace {
// Every action is dropped without an encoder (an instance without one).
#define KV_ENC                                \
    FmRds* const r = rds();                   \
    if (!r || !r->encoder) return;            \
    RdsEncoder& e = *r->encoder
}  // namespace

// Looked up again on each call instead of being kept, so the port follows the parameter set's
// current fm_rds. Null without a parameter set or without an fm_rds; KV_ENC builds on this and
// also checks the encoder.
FmRds* InstanceRdsPort::rds() const { return parset_ ? parset_->fm_rds : nullptr; }

// 0 is also the answer when there is no encoder.
int32_t InstanceRdsPort::CurrentPi() { return rds() && rds()->encoder ? rds()->encoder->CurrentPi() : 0; }

void InstanceRdsPort::CurrentPsText(char* out, int32_t capacity) {
    // Must come before KV_ENC, which may return from the method: the caller then still gets an
    // empty, terminated string.
    if (capacity > 0) out[0] = '\0';
    KV_ENC;
    // Selector 0 is the programme service text and 1 the radiotext, as in InstanceRdsTexts below.
    // The null stands where TakeChanged passes its flag: no change report is wanted here.
    e.CurrentText(0, out, capacity, nullptr);
}

void InstanceRdsPort::CurrentRtText(char* out, int32_t capacity) {
    if (capacity > 0) out[0] = '\0';
    KV_ENC;
    e.CurrentText(1, out, capacity, nullptr);
}

bool InstanceRdsPort::LatestClockTimeText(char* out, int32_t capacity) {
    if (capacity > 0) out[0] = '\0';
    // The check is written out because KV_ENC returns without a value, which a method with a
    // result can't use.
    if (!rds() || !rds()->encoder) return false;
    return rds()->encoder->LatestClockTimeText(out, capacity, nullptr);
}

bool InstanceRdsPort::IsTaActive() { return rds() && rds()->encoder && rds()->encoder->IsTaActive(); }

int64_t InstanceRdsPort::GroupCounter(int32_t type, int32_t version) {
    return rds() && rds()->encoder ? rds()->encoder->GroupCounter(type, version) : 0;
}

void InstanceRdsPort::ResetGroupCounters() {
    KV_ENC;
    e.ResetGroupCounters();
}

void InstanceRdsPort::SetPi(int32_t pi) {
    KV_ENC;
    // The PI is held in two places, the FmRds and its encoder, and both are set together. Without
    // an encoder neither changes.
    rds()->pi = pi;
    e.SetPi(pi);
}

void InstanceRdsPort::SetTextTemplate(int32_t generator, const char* text) {
    // Goes to the FmRds and not straight to the encoder, so it is passed on even while the encoder
    // is null.
    if (rds()) rds()->SetTextTemplate(generator, text);
}

// Defines one setter that hands its single value to the encoder unchanged. `name` is the port's
// method and `call` the encoder's, so the two could differ.
#define KV_FORWARD(name, type, call) \
    void InstanceRdsPort::name(type v) { \
        KV_ENC;                          \
        e.call(v);                       \
    }
KV_FORWARD(SetLongPsEnabled, bool, SetLongPsEnabled)
KV_FORWARD(SetLongPsText, const char*, SetLongPsText)
KV_FORWARD(SetInputEncoding, int32_t, SetInputEncoding)
KV_FORWARD(SetRtEnabled, bool, SetRtEnabled)
KV_FORWARD(SetPty, int32_t, SetPty)
KV_FORWARD(SetDynamicPty, bool, SetDynamicPty)
KV_FORWARD(SetPtynEnabled, bool, SetPtynEnabled)
KV_FORWARD(SetTp, bool, SetTp)
KV_FORWARD(SetTa, bool, SetTa)
KV_FORWARD(SetMusic, bool, SetMusic)
KV_FORWARD(SetArtificialHead, bool, SetArtificialHead)
KV_FORWARD(SetCompressed, bool, SetCompressed)
KV_FORWARD(SetClockTimeEnabled, bool, SetClockTimeEnabled)
KV_FORWARD(SetGroupSequenceEnabled, bool, SetGroupSequenceEnabled)
KV_FORWARD(SetPin, int32_t, SetPin)
KV_FORWARD(SetAfMethod, int32_t, SetAfMethod)
KV_FORWARD(SetEonEnabled, bool, SetEonEnabled)
KV_FORWARD(SetEonFilterPsn, bool, SetEonFilterPsn)
#undef KV_FORWARD

void InstanceRdsPort::SetTaTimeoutEnabled(bool on) {
    KV_ENC;
    // The encoder takes switch and time in one call, but the pages set them separately, so each
    // setter keeps its half and sends both. After SetTaTimeout(30), switching on sends (true, 30).
    // KV_ENC stands first, so without an encoder the kept half stays as it was.
    ta_timeout_on_ = on;
    e.SetTaTimeout(ta_timeout_on_, ta_timeout_seconds_);
}

void InstanceRdsPort::SetTaTimeout(float seconds) {
    KV_ENC;
    ta_timeout_seconds_ = seconds;
    e.SetTaTimeout(ta_timeout_on_, ta_timeout_seconds_);
}

void InstanceRdsPort::SetMainGroupSequence(const int32_t* codes, int32_t count) {
    KV_ENC;
    e.SetGroupSequence(codes, count);
}

void InstanceRdsPort::SetExtendedGroupSequence(const RdsFollowerTable& table) {
    KV_ENC;
    // The loop skips codes with an empty list, so without this clearing a code whose list has
    // become empty would keep its earlier alternatives.
    e.ClearAlternatives();
    for (int32_t code = 0; code < RdsFollowerTable::kCodes; ++code)
        if (table.length[code] > 0) e.SetAlternatives(code, table.codes[code], table.length[code]);
}

void InstanceRdsPort::SetSlowLabelling(int32_t variant, int32_t code) {
    KV_ENC;
    e.SetSlowLabelling(variant, code);
}

void InstanceRdsPort::SetAf(int32_t n, int32_t code) {
    KV_ENC;
    e.SetAf(n, code);
}

void InstanceRdsPort::SetAfTuningFrequency(int32_t code) {
    KV_ENC;
    // The first argument is fixed at 0 here and in SetAfMethodBFlag; the port's callers have no
    // say in it.
    e.SetAfTuningFrequency(0, code);
}

void InstanceRdsPort::SetAfMethodBFlag(int32_t kind, int32_t index, bool flag) {
    KV_ENC;
    e.SetAfMethodBFlag(0, kind, index, flag);
}

void InstanceRdsPort::SetAfMethodBList(int32_t set, int32_t part, const char* text) {
    // Handed over as text to the FmRds, so like the text templates it needs no encoder check here.
    if (rds()) rds()->SetAfMethodBList(set, part, text);
}

void InstanceRdsPort::SetEonItemEnabled(int32_t n, bool on) {
    KV_ENC;
    e.SetEonItemEnabled(n, on);
}

void InstanceRdsPort::SetEonPsn(int32_t n, int32_t psn) {
    KV_ENC;
    e.SetEonPsn(n, psn);
}

// Unlike KV_FORWARD it uses one name for both sides, so the encoder's method must be called the
// same as the port's. `source` and `index` are passed on without a range check.
#define KV_EON(name, type)                                                \
    void InstanceRdsPort::name(int32_t source, int32_t index, type v) {   \
        KV_ENC;                                                           \
        e.name(source, index, v);                                         \
    }
KV_EON(SetEonPs, const char*)
KV_EON(SetEonPi, int32_t)
KV_EON(SetEonPty, int32_t)
KV_EON(SetEonSendPin, bool)
KV_EON(SetEonPin, int32_t)
KV_EON(SetEonTp, bool)
KV_EON(SetEonTa, bool)
KV_EON(SetEonSendLinkage, bool)
KV_EON(SetEonLinkage, int32_t)
KV_EON(SetEon14BBurst, bool)
#undef KV_EON

void InstanceRdsPort::SetEonAfCount(int32_t source, int32_t index, int32_t count) {
    // A count of 0 sends a null list of length 0; a count of 3 ends without any call to the
    // encoder.
    KV_ENC;
    // Only a cleared list comes this way; a list is loaded whole from its text.
    if (count <= 0) e.SetEonMappedFrequencies(source, index, nullptr, 0);
}

void InstanceRdsPort::SetEonAfText(int32_t n, const char* text) {
    // The whole list travels as text through the FmRds, the counterpart to the clearing in
    // SetEonAfCount.
    if (rds()) rds()->SetEonAfText(n, text);
}

// ---- the RDS display ----

FmRds* InstanceRdsTexts::rds() const { return parset_ ? parset_->fm_rds : nullptr; }

// Returns the length in bytes without the closing zero, so "ROCK FM" gives 7. 0 means an unusable
// buffer, no encoder or an empty text.
int32_t InstanceRdsTexts::CopyText(Text which, char* dest, int32_t capacity) {
    if (!dest || capacity < 1) return 0;
    dest[0] = '\0';
    FmRds* r = rds();
    if (!r || !r->encoder) return 0;
    if (which == kClockTime) {
        r->encoder->LatestClockTimeText(dest, capacity, nullptr);
    } else {
        // Whatever is neither the clock time nor the programme service is read as radiotext.
        r->encoder->CurrentText(which == kProgrammeService ? 0 : 1, dest, capacity, nullptr);
    }
    // The count is bounded by the buffer size, so it can't run past the end of `dest`.
    return static_cast<int32_t>(strnlen(dest, static_cast<size_t>(capacity)));
}

bool InstanceRdsTexts::TakeChanged(Text which) {
    FmRds* r = rds();
    if (!r || !r->encoder) return false;
    // Starts as false, so no change is reported if the encoder leaves the flag alone.
    bool changed = false;
    // Only the flag is wanted; the text copied here is thrown away, so it doesn't matter if it is
    // cut at 64 bytes.
    char scratch[64];
    if (which == kClockTime) {
        r->encoder->LatestClockTimeText(scratch, sizeof scratch, &changed);
    } else {
        r->encoder->CurrentText(which == kProgrammeService ? 0 : 1, scratch, sizeof scratch, &changed);
    }
    return changed;
}
