// The RDS pages' view of an instance's RDS encoder (see pages/rds_port.h): the
// on-air state read from the encoder and every page action handed to it.
#pragma once

#include "model/widgets/spectrum_widgets.h"
#include "pages/rds_port.h"

class FmRds;
class ParSet;

class InstanceRdsPort : public RdsPagesPort {
public:
    // The RDS object is looked up at every call: the instance build makes it
    // after the pages may have taken this port.
    explicit InstanceRdsPort(ParSet* parset) : parset_(parset) {}

    int32_t CurrentPi() override;
    void CurrentPsText(char* out, int32_t capacity) override;
    void CurrentRtText(char* out, int32_t capacity) override;
    bool LatestClockTimeText(char* out, int32_t capacity) override;
    bool IsTaActive() override;
    int64_t GroupCounter(int32_t type, int32_t version) override;
    void ResetGroupCounters() override;

    void SetPi(int32_t pi) override;
    void SetTextTemplate(int32_t generator, const char* text) override;
    void SetLongPsEnabled(bool on) override;
    void SetLongPsText(const char* text) override;
    void SetInputEncoding(int32_t encoding) override;
    void SetRtEnabled(bool on) override;
    void SetPty(int32_t pty) override;
    void SetDynamicPty(bool on) override;
    void SetPtynEnabled(bool on) override;
    void SetTp(bool on) override;
    void SetTa(bool on) override;
    void SetTaTimeoutEnabled(bool on) override;
    void SetTaTimeout(float seconds) override;
    void SetMusic(bool on) override;
    void SetArtificialHead(bool on) override;
    void SetCompressed(bool on) override;
    void SetClockTimeEnabled(bool on) override;
    void SetGroupSequenceEnabled(bool on) override;
    void SetMainGroupSequence(const int32_t* codes, int32_t count) override;
    void SetExtendedGroupSequence(const RdsFollowerTable& table) override;
    void SetSlowLabelling(int32_t variant, int32_t code) override;
    void SetPin(int32_t pin) override;

    void SetAfMethod(int32_t method) override;
    void SetAf(int32_t n, int32_t code) override;
    void SetAfTuningFrequency(int32_t code) override;
    void SetAfMethodBFlag(int32_t kind, int32_t index, bool flag) override;
    void SetAfMethodBList(int32_t set, int32_t part, const char* text) override;

    void SetEonEnabled(bool on) override;
    void SetEonFilterPsn(bool on) override;
    void SetEonItemEnabled(int32_t n, bool on) override;
    void SetEonPsn(int32_t n, int32_t psn) override;
    void SetEonPs(int32_t source, int32_t index, const char* text) override;
    void SetEonPi(int32_t source, int32_t index, int32_t pi) override;
    void SetEonPty(int32_t source, int32_t index, int32_t pty) override;
    void SetEonSendPin(int32_t source, int32_t index, bool on) override;
    void SetEonPin(int32_t source, int32_t index, int32_t pin) override;
    void SetEonTp(int32_t source, int32_t index, bool on) override;
    void SetEonTa(int32_t source, int32_t index, bool on) override;
    void SetEonSendLinkage(int32_t source, int32_t index, bool on) override;
    void SetEonLinkage(int32_t source, int32_t index, int32_t linkage) override;
    void SetEon14BBurst(int32_t source, int32_t index, bool on) override;
    void SetEonAfCount(int32_t source, int32_t index, int32_t count) override;
    void SetEonAfText(int32_t n, const char* text) override;

private:
    FmRds* rds() const;

    ParSet* parset_;
    bool ta_timeout_on_ = false;
    float ta_timeout_seconds_ = 120.0f;
};

// The RDS display's view of the instance's RDS encoder: the programme service
// text, the RadioText and the latest clock-time text on air, each with the
// encoder's changed flag (taken when read). The encoder keeps no change
// counter of its own: its changed flags say when the texts on air change, and
// the counter stays 0.
class InstanceRdsTexts : public RdsTextSource {
public:
    explicit InstanceRdsTexts(ParSet* parset) : parset_(parset) {}

    int32_t CopyText(Text which, char* dest, int32_t capacity) override;
    bool TakeChanged(Text which) override;
    int32_t ChangeCounter() const override { return 0; }

private:
    FmRds* rds() const;
    ParSet* parset_;
};
