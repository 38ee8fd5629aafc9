// DisplayBuffer: the drawing side shared by the graph widgets (waveforms,
// goniometer, MPX spectrum, declipper window).
//
// A graph widget derives from DisplayBuffer as its second base. The buffer
// keeps one DisplayView per view (the window each browser view shows and how
// many of its samples are new) and asks the widget for its data through eight
// virtual operations. RasterizeView turns the window held in the scratch's
// `samples` (and the marks in `marks`) into per-column brightness spans.
#pragma once

#include <cstdint>

#include "model/widget.h"
#include "model/widgets/canvas.h"

class DisplayBuffer;

struct DisplayView {
    float delay = 0.0f;      // display delay of the window after clamping, seconds
    int32_t count = 0;       // samples in the window, at most kMaxDisplaySamples
    int32_t fresh = -1;      // samples new since the last picture; -1 = send it whole
    bool needsMarks = false; // the window needs the mark buffer
    int32_t markShift = 0;   // the mark source has 2^markShift times fewer samples
    int32_t view = 0;        // the record's own view number
    DisplayBuffer* owner = nullptr;

    // Decides the window (delay and count) for the view and how many of its
    // samples are new: asks the owner for enough history, takes the view's
    // snapshot and adds the new samples to `fresh`.
    void Refresh();
};

class DisplayBuffer {
public:
    explicit DisplayBuffer(Widget* owner_widget);
    virtual ~DisplayBuffer() = default;
    DisplayBuffer(const DisplayBuffer&) = delete;
    DisplayBuffer& operator=(const DisplayBuffer&) = delete;

    // Window length in seconds (negative: a fixed number of samples).
    virtual float GetInterval() const = 0;
    // Samples in the window.
    virtual int32_t GetSampleCount() const = 0;
    virtual bool NeedsMarkBuffer() const = 0;
    // Tells the sources how much history the view needs; true when they hold it.
    virtual bool RequestHistory(int32_t count, float delay) = 0;
    // Takes the view's snapshot of the sources (trigger search, new samples).
    virtual void CaptureView(int32_t view, int32_t count, int32_t* markShift, float delay) = 0;
    // Returns and clears the samples new for the view since the last capture
    // (-1 = unknown: the picture is sent whole).
    virtual int32_t TakeNewSamples(int32_t view) { (void)view; return -1; }
    // The window is aligned on a trigger point and always sent whole.
    virtual bool IsTriggered() const = 0;
    // The widget draws marks from a second source.
    virtual bool HasMarks() const = 0;

    // Fills the scratch's column records and header values for samples
    // first .. count-1 of the view's window (the scratch's `samples` hold the
    // window, `marks` the mark samples), for a canvas width x height.
    void RasterizeView(int32_t view, int32_t width, int32_t height, int32_t first, DisplayScratch& scratch);

    // Display delay of a view from the instance (0 without one; never negative).
    float InstanceDelay(int32_t view) const;

    Widget* owner;
    DisplayView views[kViewCount];
};
