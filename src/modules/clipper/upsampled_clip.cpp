// The 8x composite clip pass of the two-channel clipper (see upsampled_clip.h).
//
// One half of the block goes to the FM composite at 4x (UpsampleHalf,
// EncodeComposite), is interpolated by two more (forward 2n, zero padding,
// inverse 4n; the 8x composite carries half the 4x amplitude), clipped against
// the control envelope at level x 0.5, taken back to 4x (forward 4n, inverse
// 2n: the bins above the 4x Nyquist frequency are dropped), decoded and
// brought back to the block rate. Part 1 uses entries [0, n/2) and 8x samples
// [0, 4n), part 2 entries [n/2, n) and samples [4n, 8n); each part has its own
// spectrum scratch, padding memory and FFT work area.
#include "modules/clipper/upsampled_clip.h"

#include <cstring>

#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/mpx/nimbrel_feed.h"

void Clip2Ch::UpsampledClipPassHalf(int32_t part, float* const* pair, const float* envelope, int32_t clip_type,
                                    uint8_t quadrature_flag, uint8_t quadrature_only, float level, float reflect,
                                    float amount) {
    const int32_t order = log2_size;
    if (!feed_module || !pair || !envelope || !vardek) return;
    if (order < kFftSetupFirstLog2 + 1 || order > kClipMaxOrder) return;
    const RealFftSetup* half_setup = fft_setups[order + 1];  // 2n points
    const RealFftSetup* x8_setup = fft_setups[order + 2];    // 4n points
    if (!half_setup || !x8_setup) return;
    part = part == 2 ? 2 : 1;
    const int32_t n = size;
    const int32_t idx = part - 1;
    const int32_t start4 = part == 2 ? 2 * n : 0;
    float* work = part == 1 ? (fft_work ? fft_work : composite_resample.own_work[0])
                            : (channel_fft_work ? channel_fft_work : composite_resample.own_work[1]);

    // 1. The part's composite at 4x in ring_a.
    UpsampleHalf(part, pair[0], pair[1], ring_a, ring_b);
    feed_module->EncodeComposite(part, ring_a, ring_b, n, quadrature_flag);

    // 2. Up by two into composite_x16.
    float* spec = upsampled.up_spectrum[idx];
    RealFftSetup::Forward(half_setup, ring_a + start4, spec, work);
    move_nyquist_up(spec, 2 * n);
    const int32_t pad_first = 2 * n + 2;
    const int32_t pad_last = 4 * n + 1;
    if (upsampled.padded_first[idx] != pad_first || upsampled.padded_last[idx] != pad_last) {
        std::memset(spec + pad_first, 0, sizeof(float) * static_cast<size_t>(pad_last - pad_first + 1));
        upsampled.padded_first[idx] = pad_first;
        upsampled.padded_last[idx] = pad_last;
    }
    spec[1] = spec[4 * n];
    float* x8 = vardek->composite_x16 + (part == 2 ? 4 * n : 0);
    RealFftSetup::Inverse(x8_setup, spec, x8, work);
    scale_samples(x8, 4 * n);

    // 3.-4. Clip the part's entries.
    const int32_t first = part == 1 ? 0 : n / 2;
    const int32_t end = part == 1 ? n / 2 : n;
    clip_kernels::RunClipKernel(use_optimized_kernels(), clip_mode, clip_type, vardek->composite_x16,
                                vardek->side_buffer, envelope, first, end, 8, 0.5f * level, reflect, amount);

    // 5. Back to 4x.
    float* down = upsampled.down_spectrum[idx];
    RealFftSetup::Forward(x8_setup, x8, down, work);
    move_nyquist_up(down, 4 * n);
    down[1] = down[2 * n];
    RealFftSetup::Inverse(half_setup, down, ring_a + start4, work);
    scale_samples(ring_a + start4, 2 * n);

    // 6.-7. Decode; the channels only when more than the quadrature is asked for.
    const float quadrature_level = settings ? settings->composite_add_quadrature_cliplevel : 0.1f;
    feed_module->DecodeComposite(part, ring_a, ring_b, n, quadrature_flag, quadrature_only, quadrature_level);
    if (!(quadrature_only & 1)) {
        float* work_pair[2] = {ring_a, ring_b};
        DownsampleHalf(part, work_pair, pair[0], pair[1]);
    }
}
