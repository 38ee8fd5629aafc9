// Kernels of the real FFT, written once over a four-lane ops type (simd4.h)
// and built for both the vector and the lane-by-lane form.
//
// A transform of N real samples runs four real transforms of length n = N / 4
// side by side: lane j of vector v is sample x[4v + j]. The radix passes are
// the classic mixed-radix real-FFT butterflies (radix 2, 3, 4 and 5) applied
// to whole vectors; afterwards lane j holds the half-complex spectrum Y_j of
// x[4v + j] (vector 0: Y_j[0]; vectors 2q - 1 and 2q: real and imaginary
// parts of Y_j[q]; vector n - 1: Y_j[n/2]). One combination step then forms
// X[k] = sum_j e^(-2 pi i j k / N) Y_j[k mod n] four sub-bins at a time and
// writes them straight into the packed layout (DC, Nyquist, pairs of bins
// 1 .. N/2 - 1). The inverse runs the mirror steps in the opposite order.
//
// Only this header's users see these templates; everything else goes through
// RealFftSetup.
#pragma once

#include <cstdint>
#include <cstring>

#include "dsp/fft/real_fft.h"

namespace real_fft_kernels {

// Radix constants.
constexpr float kTaur = -0.5f;
constexpr float kTaui = 0.8660254f;
constexpr float kTaui2 = 1.7320508f;
constexpr float kTr11 = 0.309017f;
constexpr float kTi11 = 0.95105654f;
constexpr float kTr12 = -0.809017f;
constexpr float kTi12 = 0.58778524f;
constexpr float kMinusHalfSqrt2 = -0.70710677f;
constexpr float kHalfSqrt2 = 0.70710677f;
constexpr float kSqrt2 = 1.4142135f;
constexpr float kMinusSqrt2 = -1.4142135f;

// Forward passes read cc(i, k, j) = cc[i + ido (k + l1 j)] and write
// ch(i, j, k) = ch[i + ido (j + p k)]; inverse passes the other way round.
// Indices count vectors of four floats.

template <class O>
void fft_rpass2_forward(int ido, int l1, const float* cc, float* ch, const float* wa1) {
    using V = typename O::V;
    auto CC = [&](int i, int k, int j) { return cc + 4 * (i + ido * (k + l1 * j)); };
    auto CH = [&](int i, int j, int k) { return ch + 4 * (i + ido * (j + 2 * k)); };
    for (int k = 0; k < l1; ++k) {
        V a = O::load(CC(0, k, 0));
        V b = O::load(CC(0, k, 1));
        O::store(CH(0, 0, k), a + b);
        O::store(CH(ido - 1, 1, k), a - b);
    }
    if (ido < 2) return;
    if (ido > 2) {
        for (int k = 0; k < l1; ++k) {
            for (int i = 2; i < ido; i += 2) {
                const int ic = ido - i;
                const V wr = O::set1(wa1[i - 2]);
                const V wi = O::set1(wa1[i - 1]);
                V xr = O::load(CC(i - 1, k, 1));
                V xi = O::load(CC(i, k, 1));
                V tr2 = wr * xr + wi * xi;
                V ti2 = wr * xi - wi * xr;
                V ar = O::load(CC(i - 1, k, 0));
                V ai = O::load(CC(i, k, 0));
                O::store(CH(i, 0, k), ai + ti2);
                O::store(CH(ic, 1, k), ti2 - ai);
                O::store(CH(i - 1, 0, k), ar + tr2);
                O::store(CH(ic - 1, 1, k), ar - tr2);
            }
        }
        if (ido % 2 == 1) return;
    }
    for (int k = 0; k < l1; ++k) {
        O::store(CH(0, 1, k), -O::load(CC(ido - 1, k, 1)));
        O::store(CH(ido - 1, 0, k), O::load(CC(ido - 1, k, 0)));
    }
}

template <class O>
void fft_rpass2_backward(int ido, int l1, const float* cc, float* ch, const float* wa1) {
    using V = typename O::V;
    auto CC = [&](int i, int j, int k) { return cc + 4 * (i + ido * (j + 2 * k)); };
    auto CH = [&](int i, int k, int j) { return ch + 4 * (i + ido * (k + l1 * j)); };
    for (int k = 0; k < l1; ++k) {
        V a = O::load(CC(0, 0, k));
        V b = O::load(CC(ido - 1, 1, k));
        O::store(CH(0, k, 0), a + b);
        O::store(CH(0, k, 1), a - b);
    }
    if (ido < 2) return;
    if (ido > 2) {
        for (int k = 0; k < l1; ++k) {
            for (int i = 2; i < ido; i += 2) {
                const int ic = ido - i;
                const V wr = O::set1(wa1[i - 2]);
                const V wi = O::set1(wa1[i - 1]);
                V ar = O::load(CC(i - 1, 0, k));
                V ai = O::load(CC(i, 0, k));
                V br = O::load(CC(ic - 1, 1, k));
                V bi = O::load(CC(ic, 1, k));
                O::store(CH(i - 1, k, 0), ar + br);
                V tr2 = ar - br;
                O::store(CH(i, k, 0), ai - bi);
                V ti2 = ai + bi;
                O::store(CH(i - 1, k, 1), wr * tr2 - wi * ti2);
                O::store(CH(i, k, 1), wr * ti2 + wi * tr2);
            }
        }
        if (ido % 2 == 1) return;
    }
    const V minus_two = O::set1(-2.0f);
    for (int k = 0; k < l1; ++k) {
        V a = O::load(CC(ido - 1, 0, k));
        O::store(CH(ido - 1, k, 0), a + a);
        O::store(CH(ido - 1, k, 1), minus_two * O::load(CC(0, 1, k)));
    }
}

template <class O>
void fft_rpass3_forward(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2) {
    using V = typename O::V;
    auto CC = [&](int i, int k, int j) { return cc + 4 * (i + ido * (k + l1 * j)); };
    auto CH = [&](int i, int j, int k) { return ch + 4 * (i + ido * (j + 3 * k)); };
    const V taur = O::set1(kTaur);
    const V taui = O::set1(kTaui);
    for (int k = 0; k < l1; ++k) {
        V a0 = O::load(CC(0, k, 0));
        V a1 = O::load(CC(0, k, 1));
        V a2 = O::load(CC(0, k, 2));
        V cr2 = a1 + a2;
        O::store(CH(0, 0, k), a0 + cr2);
        O::store(CH(0, 2, k), taui * (a2 - a1));
        O::store(CH(ido - 1, 1, k), a0 + taur * cr2);
    }
    if (ido == 1) return;
    for (int k = 0; k < l1; ++k) {
        for (int i = 2; i < ido; i += 2) {
            const int ic = ido - i;
            const V wr1 = O::set1(wa1[i - 2]);
            const V wi1 = O::set1(wa1[i - 1]);
            const V wr2 = O::set1(wa2[i - 2]);
            const V wi2 = O::set1(wa2[i - 1]);
            V x1r = O::load(CC(i - 1, k, 1));
            V x1i = O::load(CC(i, k, 1));
            V x2r = O::load(CC(i - 1, k, 2));
            V x2i = O::load(CC(i, k, 2));
            V dr2 = wr1 * x1r + wi1 * x1i;
            V di2 = wr1 * x1i - wi1 * x1r;
            V dr3 = wr2 * x2r + wi2 * x2i;
            V di3 = wr2 * x2i - wi2 * x2r;
            V cr2 = dr2 + dr3;
            V ci2 = di2 + di3;
            V ar = O::load(CC(i - 1, k, 0));
            V ai = O::load(CC(i, k, 0));
            O::store(CH(i - 1, 0, k), ar + cr2);
            O::store(CH(i, 0, k), ai + ci2);
            V tr2 = ar + taur * cr2;
            V ti2 = ai + taur * ci2;
            V tr3 = taui * (di2 - di3);
            V ti3 = taui * (dr3 - dr2);
            O::store(CH(i - 1, 2, k), tr2 + tr3);
            O::store(CH(ic - 1, 1, k), tr2 - tr3);
            O::store(CH(i, 2, k), ti2 + ti3);
            O::store(CH(ic, 1, k), ti3 - ti2);
        }
    }
}

template <class O>
void fft_rpass3_backward(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2) {
    using V = typename O::V;
    auto CC = [&](int i, int j, int k) { return cc + 4 * (i + ido * (j + 3 * k)); };
    auto CH = [&](int i, int k, int j) { return ch + 4 * (i + ido * (k + l1 * j)); };
    const V taur = O::set1(kTaur);
    const V taui = O::set1(kTaui);
    const V taui2 = O::set1(kTaui2);
    for (int k = 0; k < l1; ++k) {
        V a0 = O::load(CC(0, 0, k));
        V b = O::load(CC(ido - 1, 1, k));
        V tr2 = b + b;
        V cr2 = a0 + taur * tr2;
        O::store(CH(0, k, 0), a0 + tr2);
        V ci3 = taui2 * O::load(CC(0, 2, k));
        O::store(CH(0, k, 1), cr2 - ci3);
        O::store(CH(0, k, 2), cr2 + ci3);
    }
    if (ido == 1) return;
    for (int k = 0; k < l1; ++k) {
        for (int i = 2; i < ido; i += 2) {
            const int ic = ido - i;
            const V wr1 = O::set1(wa1[i - 2]);
            const V wi1 = O::set1(wa1[i - 1]);
            const V wr2 = O::set1(wa2[i - 2]);
            const V wi2 = O::set1(wa2[i - 1]);
            V ar = O::load(CC(i - 1, 0, k));
            V ai = O::load(CC(i, 0, k));
            V cr = O::load(CC(i - 1, 2, k));
            V ci = O::load(CC(i, 2, k));
            V br = O::load(CC(ic - 1, 1, k));
            V bi = O::load(CC(ic, 1, k));
            V tr2 = cr + br;
            V cr2 = ar + taur * tr2;
            O::store(CH(i - 1, k, 0), ar + tr2);
            V ti2 = ci - bi;
            V ci2 = ai + taur * ti2;
            O::store(CH(i, k, 0), ai + ti2);
            V cr3 = taui * (cr - br);
            V ci3 = taui * (ci + bi);
            V dr2 = cr2 - ci3;
            V dr3 = cr2 + ci3;
            V di2 = ci2 + cr3;
            V di3 = ci2 - cr3;
            O::store(CH(i - 1, k, 1), wr1 * dr2 - wi1 * di2);
            O::store(CH(i, k, 1), wr1 * di2 + wi1 * dr2);
            O::store(CH(i - 1, k, 2), wr2 * dr3 - wi2 * di3);
            O::store(CH(i, k, 2), wr2 * di3 + wi2 * dr3);
        }
    }
}

template <class O>
void fft_rpass4_forward(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                    const float* wa3) {
    using V = typename O::V;
    auto CC = [&](int i, int k, int j) { return cc + 4 * (i + ido * (k + l1 * j)); };
    auto CH = [&](int i, int j, int k) { return ch + 4 * (i + ido * (j + 4 * k)); };
    for (int k = 0; k < l1; ++k) {
        V a0 = O::load(CC(0, k, 0));
        V a1 = O::load(CC(0, k, 1));
        V a2 = O::load(CC(0, k, 2));
        V a3 = O::load(CC(0, k, 3));
        V tr1 = a1 + a3;
        V tr2 = a0 + a2;
        O::store(CH(0, 0, k), tr1 + tr2);
        O::store(CH(ido - 1, 3, k), tr2 - tr1);
        O::store(CH(ido - 1, 1, k), a0 - a2);
        O::store(CH(0, 2, k), a3 - a1);
    }
    if (ido < 2) return;
    if (ido > 2) {
        for (int k = 0; k < l1; ++k) {
            for (int i = 2; i < ido; i += 2) {
                const int ic = ido - i;
                const V wr1 = O::set1(wa1[i - 2]);
                const V wi1 = O::set1(wa1[i - 1]);
                const V wr2 = O::set1(wa2[i - 2]);
                const V wi2 = O::set1(wa2[i - 1]);
                const V wr3 = O::set1(wa3[i - 2]);
                const V wi3 = O::set1(wa3[i - 1]);
                V x1r = O::load(CC(i - 1, k, 1));
                V x1i = O::load(CC(i, k, 1));
                V x2r = O::load(CC(i - 1, k, 2));
                V x2i = O::load(CC(i, k, 2));
                V x3r = O::load(CC(i - 1, k, 3));
                V x3i = O::load(CC(i, k, 3));
                V cr2 = wr1 * x1r + wi1 * x1i;
                V ci2 = wr1 * x1i - wi1 * x1r;
                V cr3 = wr2 * x2r + wi2 * x2i;
                V ci3 = wr2 * x2i - wi2 * x2r;
                V cr4 = wr3 * x3r + wi3 * x3i;
                V ci4 = wr3 * x3i - wi3 * x3r;
                V tr1 = cr2 + cr4;
                V tr4 = cr4 - cr2;
                V ti1 = ci2 + ci4;
                V ti4 = ci2 - ci4;
                V ar = O::load(CC(i - 1, k, 0));
                V ai = O::load(CC(i, k, 0));
                V ti2 = ai + ci3;
                V ti3 = ai - ci3;
                V tr2 = ar + cr3;
                V tr3 = ar - cr3;
                O::store(CH(i - 1, 0, k), tr1 + tr2);
                O::store(CH(ic - 1, 3, k), tr2 - tr1);
                O::store(CH(i, 0, k), ti1 + ti2);
                O::store(CH(ic, 3, k), ti1 - ti2);
                O::store(CH(i - 1, 2, k), ti4 + tr3);
                O::store(CH(ic - 1, 1, k), tr3 - ti4);
                O::store(CH(i, 2, k), tr4 + ti3);
                O::store(CH(ic, 1, k), tr4 - ti3);
            }
        }
        if (ido % 2 == 1) return;
    }
    const V mhsqt2 = O::set1(kMinusHalfSqrt2);
    for (int k = 0; k < l1; ++k) {
        V a = O::load(CC(ido - 1, k, 1));
        V b = O::load(CC(ido - 1, k, 3));
        V c = O::load(CC(ido - 1, k, 2));
        V d = O::load(CC(ido - 1, k, 0));
        V ti1 = mhsqt2 * (a + b);
        V tr1 = mhsqt2 * (b - a);
        O::store(CH(ido - 1, 0, k), tr1 + d);
        O::store(CH(ido - 1, 2, k), d - tr1);
        O::store(CH(0, 1, k), ti1 - c);
        O::store(CH(0, 3, k), ti1 + c);
    }
}

template <class O>
void fft_rpass4_backward(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                     const float* wa3) {
    using V = typename O::V;
    auto CC = [&](int i, int j, int k) { return cc + 4 * (i + ido * (j + 4 * k)); };
    auto CH = [&](int i, int k, int j) { return ch + 4 * (i + ido * (k + l1 * j)); };
    for (int k = 0; k < l1; ++k) {
        V a = O::load(CC(0, 0, k));
        V b = O::load(CC(ido - 1, 3, k));
        V c = O::load(CC(ido - 1, 1, k));
        V d = O::load(CC(0, 2, k));
        V tr1 = a - b;
        V tr2 = a + b;
        V tr3 = c + c;
        V tr4 = d + d;
        O::store(CH(0, k, 0), tr2 + tr3);
        O::store(CH(0, k, 1), tr1 - tr4);
        O::store(CH(0, k, 2), tr2 - tr3);
        O::store(CH(0, k, 3), tr1 + tr4);
    }
    if (ido < 2) return;
    if (ido > 2) {
        for (int k = 0; k < l1; ++k) {
            for (int i = 2; i < ido; i += 2) {
                const int ic = ido - i;
                const V wr1 = O::set1(wa1[i - 2]);
                const V wi1 = O::set1(wa1[i - 1]);
                const V wr2 = O::set1(wa2[i - 2]);
                const V wi2 = O::set1(wa2[i - 1]);
                const V wr3 = O::set1(wa3[i - 2]);
                const V wi3 = O::set1(wa3[i - 1]);
                V ar = O::load(CC(i - 1, 0, k));
                V ai = O::load(CC(i, 0, k));
                V br = O::load(CC(ic - 1, 1, k));
                V bi = O::load(CC(ic, 1, k));
                V cr = O::load(CC(i - 1, 2, k));
                V ci = O::load(CC(i, 2, k));
                V dr = O::load(CC(ic - 1, 3, k));
                V di = O::load(CC(ic, 3, k));
                V ti1 = ai + di;
                V ti2 = ai - di;
                V ti3 = ci - bi;
                V tr4 = ci + bi;
                V tr1 = ar - dr;
                V tr2 = ar + dr;
                V ti4 = cr - br;
                V tr3 = cr + br;
                O::store(CH(i - 1, k, 0), tr2 + tr3);
                V cr3 = tr2 - tr3;
                O::store(CH(i, k, 0), ti2 + ti3);
                V ci3 = ti2 - ti3;
                V cr2 = tr1 - tr4;
                V cr4 = tr1 + tr4;
                V ci2 = ti1 + ti4;
                V ci4 = ti1 - ti4;
                O::store(CH(i - 1, k, 1), wr1 * cr2 - wi1 * ci2);
                O::store(CH(i, k, 1), wr1 * ci2 + wi1 * cr2);
                O::store(CH(i - 1, k, 2), wr2 * cr3 - wi2 * ci3);
                O::store(CH(i, k, 2), wr2 * ci3 + wi2 * cr3);
                O::store(CH(i - 1, k, 3), wr3 * cr4 - wi3 * ci4);
                O::store(CH(i, k, 3), wr3 * ci4 + wi3 * cr4);
            }
        }
        if (ido % 2 == 1) return;
    }
    const V msqrt2 = O::set1(kMinusSqrt2);
    for (int k = 0; k < l1; ++k) {
        V b = O::load(CC(0, 1, k));
        V d = O::load(CC(0, 3, k));
        V a = O::load(CC(ido - 1, 0, k));
        V c = O::load(CC(ido - 1, 2, k));
        V ti1 = b + d;
        V ti2 = d - b;
        V tr1 = a - c;
        V tr2 = a + c;
        O::store(CH(ido - 1, k, 0), tr2 + tr2);
        O::store(CH(ido - 1, k, 1), msqrt2 * (ti1 - tr1));
        O::store(CH(ido - 1, k, 2), ti2 + ti2);
        O::store(CH(ido - 1, k, 3), msqrt2 * (ti1 + tr1));
    }
}

template <class O>
void fft_rpass5_forward(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                    const float* wa3, const float* wa4) {
    using V = typename O::V;
    auto CC = [&](int i, int k, int j) { return cc + 4 * (i + ido * (k + l1 * j)); };
    auto CH = [&](int i, int j, int k) { return ch + 4 * (i + ido * (j + 5 * k)); };
    const V tr11 = O::set1(kTr11);
    const V ti11 = O::set1(kTi11);
    const V tr12 = O::set1(kTr12);
    const V ti12 = O::set1(kTi12);
    for (int k = 0; k < l1; ++k) {
        V a0 = O::load(CC(0, k, 0));
        V a1 = O::load(CC(0, k, 1));
        V a2 = O::load(CC(0, k, 2));
        V a3 = O::load(CC(0, k, 3));
        V a4 = O::load(CC(0, k, 4));
        V cr2 = a4 + a1;
        V ci5 = a4 - a1;
        V cr3 = a3 + a2;
        V ci4 = a3 - a2;
        O::store(CH(0, 0, k), a0 + cr2 + cr3);
        O::store(CH(ido - 1, 1, k), a0 + tr11 * cr2 + tr12 * cr3);
        O::store(CH(0, 2, k), ti11 * ci5 + ti12 * ci4);
        O::store(CH(ido - 1, 3, k), a0 + tr12 * cr2 + tr11 * cr3);
        O::store(CH(0, 4, k), ti12 * ci5 - ti11 * ci4);
    }
    if (ido == 1) return;
    for (int k = 0; k < l1; ++k) {
        for (int i = 2; i < ido; i += 2) {
            const int ic = ido - i;
            const V wr1 = O::set1(wa1[i - 2]);
            const V wi1 = O::set1(wa1[i - 1]);
            const V wr2 = O::set1(wa2[i - 2]);
            const V wi2 = O::set1(wa2[i - 1]);
            const V wr3 = O::set1(wa3[i - 2]);
            const V wi3 = O::set1(wa3[i - 1]);
            const V wr4 = O::set1(wa4[i - 2]);
            const V wi4 = O::set1(wa4[i - 1]);
            V x1r = O::load(CC(i - 1, k, 1));
            V x1i = O::load(CC(i, k, 1));
            V x2r = O::load(CC(i - 1, k, 2));
            V x2i = O::load(CC(i, k, 2));
            V x3r = O::load(CC(i - 1, k, 3));
            V x3i = O::load(CC(i, k, 3));
            V x4r = O::load(CC(i - 1, k, 4));
            V x4i = O::load(CC(i, k, 4));
            V dr2 = wr1 * x1r + wi1 * x1i;
            V di2 = wr1 * x1i - wi1 * x1r;
            V dr3 = wr2 * x2r + wi2 * x2i;
            V di3 = wr2 * x2i - wi2 * x2r;
            V dr4 = wr3 * x3r + wi3 * x3i;
            V di4 = wr3 * x3i - wi3 * x3r;
            V dr5 = wr4 * x4r + wi4 * x4i;
            V di5 = wr4 * x4i - wi4 * x4r;
            V cr2 = dr2 + dr5;
            V ci5 = dr5 - dr2;
            V cr5 = di2 - di5;
            V ci2 = di2 + di5;
            V cr3 = dr3 + dr4;
            V ci4 = dr4 - dr3;
            V cr4 = di3 - di4;
            V ci3 = di3 + di4;
            V ar = O::load(CC(i - 1, k, 0));
            V ai = O::load(CC(i, k, 0));
            O::store(CH(i - 1, 0, k), ar + cr2 + cr3);
            O::store(CH(i, 0, k), ai + ci2 + ci3);
            V tr2 = ar + tr11 * cr2 + tr12 * cr3;
            V ti2 = ai + tr11 * ci2 + tr12 * ci3;
            V tr3 = ar + tr12 * cr2 + tr11 * cr3;
            V ti3 = ai + tr12 * ci2 + tr11 * ci3;
            V tr5 = ti11 * cr5 + ti12 * cr4;
            V ti5 = ti11 * ci5 + ti12 * ci4;
            V tr4 = ti12 * cr5 - ti11 * cr4;
            V ti4 = ti12 * ci5 - ti11 * ci4;
            O::store(CH(i - 1, 2, k), tr2 + tr5);
            O::store(CH(ic - 1, 1, k), tr2 - tr5);
            O::store(CH(i, 2, k), ti2 + ti5);
            O::store(CH(ic, 1, k), ti5 - ti2);
            O::store(CH(i - 1, 4, k), tr3 + tr4);
            O::store(CH(ic - 1, 3, k), tr3 - tr4);
            O::store(CH(i, 4, k), ti3 + ti4);
            O::store(CH(ic, 3, k), ti4 - ti3);
        }
    }
}

template <class O>
void fft_rpass5_backward(int ido, int l1, const float* cc, float* ch, const float* wa1, const float* wa2,
                     const float* wa3, const float* wa4) {
    using V = typename O::V;
    auto CC = [&](int i, int j, int k) { return cc + 4 * (i + ido * (j + 5 * k)); };
    auto CH = [&](int i, int k, int j) { return ch + 4 * (i + ido * (k + l1 * j)); };
    const V tr11 = O::set1(kTr11);
    const V ti11 = O::set1(kTi11);
    const V tr12 = O::set1(kTr12);
    const V ti12 = O::set1(kTi12);
    for (int k = 0; k < l1; ++k) {
        V a0 = O::load(CC(0, 0, k));
        V b = O::load(CC(0, 2, k));
        V c = O::load(CC(0, 4, k));
        V d = O::load(CC(ido - 1, 1, k));
        V e = O::load(CC(ido - 1, 3, k));
        V ti5 = b + b;
        V ti4 = c + c;
        V tr2 = d + d;
        V tr3 = e + e;
        O::store(CH(0, k, 0), a0 + tr2 + tr3);
        V cr2 = a0 + tr11 * tr2 + tr12 * tr3;
        V cr3 = a0 + tr12 * tr2 + tr11 * tr3;
        V ci5 = ti11 * ti5 + ti12 * ti4;
        V ci4 = ti12 * ti5 - ti11 * ti4;
        O::store(CH(0, k, 1), cr2 - ci5);
        O::store(CH(0, k, 2), cr3 - ci4);
        O::store(CH(0, k, 3), cr3 + ci4);
        O::store(CH(0, k, 4), cr2 + ci5);
    }
    if (ido == 1) return;
    for (int k = 0; k < l1; ++k) {
        for (int i = 2; i < ido; i += 2) {
            const int ic = ido - i;
            const V wr1 = O::set1(wa1[i - 2]);
            const V wi1 = O::set1(wa1[i - 1]);
            const V wr2 = O::set1(wa2[i - 2]);
            const V wi2 = O::set1(wa2[i - 1]);
            const V wr3 = O::set1(wa3[i - 2]);
            const V wi3 = O::set1(wa3[i - 1]);
            const V wr4 = O::set1(wa4[i - 2]);
            const V wi4 = O::set1(wa4[i - 1]);
            V x3r = O::load(CC(i - 1, 2, k));
            V x3i = O::load(CC(i, 2, k));
            V x2r = O::load(CC(ic - 1, 1, k));
            V x2i = O::load(CC(ic, 1, k));
            V x5r = O::load(CC(i - 1, 4, k));
            V x5i = O::load(CC(i, 4, k));
            V x4r = O::load(CC(ic - 1, 3, k));
            V x4i = O::load(CC(ic, 3, k));
            V ti5 = x3i + x2i;
            V ti2 = x3i - x2i;
            V ti4 = x5i + x4i;
            V ti3 = x5i - x4i;
            V tr5 = x3r - x2r;
            V tr2 = x3r + x2r;
            V tr4 = x5r - x4r;
            V tr3 = x5r + x4r;
            V ar = O::load(CC(i - 1, 0, k));
            V ai = O::load(CC(i, 0, k));
            O::store(CH(i - 1, k, 0), ar + tr2 + tr3);
            O::store(CH(i, k, 0), ai + ti2 + ti3);
            V cr2 = ar + tr11 * tr2 + tr12 * tr3;
            V ci2 = ai + tr11 * ti2 + tr12 * ti3;
            V cr3 = ar + tr12 * tr2 + tr11 * tr3;
            V ci3 = ai + tr12 * ti2 + tr11 * ti3;
            V cr5 = ti11 * tr5 + ti12 * tr4;
            V ci5 = ti11 * ti5 + ti12 * ti4;
            V cr4 = ti12 * tr5 - ti11 * tr4;
            V ci4 = ti12 * ti5 - ti11 * ti4;
            V dr3 = cr3 - ci4;
            V dr4 = cr3 + ci4;
            V di3 = ci3 + cr4;
            V di4 = ci3 - cr4;
            V dr5 = cr2 + ci5;
            V dr2 = cr2 - ci5;
            V di5 = ci2 - cr5;
            V di2 = ci2 + cr5;
            O::store(CH(i - 1, k, 1), wr1 * dr2 - wi1 * di2);
            O::store(CH(i, k, 1), wr1 * di2 + wi1 * dr2);
            O::store(CH(i - 1, k, 2), wr2 * dr3 - wi2 * di3);
            O::store(CH(i, k, 2), wr2 * di3 + wi2 * dr3);
            O::store(CH(i - 1, k, 3), wr3 * dr4 - wi3 * di4);
            O::store(CH(i, k, 3), wr3 * di4 + wi3 * dr4);
            O::store(CH(i - 1, k, 4), wr4 * dr5 - wi4 * di5);
            O::store(CH(i, k, 4), wr4 * di5 + wi4 * dr5);
        }
    }
}

// Forward radix passes over n vectors, factors from the last to the first.
// Pass 1 writes `first`, pass 2 `second`, and so on; returns the buffer that
// holds the result.
template <class O>
const float* fft_real_forward_driver(const RealFftSetup* s, const float* in, float* first, float* second) {
    const int32_t n = s->factors[0];
    const int32_t nf = s->factors[1];
    const float* t = s->pass_twiddles;
    const float* src = in;
    float* dst = first;
    float* other = second;
    int32_t l2 = n;
    int32_t iw = n - 1;
    for (int32_t k1 = 1; k1 <= nf; ++k1) {
        const int32_t p = s->factors[nf - k1 + 2];
        const int32_t l1 = l2 / p;
        const int32_t ido = n / l2;
        iw -= (p - 1) * ido;
        switch (p) {
            case 4:
                fft_rpass4_forward<O>(ido, l1, src, dst, t + iw, t + iw + ido, t + iw + 2 * ido);
                break;
            case 2:
                fft_rpass2_forward<O>(ido, l1, src, dst, t + iw);
                break;
            case 3:
                fft_rpass3_forward<O>(ido, l1, src, dst, t + iw, t + iw + ido);
                break;
            default:
                fft_rpass5_forward<O>(ido, l1, src, dst, t + iw, t + iw + ido, t + iw + 2 * ido, t + iw + 3 * ido);
                break;
        }
        l2 = l1;
        src = dst;
        float* next = other;
        other = dst;
        dst = next;
    }
    return src;
}

// Inverse radix passes, factors from the first to the last; buffers as above.
template <class O>
const float* fft_real_inverse_driver(const RealFftSetup* s, const float* in, float* first, float* second) {
    const int32_t n = s->factors[0];
    const int32_t nf = s->factors[1];
    const float* t = s->pass_twiddles;
    const float* src = in;
    float* dst = first;
    float* other = second;
    int32_t l1 = 1;
    int32_t iw = 0;
    for (int32_t k1 = 1; k1 <= nf; ++k1) {
        const int32_t p = s->factors[k1 + 1];
        const int32_t l2 = p * l1;
        const int32_t ido = n / l2;
        switch (p) {
            case 4:
                fft_rpass4_backward<O>(ido, l1, src, dst, t + iw, t + iw + ido, t + iw + 2 * ido);
                break;
            case 2:
                fft_rpass2_backward<O>(ido, l1, src, dst, t + iw);
                break;
            case 3:
                fft_rpass3_backward<O>(ido, l1, src, dst, t + iw, t + iw + ido);
                break;
            default:
                fft_rpass5_backward<O>(ido, l1, src, dst, t + iw, t + iw + ido, t + iw + 2 * ido, t + iw + 3 * ido);
                break;
        }
        l1 = l2;
        iw += (p - 1) * ido;
        src = dst;
        float* next = other;
        other = dst;
        dst = next;
    }
    return src;
}

// Combines the four sub-spectra (internal order in `in`) into the packed
// spectrum in `out`. Sub-bins q = 4g .. 4g + 3 give bins q and N/4 + q
// (ascending, stored forwards) and N/4 - q and N/2 - q (descending, stored
// with their lanes reversed). Sub-bin 0 and the bins N/8 and 3N/8 come from
// Y_j[0] and Y_j[n/2] and are written after the loop.
template <class O>
void fft_real_finalize(const RealFftSetup* s, const float* in, float* out) {
    using V = typename O::V;
    const int32_t N = s->length;
    const int32_t n = N / 4;
    const int32_t groups = s->ncvec / 4;
    const float* e = s->finalize_twiddles;
    for (int32_t g = 0; g < groups; ++g) {
        const float* v = in + 32 * g;  // vector 8g
        V r0 = g == 0 ? O::load(in) : O::load(v - 4);
        V i0 = g == 0 ? O::load(in + 4 * (n - 1)) : O::load(v);
        V r1 = O::load(v + 4);
        V i1 = O::load(v + 8);
        V r2 = O::load(v + 12);
        V i2 = O::load(v + 16);
        V r3 = O::load(v + 20);
        V i3 = O::load(v + 24);
        O::transpose(r0, r1, r2, r3);
        O::transpose(i0, i1, i2, i3);
        const float* w = e + 24 * g;
        {
            V c = O::load(w), sn = O::load(w + 4);
            V zr = r1 * c - i1 * sn;
            V zi = r1 * sn + i1 * c;
            r1 = zr;
            i1 = zi;
        }
        {
            V c = O::load(w + 8), sn = O::load(w + 12);
            V zr = r2 * c - i2 * sn;
            V zi = r2 * sn + i2 * c;
            r2 = zr;
            i2 = zi;
        }
        {
            V c = O::load(w + 16), sn = O::load(w + 20);
            V zr = r3 * c - i3 * sn;
            V zi = r3 * sn + i3 * c;
            r3 = zr;
            i3 = zi;
        }
        V sr0 = r0 + r2, dr0 = r0 - r2;
        V sr1 = r1 + r3, dr1 = r3 - r1;
        V si0 = i0 + i2, di0 = i0 - i2;
        V si1 = i1 + i3, di1 = i3 - i1;
        V ar = sr0 + sr1, ai = si0 + si1;  // bin q
        V br = dr0 + di1, bi = dr1 - di0;  // bin N/4 - q
        V cr = dr0 - di1, ci = dr1 + di0;  // bin N/4 + q
        V dr = sr0 - sr1, di = si1 - si0;  // bin N/2 - q
        V lo, hi;
        O::interleave(ar, ai, lo, hi);
        O::store(out + 8 * g, lo);
        O::store(out + 8 * g + 4, hi);
        O::interleave(O::reverse(br), O::reverse(bi), lo, hi);
        O::storeu(out + N / 2 - 8 * g - 6, lo);
        O::storeu(out + N / 2 - 8 * g - 2, hi);
        O::interleave(cr, ci, lo, hi);
        O::store(out + N / 2 + 8 * g, lo);
        O::store(out + N / 2 + 8 * g + 4, hi);
        O::interleave(O::reverse(dr), O::reverse(di), lo, hi);
        O::storeu(out + N - 8 * g - 6, lo);
        if (g > 0) {
            O::storeu(out + N - 8 * g - 2, hi);
        } else {
            O::store_lo2(out + N - 2, hi);  // bin N/2 - 1; bin N/2 is the Nyquist slot
        }
    }
    const float* c = in;
    const float* d = in + 4 * (n - 1);
    const float s2 = kHalfSqrt2;
    out[0] = (c[0] + c[2]) + (c[1] + c[3]);
    out[1] = (c[0] + c[2]) - (c[1] + c[3]);
    out[N / 2] = c[0] - c[2];
    out[N / 2 + 1] = c[3] - c[1];
    out[N / 4] = d[0] + s2 * (d[1] - d[3]);
    out[N / 4 + 1] = -d[2] - s2 * (d[1] + d[3]);
    out[3 * N / 4] = d[0] - s2 * (d[1] - d[3]);
    out[3 * N / 4 + 1] = d[2] - s2 * (d[1] + d[3]);
}

// Mirror of fft_real_finalize: splits the packed spectrum `in` into the four
// sub-spectra, each four times its value, in the internal order in `out`.
template <class O>
void fft_real_preprocess(const RealFftSetup* s, const float* in, float* out) {
    using V = typename O::V;
    const int32_t N = s->length;
    const int32_t n = N / 4;
    const int32_t groups = s->ncvec / 4;
    const float* e = s->finalize_twiddles;
    for (int32_t g = 0; g < groups; ++g) {
        V ar, ai, br, bi, cr, ci, dr, di;
        O::uninterleave(O::load(in + 8 * g), O::load(in + 8 * g + 4), ar, ai);
        O::uninterleave(O::loadu(in + N / 2 - 8 * g - 6), O::loadu(in + N / 2 - 8 * g - 2), br, bi);
        br = O::reverse(br);
        bi = O::reverse(bi);
        O::uninterleave(O::load(in + N / 2 + 8 * g), O::load(in + N / 2 + 8 * g + 4), cr, ci);
        V dhi = g > 0 ? O::loadu(in + N - 8 * g - 2) : O::load_lo2(in + N - 2);
        O::uninterleave(O::loadu(in + N - 8 * g - 6), dhi, dr, di);
        dr = O::reverse(dr);
        di = O::reverse(di);

        V sr0 = ar + dr, sr1 = ar - dr;
        V si0 = ai - di, si1 = ai + di;
        V dr0 = br + cr, di1 = br - cr;
        V dr1 = bi + ci, di0 = ci - bi;
        V r0 = sr0 + dr0, r2 = sr0 - dr0;
        V r1 = sr1 - dr1, r3 = sr1 + dr1;
        V i0 = si0 + di0, i2 = si0 - di0;
        V i1 = si1 - di1, i3 = si1 + di1;
        const float* w = e + 24 * g;
        {
            V c = O::load(w), sn = O::load(w + 4);
            V yr = r1 * c + i1 * sn;
            V yi = i1 * c - r1 * sn;
            r1 = yr;
            i1 = yi;
        }
        {
            V c = O::load(w + 8), sn = O::load(w + 12);
            V yr = r2 * c + i2 * sn;
            V yi = i2 * c - r2 * sn;
            r2 = yr;
            i2 = yi;
        }
        {
            V c = O::load(w + 16), sn = O::load(w + 20);
            V yr = r3 * c + i3 * sn;
            V yi = i3 * c - r3 * sn;
            r3 = yr;
            i3 = yi;
        }
        O::transpose(r0, r1, r2, r3);
        O::transpose(i0, i1, i2, i3);
        float* v = out + 32 * g;  // vector 8g
        // Sub-bin 0 of the first group is rewritten below.
        O::store(g == 0 ? out : v - 4, r0);
        O::store(g == 0 ? out + 4 * (n - 1) : v, i0);
        O::store(v + 4, r1);
        O::store(v + 8, i1);
        O::store(v + 12, r2);
        O::store(v + 16, i2);
        O::store(v + 20, r3);
        O::store(v + 24, i3);
    }
    const float dc = in[0];
    const float ny = in[1];
    const float a1 = in[N / 4], b1 = in[N / 4 + 1];
    const float a2 = in[N / 2], b2 = in[N / 2 + 1];
    const float a3 = in[3 * N / 4], b3 = in[3 * N / 4 + 1];
    const float t = kSqrt2;
    float* c = out;
    float* d = out + 4 * (n - 1);
    c[0] = (dc + ny) + 2.0f * a2;
    c[1] = (dc - ny) - 2.0f * b2;
    c[2] = (dc + ny) - 2.0f * a2;
    c[3] = (dc - ny) + 2.0f * b2;
    d[0] = 2.0f * (a1 + a3);
    d[1] = t * (a1 - a3) - t * (b1 + b3);
    d[2] = 2.0f * (b3 - b1);
    d[3] = -t * (a1 - a3) - t * (b1 + b3);
}

// Forward transform. Every step reads one buffer and writes the other; the
// first pass's target is chosen so that the combination step lands in `out`,
// except when `in` is `out` and the parity would make the first pass
// overwrite its own input: then the result is copied over from `work`.
template <class O>
void forward(const RealFftSetup* s, const float* in, float* out, float* work) {
    const int32_t nf = s->factors[1];
    float* first = (nf % 2 == 1) ? work : out;
    if (first == in) first = work;
    float* second = first == work ? out : work;
    const float* spectra = fft_real_forward_driver<O>(s, in, first, second);
    float* dst = spectra == work ? out : work;
    fft_real_finalize<O>(s, spectra, dst);
    if (dst != out) std::memcpy(out, dst, sizeof(float) * static_cast<size_t>(s->length));
}

// Inverse transform, the mirror of forward.
template <class O>
void inverse(const RealFftSetup* s, const float* in, float* out, float* work) {
    const int32_t nf = s->factors[1];
    float* first = (nf % 2 == 0) ? out : work;
    if (first == in) first = work;
    float* second = first == work ? out : work;
    fft_real_preprocess<O>(s, in, first);
    const float* result = fft_real_inverse_driver<O>(s, first, second, first);
    if (result != out) std::memcpy(out, result, sizeof(float) * static_cast<size_t>(s->length));
}

}  // namespace real_fft_kernels
