// The members of the band-envelope engine that its own checks (and those of
// its owner) look at, by reference (see support/module_test_view.h).
#pragma once

#include "modules/dynamics/band_envelope_engine.h"
#include "support/module_test_view.h"

class BandEnvelopeEngineTestView : public TestView<BandEnvelopeEngine> {
public:
    using TestView::TestView;

    // Output rows and band-core rows.
    KV_TEST_VIEW(BandEnvelopeEngine, stagedGain)
    KV_TEST_VIEW(BandEnvelopeEngine, lookaheadGain)
    KV_TEST_VIEW(BandEnvelopeEngine, levelWork)
    KV_TEST_VIEW(BandEnvelopeEngine, detectorHistory)
    // Gain law, soft knee and detector weighting.
    KV_TEST_VIEW(BandEnvelopeEngine, gainLawTable)
    KV_TEST_VIEW(BandEnvelopeEngine, kneeTable)
    KV_TEST_VIEW(BandEnvelopeEngine, binWeight)
    // Kernel records.
    KV_TEST_VIEW(BandEnvelopeEngine, kernelParams)
    KV_TEST_VIEW(BandEnvelopeEngine, kernelState)
    // Per-block fields.
    KV_TEST_VIEW(BandEnvelopeEngine, gainWork)
    KV_TEST_VIEW(BandEnvelopeEngine, peakLevel)
    KV_TEST_VIEW(BandEnvelopeEngine, envLevel)
    KV_TEST_VIEW(BandEnvelopeEngine, linkByMaximum)
    KV_TEST_VIEW(BandEnvelopeEngine, densityComp)
    // Look-ahead kernel.
    KV_TEST_VIEW(BandEnvelopeEngine, transientRow)
    KV_TEST_VIEW(BandEnvelopeEngine, rampDelayed)
    KV_TEST_VIEW(BandEnvelopeEngine, rampNew)
    KV_TEST_VIEW(BandEnvelopeEngine, envelopeRow)
    KV_TEST_VIEW(BandEnvelopeEngine, boostRow)
    KV_TEST_VIEW(BandEnvelopeEngine, meanLevel)
    KV_TEST_VIEW(BandEnvelopeEngine, gatedBoost)
    KV_TEST_VIEW(BandEnvelopeEngine, prevBoost)
    KV_TEST_VIEW(BandEnvelopeEngine, lookaheadPeak)
    KV_TEST_VIEW(BandEnvelopeEngine, transientHold)
    KV_TEST_VIEW(BandEnvelopeEngine, releaseRampHold)
    KV_TEST_VIEW(BandEnvelopeEngine, floorTracker)
    KV_TEST_VIEW(BandEnvelopeEngine, ceilingTracker)
    KV_TEST_VIEW(BandEnvelopeEngine, dynamicsMeasure)
    KV_TEST_VIEW(BandEnvelopeEngine, cachedLookahead)
    // Ratio tables and the block's arguments.
    KV_TEST_VIEW(BandEnvelopeEngine, mainRatio)
    KV_TEST_VIEW(BandEnvelopeEngine, fastRatio)
    KV_TEST_VIEW(BandEnvelopeEngine, args)
};

template <>
struct TestViewOf<BandEnvelopeEngine> {
    using type = BandEnvelopeEngineTestView;
};
