// The inside of a multiband compressor as its own checks look at it: the
// per-block state a single output or expansion step reads and leaves, the
// band engines, the coupling and the meters, each by reference. Everything
// else goes through the module's interface.
#pragma once

#include "modules/dynamics/multiband_compressor.h"

class MultibandCompressorTestView {
public:
    explicit MultibandCompressorTestView(MultibandCompressor& m) : m_(m) {}

private:
    MultibandCompressor& m_;

public:
#define KV_MB_VIEW(field) decltype(MultibandCompressor::field)& field = m_.field;
    // The block's values and derived state.
    KV_MB_VIEW(outputValues)
    KV_MB_VIEW(compressorType)
    KV_MB_VIEW(bandActive)
    KV_MB_VIEW(activeBands)
    KV_MB_VIEW(blockN)
    KV_MB_VIEW(blockFlag)
    KV_MB_VIEW(sampleRate)
    KV_MB_VIEW(inputSamples)
    KV_MB_VIEW(bandDriveWeight)
    KV_MB_VIEW(bandOutputWeight)
    KV_MB_VIEW(pairChannelBandWork)
    // Band engines, band signals and the split tables.
    KV_MB_VIEW(gainEngine)
    KV_MB_VIEW(envEngine)
    KV_MB_VIEW(bandSignal)
    KV_MB_VIEW(live)
    KV_MB_VIEW(shapesReady)
    KV_MB_VIEW(forceCheck)
    KV_MB_VIEW(resetPending)
    KV_MB_VIEW(resetsDone)
    KV_MB_VIEW(publishCount)
    // Coupling and links.
    KV_MB_VIEW(couplingWeight)
    KV_MB_VIEW(couplingActive)
    KV_MB_VIEW(couplingBuilds)
    KV_MB_VIEW(monitorActive)
    KV_MB_VIEW(bandCoupled)
    KV_MB_VIEW(anyCoupled)
    KV_MB_VIEW(directCoupling)
    KV_MB_VIEW(linkedGainMeter)
    // Gate side chain and spectral balance.
    KV_MB_VIEW(gateControl)
    KV_MB_VIEW(gateEnvelope)
    KV_MB_VIEW(balanceFactor)
    KV_MB_VIEW(balanceGain)
    KV_MB_VIEW(balanceChunkCount)
    // Output stage, clip and meters.
    KV_MB_VIEW(outputCurve)
    KV_MB_VIEW(bandClipMeter)
    KV_MB_VIEW(clipTransforms)
    KV_MB_VIEW(meterReduction)
    KV_MB_VIEW(gainHistogram)
    KV_MB_VIEW(gainHistogramCount)
    KV_MB_VIEW(ditherState)
    // Expansion path and the band gains on the stream.
    KV_MB_VIEW(expansionLevel)
    KV_MB_VIEW(expansionState)
    KV_MB_VIEW(expansionDepth)
    KV_MB_VIEW(expansionMeter)
    KV_MB_VIEW(expansionGain)
    KV_MB_VIEW(expansionBandGain)
    KV_MB_VIEW(expansionFollowerSaved)
    KV_MB_VIEW(expansionRatio)
    KV_MB_VIEW(expansionClipMeter)
    KV_MB_VIEW(jumpScale)
    KV_MB_VIEW(streamGains)
    KV_MB_VIEW(streamGainSaved)
    KV_MB_VIEW(streamGainSeen)
#undef KV_MB_VIEW
};

// The view of `m` (or of *m).
inline MultibandCompressorTestView inside(MultibandCompressor& m) { return MultibandCompressorTestView(m); }
inline MultibandCompressorTestView inside(MultibandCompressor* m) { return MultibandCompressorTestView(*m); }
