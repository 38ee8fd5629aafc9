// Band split of overlapped, windowed blocks that acts on the stream as one
// steady filter per band.
//
// The plain split multiplies the spectrum of the windowed block b x u by the
// band's shape. With bands closer together than the window's main lobe the
// shape changes across a held note, and the result neither stays inside the
// block (the band filter's response wraps round it) nor overlap-adds back to
// a steady note under the output window H1 / b: the band signal beats with
// the block rate.
//
// Here each band filters the unwindowed stream instead:
//  - the analysis signal v is the stream from E samples before the block to
//    its end: the history kept from earlier blocks, then the overlap-add of
//    the previous block's tail and this block's head (b and the previous
//    block's falling edge add up to 1 there), then the block itself divided
//    by max(b, beta) where it falls (the analysis taper a = b / max(b, beta));
//  - v is filtered with a transform of twice the block length, so nothing
//    wraps into the block, and the band signal is b x (filtered v): the block
//    form the band work expects;
//  - what the previous block could not see (the stream under 1 - a of its
//    falling edge and after its end) reaches its last output samples through
//    this block: the same filter on that part of v, laid on the overlap with
//    the weight b x H1(t + hop) / H1(t), so that under the output window it
//    adds H1(t + hop) x the missing part, the previous block's own share.
// Under the output window the two blocks that cover an instant then add up
// to the band filter applied to the stream, as long as the filter's response
// stays within what the blocks see of it: back, the history (E samples);
// ahead, up to where a falls below 1 (the reach Frame() works out). Bands a
// few bins wide have responses much longer than that; cut off, each block
// would cut them at another phase of a held note, and under unequal band
// gains the sum would beat with the block rate. So Plan() fits each band's
// response to the reach: the shape's response under a raised-cosine taper
// that ends at the reach. The taper is 1 at lag 0 and the same for every
// band, so shapes that add up to a constant still do.
//
// Cheaper forms of the same filters, chosen per band set by Plan():
//  - where the shapes add up to one constant on every bin, the last band is
//    that constant times the stream minus the other bands: it needs no
//    transform, and the bands add up to the stream exactly whatever the
//    other bands' forms;
//  - then a band whose shape has fallen kTailFloor below its peak from a
//    quarter of the rate / D on (D = 8, 4 or 2, the largest that holds) is
//    inverse-transformed on a grid D times coarser (its bins below that
//    quarter alone, a transform of span / D points) and brought back to the
//    full rate by cubic interpolation. What it leaves out (its tail above the
//    cut, and the interpolation's error there) lands in the last band, whose
//    gain it then takes: with band gains at most 12 dB apart that moves the
//    response above the cut by less than 0.1 dB. The coarse grid keeps its
//    place on the stream (the hop and the lead are multiples of D), so it is
//    the same filter on every block and adds no block-rate change.
//
// Only framings of at most half overlap (input window b with raised-cosine
// edges over the overlap) are known; Ready() is false for the others and the
// owner keeps its plain split. Nothing allocates after Allocate().
#pragma once

#include <cstdint>

struct RealFftSetup;

class LinearBandSplit {
public:
    static constexpr int32_t kMaxLog2 = 12;              // blocks up to 4,096 samples
    static constexpr int32_t kMaxBlock = 1 << kMaxLog2;
    static constexpr int32_t kSpanFactor = 2;            // transform length / block length
    static constexpr int32_t kMaxSpan = kSpanFactor * kMaxBlock;
    static constexpr float kTaperFloor = 0.1f;           // beta
    static constexpr float kOverlapWeightCap = 20.0f;    // ceiling of b H1(t + hop) / H1(t)
    static constexpr int32_t kMaxBands = 16;
    static constexpr int32_t kMaxDecimation = 8;          // coarsest grid step of a low band
    static constexpr int32_t kGridSteps = 3;              // steps 8, 4 and 2
    static constexpr float kTailFloor = 3.2e-3f;         // -50 dB of the band's peak
    static constexpr int32_t kSpanShapeFloats = kMaxSpan / 2 + 1;

    LinearBandSplit() = default;
    ~LinearBandSplit();
    LinearBandSplit(const LinearBandSplit&) = delete;
    LinearBandSplit& operator=(const LinearBandSplit&) = delete;

    // Buffers and transforms for blocks up to kMaxBlock samples; false when
    // an allocation failed (nothing is then usable).
    bool Allocate();
    // Windows of the framing (no-op when unchanged); a new framing forgets the
    // stream. True when the framing is one the split knows.
    bool Frame(int32_t n, int32_t overlap);
    bool Ready(int32_t n) const { return ready && n == length; }
    // Forgets the stream (the next block starts without history).
    void Reset();

    // Takes the next block of one channel (n samples, as the block carries
    // them) and transforms its analysis signal and the previous block's
    // missing part. Call once per block and channel, before Band(); after
    // blocks that did not pass here, Reset() first.
    void Prepare(int32_t channel, const float* block);
    // Chooses the filters of the band set `shapes` (count shapes of n/2 + 1
    // real weights on the framing's block bins; the weights between them are
    // interpolated) and the form of each; a no-op while the count, the
    // framing and `version` (the owner's count of shape designs) stay those
    // of the last plan. Call between blocks, never while Bands() runs.
    void Plan(const float* const* shapes, int32_t count, uint64_t version);
    // Band signal (n samples, block form) of band `band` of the planned set,
    // by its full filter (zeros for a band outside the set).
    void Band(int32_t channel, int32_t band, float* out) const;
    // All band signals of the planned set for one channel (outs[b] n samples
    // each, one per planned band; a null entry is a band nobody reads). Same
    // results as Band() per band, within the interpolation's error (below
    // -80 dB of the band).
    void Bands(int32_t channel, float* const* outs) const;
    // The same for the block `source` (framed as this split) took last in
    // Prepare(): a second band set of the same stream without transforming
    // it again. Call after the source's Bands() for the channel, which leave
    // its work buffers free; false (nothing written) for another framing.
    bool BandsFrom(const LinearBandSplit& source, int32_t channel, float* const* outs) const;
    // How far (in samples, either way) a band's response reaches.
    int32_t Reach() const { return reach; }
    // The grid step of a band's coarse form, 1 for its full filter.
    int32_t Step(int32_t band) const { return band >= 0 && band < planCount && step[band] ? step[band] : 1; }
    bool Complement() const { return complement; }

private:
    struct Channel {
        float* history = nullptr;   // the stream just before the block (E floats)
        float* tail = nullptr;      // the previous block's samples from the hop on
        float* signal = nullptr;    // spectrum of v (span + 2 floats)
        float* missing = nullptr;   // spectrum of the previous block's missing part
        float* work = nullptr;      // span + 2 floats
        float* fft_work = nullptr;  // span floats
        float* direct = nullptr;    // the stream in block form (a band of shape 1), n floats
        float* coarse = nullptr;    // coarse grid signal, span / 2 + 2 floats
        float* read = nullptr;      // the stream as the previous block read it on its falling edge
        bool seen = false;          // tail and history hold the previous block
        bool correct = false;       // this block carries the previous block's part
    };
    RealFftSetup* setup = nullptr;  // span-point transform
    RealFftSetup* coarseSetup[kGridSteps] = {};  // span / 8, / 4, / 2 points; null when too short
    float cubic[kMaxDecimation][4] = {};        // interpolation weights per fine position
    void CoarseBand(const Channel& c, const float* spectrum, const float* weights, int32_t d, float* y) const;
    void FullBand(const Channel& c, const float* weights, float* out) const;
    void BandsOf(const Channel& c, float* const* outs) const;
    void FitShape(const float* shape, float* weights);
    int8_t step[kMaxBands] = {};                // 0: the full filter
    bool complement = false;
    float complementLevel = 0.0f;
    int32_t planCount = 0;
    uint64_t planVersion = 0;
    bool planned = false;
    Channel ch[2];
    float* window = nullptr;        // b
    float* inverse = nullptr;       // 1 / max(b, beta) on the falling edge, else 1
    float* overlap_weight = nullptr;  // b H1(t + hop) / H1(t) on the overlap (capped)
    float* read_weight = nullptr;     // H1 / b: the weight of a block's sample under the output window
    float* spanShapes = nullptr;    // the planned bands' weights on the span's bins
    float* reachWindow = nullptr;   // taper of a response by lag, span / 2 + 1 floats
    int32_t length = -1, overlap_len = -1, hop = 0, lead = 0, span = 0, reach = 0;
    bool ready = false;
};
