// The inside of a multiband compressor as its own checks look at it: the
// per-block state a single output or expansion step reads and leaves, the
// band engines, the coupling and the meters, each by reference. Everything
// else goes through the module's interface.
#pragma once

#include "modules/dynamics/multiband_compressor.h"
#include "support/module_test_view.h"

class MultibandCompressorTestView : public TestView<MultibandCompressor> {
public:
    using TestView::TestView;

    // The block's values and derived state.
    KV_TEST_VIEW(MultibandCompressor, outputValues)
    KV_TEST_VIEW(MultibandCompressor, compressorType)
    KV_TEST_VIEW(MultibandCompressor, bandActive)
    KV_TEST_VIEW(MultibandCompressor, activeBands)
    KV_TEST_VIEW(MultibandCompressor, blockN)
    KV_TEST_VIEW(MultibandCompressor, blockFlag)
    KV_TEST_VIEW(MultibandCompressor, sampleRate)
    KV_TEST_VIEW(MultibandCompressor, inputSamples)
    KV_TEST_VIEW(MultibandCompressor, bandDriveWeight)
    KV_TEST_VIEW(MultibandCompressor, bandOutputWeight)
    KV_TEST_VIEW(MultibandCompressor, pairChannelBandWork)
    KV_TEST_VIEW(MultibandCompressor, bandShareStart)
    // Band engines, band signals and the split tables.
    KV_TEST_VIEW(MultibandCompressor, gainEngine)
    KV_TEST_VIEW(MultibandCompressor, envEngine)
    KV_TEST_VIEW(MultibandCompressor, bandSignal)
    KV_TEST_VIEW(MultibandCompressor, live)
    KV_TEST_VIEW(MultibandCompressor, shapesReady)
    KV_TEST_VIEW(MultibandCompressor, forceCheck)
    KV_TEST_VIEW(MultibandCompressor, resetPending)
    KV_TEST_VIEW(MultibandCompressor, resetsDone)
    KV_TEST_VIEW(MultibandCompressor, publishCount)
    // Coupling and links.
    KV_TEST_VIEW(MultibandCompressor, couplingWeight)
    KV_TEST_VIEW(MultibandCompressor, couplingActive)
    KV_TEST_VIEW(MultibandCompressor, couplingBuilds)
    KV_TEST_VIEW(MultibandCompressor, monitorActive)
    KV_TEST_VIEW(MultibandCompressor, bandCoupled)
    KV_TEST_VIEW(MultibandCompressor, anyCoupled)
    KV_TEST_VIEW(MultibandCompressor, directCoupling)
    KV_TEST_VIEW(MultibandCompressor, linkedGainMeter)
    // Gate side chain and spectral balance.
    KV_TEST_VIEW(MultibandCompressor, gateControl)
    KV_TEST_VIEW(MultibandCompressor, gateEnvelope)
    KV_TEST_VIEW(MultibandCompressor, balanceFactor)
    KV_TEST_VIEW(MultibandCompressor, balanceGain)
    KV_TEST_VIEW(MultibandCompressor, balanceChunkCount)
    // Output stage, clip and meters.
    KV_TEST_VIEW(MultibandCompressor, outputCurve)
    KV_TEST_VIEW(MultibandCompressor, bandClipMeter)
    KV_TEST_VIEW(MultibandCompressor, clipTransforms)
    KV_TEST_VIEW(MultibandCompressor, meterReduction)
    KV_TEST_VIEW(MultibandCompressor, gainHistogram)
    KV_TEST_VIEW(MultibandCompressor, gainHistogramCount)
    KV_TEST_VIEW(MultibandCompressor, ditherState)
    // Expansion path and the band gains on the stream.
    KV_TEST_VIEW(MultibandCompressor, expansionLevel)
    KV_TEST_VIEW(MultibandCompressor, expansionState)
    KV_TEST_VIEW(MultibandCompressor, expansionDepth)
    KV_TEST_VIEW(MultibandCompressor, expansionMeter)
    KV_TEST_VIEW(MultibandCompressor, expansionGain)
    KV_TEST_VIEW(MultibandCompressor, expansionBandGain)
    KV_TEST_VIEW(MultibandCompressor, expansionFollowerSaved)
    KV_TEST_VIEW(MultibandCompressor, expansionRatio)
    KV_TEST_VIEW(MultibandCompressor, expansionClipMeter)
    KV_TEST_VIEW(MultibandCompressor, jumpScale)
    KV_TEST_VIEW(MultibandCompressor, streamGains)
    KV_TEST_VIEW(MultibandCompressor, streamGainSaved)
    KV_TEST_VIEW(MultibandCompressor, streamGainSeen)
};

template <>
struct TestViewOf<MultibandCompressor> {
    using type = MultibandCompressorTestView;
};
