// What the BUTTONS page reads and asks of the instance behind its Model (see
// pages/buttons_page.h). Kept free of the page creator's headers so that the
// instance can implement it.
#pragma once

#include <cstdint>
#include <string>

class Model;
class PresetBrowserHost;
struct ConfigFields;

class ButtonsPageHost {
public:
    virtual ~ButtonsPageHost() = default;

    // ---- read when the page is made and by its passes ----
    // The update-notification byte of the instance.
    virtual bool UpdateNotice() const = 0;
    virtual void SetUpdateNotice(bool on) = 0;
    // The preset store's selected-preset text (at most 64 characters are used).
    virtual std::string SelectedPresetText() const = 0;
    virtual void SetSelectedPresetText(const std::string& text) = 0;
    // What the preset browser widget works on (null: a browser without store).
    virtual PresetBrowserHost* PresetBrowser() { return nullptr; }
    // The FM output flag of the parameter set.
    virtual bool FmOutput() const { return false; }
    // The main chain's per-block flag for output mode 2.
    virtual bool MainOutputMode2() const { return false; }
    // The parameter set's no-overlap flag (fast over indication of the output meter).
    virtual bool NoOverlap() const { return false; }
    // The chain's AGC compressor runs its wideband stage.
    virtual bool WidebandAgcRunning() const { return false; }

    // ---- what the callbacks act on ----
    // The Model of the page and the pages' own record whose BUTTONS values
    // the callbacks clear.
    virtual Model* PageModel() = 0;
    virtual ConfigFields* ConfigValues() = 0;
    // "Clear recent presets": every entry's recent-use number and text to -1
    // and the store's last number to -1, all under the store's lock; false
    // (nothing touched) when the lock could not be had.
    virtual bool ClearRecentPresets() = 0;
    // Sets the close request of the instance's host object; false when the
    // instance has none.
    virtual bool RequestClose() { return false; }
    // Applies (yes) or keeps (no) the default crossover frequencies of the
    // section of band question kind 0, 2, 3, 4 or 5.
    virtual void AnswerBandQuestion(int32_t kind, bool yes) { (void)kind; (void)yes; }
    // Copies every Multiband Compressor 1 setting to Multiband Compressor 2.
    virtual void CopyMultibandSettings() {}
    // "Reset medians" of the configuration page: the multiband compressors of
    // the processing restart their gains and level statistics (at their next
    // block); false when the instance has no processing to reset.
    virtual bool ResetMedians() { return false; }
};

