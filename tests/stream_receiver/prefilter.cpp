/*
 * Smooths the signal with a one-pole low-pass whose strength follows the content. Two side
 * filters, a high-pass and a band-pass, feed slow level averages, and the ratio of these sets the
 * coefficient for the next sample. The state starts from zero on each call, so a signal has to be
 * passed whole.
 */
#include "stream_receiver/prefilter.h"

#include <algorithm>
#include <cmath>

namespace stream_rx {

std::vector<float> prefiltered(const std::vector<float>& in) {
    float smoothed = 0.0f, high_level = 0.0f, band_level = 0.0f;
    double h_prev = 0.0, g_prev = 0.0;
    double s[4] = {}, y[4] = {};  // [0] the newest
    float e = 1.0f / std::max(band_level, 0.001f);
    std::vector<float> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const float x = in[i];
        const float v = e * high_level;
        float k = 1.0f;
        // At v = 0.55, w and q are both 1, so k joins the unfiltered case without a step; larger v
        // lowers k.
        if (!(v < 0.55f)) {
            const float w = v * 1.8181818f;
            const float q = (2.0f * w + 18.0f) / (11.0f * w + 9.0f);
            k = (2.0f - q) * q;
        }
        const double h = double(x) * 0.6079896496231161;
        const double g = h + (0.2159792992 * g_prev - h_prev);
        h_prev = h;
        g_prev = g;
        high_level = std::min(0.99f * high_level + 0.00999999f * std::fabs(float(g)), 1.0f);
        smoothed = std::fma(x - smoothed, k, smoothed);
        const double sn = double(x) * 0.034835352545500305;
        // The history is not shifted yet, so s[1] is the input two samples back and s[3] four
        // back.
        const double yn = sn - 2.0 * s[1] + s[3] + 3.3547207868 * y[0] - 4.2731170649 * y[1] + 2.465807258 * y[2] -
                          0.548193795 * y[3];
        for (int j = 3; j > 0; --j) {
            s[j] = s[j - 1];
            y[j] = y[j - 1];
        }
        s[0] = sn;
        y[0] = yn;
        band_level = std::min(0.99f * band_level + 0.00999999f * std::fabs(float(yn)), 1.0f);
        // The floor limits e to 1000 in silence.
        e = 1.0f / std::max(band_level, 0.001f);
        out[i] = smoothed;
    }
    return out;
}

}  // namespace stream_rx
