// What the RDS data pages use of the RDS encoder: its state on air and the
// actions that hand it a setting. The pages own this interface; the instance
// that owns the encoder implements it and returns it from
// PassHost::RdsPort(). Without one (a Model without processing, most tests)
// the pages use the base class: nothing on air, every action dropped.
//
// The pages keep the mirror of the settings themselves (RdsMirror in the
// parameter set's page fields): they call an action only when a widget
// differs from the mirror, after writing the mirror.
#pragma once

#include <cstdint>

// The extended group sequence: for each of the 32 group codes (type x 2 +
// version, version 0 = A, 1 = B) the codes that follow it.
struct RdsFollowerTable {
    static constexpr int32_t kCodes = 32;
    static constexpr int32_t kMaxFollowers = 32;
    int32_t length[kCodes] = {};
    int32_t codes[kCodes][kMaxFollowers] = {};
};

class RdsPagesPort {
public:
    virtual ~RdsPagesPort() = default;

    // ---- On air -----------------------------------------------------------------------
    // The PI sent now.
    virtual int32_t CurrentPi() { return 0; }
    // The PS and RadioText on air, copied into `out` (`capacity` bytes with the
    // terminator); empty when nothing is sent.
    virtual void CurrentPsText(char* out, int32_t capacity);
    virtual void CurrentRtText(char* out, int32_t capacity);
    // The latest clock-time text; false (out empty) when there is none.
    virtual bool LatestClockTimeText(char* out, int32_t capacity);
    // The TA time-out is counting.
    virtual bool IsTaActive() { return false; }
    // Non-zero while the basic RDS settings are locked.
    virtual int32_t LockState() { return 0; }
    // Groups of `type` (0-15), `version` (0 A, 1 B) sent since the last reset.
    virtual int64_t GroupCounter(int32_t /*type*/, int32_t /*version*/) { return 0; }
    virtual void ResetGroupCounters() {}

    // ---- Station and texts --------------------------------------------------------------
    virtual void SetPi(int32_t /*pi*/) {}
    // generator 0 PS, 1 RadioText, 3 PTYN; an empty text is sent as one space.
    virtual void SetTextTemplate(int32_t /*generator*/, const char* /*text*/) {}
    virtual void SetLongPsEnabled(bool /*on*/) {}
    virtual void SetLongPsText(const char* /*text*/) {}
    // The input encoding of the PS, RadioText and PTYN text expanders.
    virtual void SetInputEncoding(int32_t /*encoding*/) {}
    virtual void SetRtEnabled(bool /*on*/) {}
    virtual void SetPty(int32_t /*pty*/) {}
    virtual void SetDynamicPty(bool /*on*/) {}
    virtual void SetPtynEnabled(bool /*on*/) {}
    virtual void SetTp(bool /*on*/) {}
    // Also arms the TA time-out countdown.
    virtual void SetTa(bool /*on*/) {}
    virtual void SetTaTimeoutEnabled(bool /*on*/) {}
    virtual void SetTaTimeout(float /*seconds*/) {}
    virtual void SetMusic(bool /*on*/) {}
    virtual void SetArtificialHead(bool /*on*/) {}
    virtual void SetCompressed(bool /*on*/) {}
    virtual void SetClockTimeEnabled(bool /*on*/) {}
    virtual void SetGroupSequenceEnabled(bool /*on*/) {}
    // The main group sequence: `count` codes (0 = empty sequence).
    virtual void SetMainGroupSequence(const int32_t* /*codes*/, int32_t /*count*/) {}
    virtual void SetExtendedGroupSequence(const RdsFollowerTable& /*table*/) {}
    // variant 0 ECC, 3 language code, 7 EWS; code -1 = not sent.
    virtual void SetSlowLabelling(int32_t /*variant*/, int32_t /*code*/) {}
    // day x 2048 + hour x 64 + minute, -1 = not sent; restarts the PIN repetition.
    virtual void SetPin(int32_t /*pin*/) {}

    // ---- Alternative frequencies -----------------------------------------------------------
    virtual void SetAfMethod(int32_t /*method*/) {}
    virtual void SetAf(int32_t /*n*/, int32_t /*code*/) {}
    virtual void SetAfTuningFrequency(int32_t /*code*/) {}
    // kind 0 same programme / 1 regional variant, index 0-205.
    virtual void SetAfMethodBFlag(int32_t /*kind*/, int32_t /*index*/, bool /*flag*/) {}
    // set 0-4, part 0 main / 1 same / 2 regional: the text is parsed into the
    // encoder's method-B lists.
    virtual void SetAfMethodBList(int32_t /*set*/, int32_t /*part*/, const char* /*text*/) {}

    // ---- Enhanced Other Networks ------------------------------------------------------------
    // source 0 = entry n of the pages (slot by the entry's PSN), 1 = a slot.
    virtual void SetEonEnabled(bool /*on*/) {}
    virtual void SetEonFilterPsn(bool /*on*/) {}
    virtual void SetEonItemEnabled(int32_t /*n*/, bool /*on*/) {}
    virtual void SetEonPsn(int32_t /*n*/, int32_t /*psn*/) {}
    virtual void SetEonPs(int32_t /*source*/, int32_t /*index*/, const char* /*text*/) {}
    virtual void SetEonPi(int32_t /*source*/, int32_t /*index*/, int32_t /*pi*/) {}
    virtual void SetEonPty(int32_t /*source*/, int32_t /*index*/, int32_t /*pty*/) {}
    virtual void SetEonSendPin(int32_t /*source*/, int32_t /*index*/, bool /*on*/) {}
    virtual void SetEonPin(int32_t /*source*/, int32_t /*index*/, int32_t /*pin*/) {}
    virtual void SetEonTp(int32_t /*source*/, int32_t /*index*/, bool /*on*/) {}
    virtual void SetEonTa(int32_t /*source*/, int32_t /*index*/, bool /*on*/) {}
    virtual void SetEonSendLinkage(int32_t /*source*/, int32_t /*index*/, bool /*on*/) {}
    virtual void SetEonLinkage(int32_t /*source*/, int32_t /*index*/, int32_t /*linkage*/) {}
    virtual void SetEon14BBurst(int32_t /*source*/, int32_t /*index*/, bool /*on*/) {}
    virtual void SetEonAfCount(int32_t /*source*/, int32_t /*index*/, int32_t /*count*/) {}
    // Parses entry n's AF text and loads its AF lists into the encoder.
    virtual void SetEonAfText(int32_t /*n*/, const char* /*text*/) {}
};
