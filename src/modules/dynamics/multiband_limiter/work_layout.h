// The multiband limiter's work memory and shape tables: where each buffer of a
// block lies in the one allocation the limiter makes at construction (its band
// rows, spectra and transform work), and which rows of the stream split's shape
// table hold what. Shared by the limiter's sources in this folder.
#pragma once

#include <cstdint>

#include "modules/dynamics/multiband_module.h"

namespace multiband_work {

// Layout of the per-block work memory (floats). The band buffers (raw band
// signals, overlap-added ones, limited outputs, the limiter's input and the
// raw tail kept for the next block) hold one row of N floats per channel and
// band: channel c, band k at row 10 c + k. A row is one cache
// line longer than the largest block: the band loop reads and writes the
// same sample of 20 or 30 rows at once, and rows a whole number of 4 KB
// apart would all fall into the same few sets of the first-level cache and
// push each other out.
constexpr int32_t kBandRow = kMultibandMaxBlock + 16;
constexpr int32_t kBandBufferFloats = 2 * kLimiterBands * kBandRow;
constexpr int32_t kSpecFloats = kMultibandMaxBlock + 8;          // one channel spectrum, N + 2 and room
constexpr int32_t kRawOffset = 0;
constexpr int32_t kOlaOffset = kRawOffset + kBandBufferFloats;
constexpr int32_t kOutOffset = kOlaOffset + kBandBufferFloats;
constexpr int32_t kDetOffset = kOutOffset + kBandBufferFloats;
constexpr int32_t kHistOffset = kDetOffset + kBandBufferFloats;
constexpr int32_t kAccOffset = kHistOffset + kBandBufferFloats;
constexpr int32_t kSpecOffset = kAccOffset + 2 * kMultibandMaxBlock;   // input spectra L, R
constexpr int32_t kBandSpecOffset = kSpecOffset + 2 * kSpecFloats;     // band spectra L, R
constexpr int32_t kSumSpecOffset = kBandSpecOffset + 2 * kSpecFloats;  // summed spectra L, R
constexpr int32_t kFftWorkOffset = kSumSpecOffset + 2 * kSpecFloats;   // one transform work area per channel
constexpr int32_t kTailWorkOffset = kFftWorkOffset + 2 * kMultibandMaxBlock;  // per channel: quotients, then block maxima
// s, 1 / s, the W4 they were made from, then each channel / s.
constexpr int32_t kRewindowOffset = kTailWorkOffset + 2 * 2 * kBandRow;
constexpr int32_t kZeroOffset = kRewindowOffset + 5 * kMultibandMaxBlock;  // a band row of zeros, never written
// Per channel: where the joining band's block splits put their overlap-added
// signal, which nobody reads (see SplitChannel).
constexpr int32_t kJoinScratchOffset = kZeroOffset + kBandRow;
constexpr int32_t kWorkFloats = kJoinScratchOffset + 2 * kBandRow;
// Weight rows: the split rows, then the flat-response post filter rows.
constexpr int32_t kWeightFloats = 2 * kLimiterBands * kMultibandWeightRow;
// The heard forms of the streamed bands (rows 0 .. kLimiterBands - 1), the
// rest of each set, the joining band's lower side in either form (what the
// stream takes of the bands below it) and its block split rows in either form
// (its own rows with their lower side flat), then the window the split
// expects. See BuildLayout.
constexpr int32_t kStreamRestRow = kLimiterBands;          // heard rest; + 1: read rest
constexpr int32_t kJoinLowRow = kLimiterBands + 2;         // heard; + 1: read
constexpr int32_t kJoinSplitRow = kLimiterBands + 4;       // heard; + 1: read
constexpr int32_t kStreamWindowRow = kLimiterBands + 6;
constexpr int32_t kStreamShapeFloats = kStreamWindowRow * kMultibandWeightRow + kMultibandMaxBlock;
// A crossover narrower than this many bins lies within a few widths of the
// window's main lobe: split block by block, a held tone's share of the two
// bands then moves with where its period falls in the block, and under two
// band gains the overlap-added sum beats with the block rate.
constexpr int32_t kStreamCrossoverBins = 8;

}  // namespace multiband_work
