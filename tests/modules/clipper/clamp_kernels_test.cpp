// Clamp kernels, clamp-with-residual kernels, soft clipping and the clamp
// dispatchers of the final clipper.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "modules/clipper/clamp_kernels.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/soft_clip.h"

using namespace clip_kernels;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Restores the process-wide form switch after a test that changes it.
struct FormSwitchGuard {
    bool saved = optimised_path();
    ~FormSwitchGuard() { set_optimised_path(saved); }
};

std::vector<float> random_block(std::mt19937& rng, size_t count, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(count);
    for (auto& x : v) x = d(rng);
    return v;
}

// ------------------------------------------------------------ clamp kernels

enum class Kind { kBox, kSymmetric, kReflect };

// One twin pair of the clamp kernels, called on n envelope positions of an
// in-place buffer (the separate-output pair copies through its output).
struct ClampPair {
    std::string name;
    int s;     // samples per envelope value
    Kind kind;
    bool vec_every_position;  // the four-lane form also handles a tail (symmetric pair)
    std::function<void(int32_t, float*, const float*)> generic;
    std::function<void(int32_t, float*, const float*)> vec;
};

constexpr float kA = 2.0f;   // scale
constexpr float kB = 1.25f;  // upper multiplier (box) or floor multiplier (reflect: kFloor)
constexpr float kC = 0.75f;  // lower multiplier
constexpr float kFloor = 0.5f;

// Separate-output kernels write into y; the wrapper keeps x in y's place so
// that an untouched output keeps the input value, and checks x is unchanged.
void scaled_through(void (*k)(int32_t, const float*, const float*, float*, float, float, float), int32_t n,
                    float* x, const float* g) {
    const std::vector<float> in(x, x + (n > 0 ? n : 0) + 16);
    auto input = in;
    k(n, input.data(), g, x, kA, kB, kC);
    ASSERT_EQ(std::memcmp(input.data(), in.data(), in.size() * sizeof(float)), 0) << "input changed";
}

std::vector<ClampPair> clamp_pairs() {
    std::vector<ClampPair> p;
    p.push_back({"ClampToScaled", 1, Kind::kBox, false,
                 [](int32_t n, float* x, const float* g) { scaled_through(ClampToScaled, n, x, g); },
                 [](int32_t n, float* x, const float* g) { scaled_through(ClampToScaledVec, n, x, g); }});
    p.push_back({"ClampToEnvelope", 1, Kind::kBox, false,
                 [](int32_t n, float* x, const float* g) { ClampToEnvelope(n, x, g, kA, kB, kC); },
                 [](int32_t n, float* x, const float* g) { ClampToEnvelopeVec(n, x, g, kA, kB, kC); }});
    p.push_back({"ClampToEnvelopeTell", 1, Kind::kBox, false,
                 [](int32_t n, float* x, const float* g) { ClampToEnvelopeTell(n, x, g, kA, kB, kC); },
                 [](int32_t n, float* x, const float* g) { ClampToEnvelopeVecTell(n, x, g, kA, kB, kC); }});
    p.push_back({"ClampTrack", 2, Kind::kBox, false,
                 [](int32_t n, float* x, const float* g) { ClampTrack(n, x, g, kA, kB, kC); },
                 [](int32_t n, float* x, const float* g) { ClampEnvelopePairs(n, x, g, kA, kB, kC); }});
    p.push_back({"ClampMinMax", 4, Kind::kBox, false,
                 [](int32_t n, float* x, const float* g) { ClampMinMax(n, x, g, kA, kB, kC); },
                 [](int32_t n, float* x, const float* g) { ClampMinMaxVec(n, x, g, kA, kB, kC); }});
    p.push_back({"ClampTrackHalf", 4, Kind::kSymmetric, true,
                 [](int32_t n, float* x, const float* g) { ClampTrackHalf(x, g, 0, n, kA); },
                 [](int32_t n, float* x, const float* g) { ClampTrackHalfVec(x, g, 0, n, kA); }});
    p.push_back({"ClampReflect", 1, Kind::kReflect, false,
                 [](int32_t n, float* x, const float* g) { ClampReflect(n, x, g, kA, kFloor); },
                 [](int32_t n, float* x, const float* g) { ClampReflectVec(n, x, g, kA, kFloor); }});
    p.push_back({"ClampReflectFast", 2, Kind::kReflect, false,
                 [](int32_t n, float* x, const float* g) { ClampReflectFast(n, x, g, kA, kFloor); },
                 [](int32_t n, float* x, const float* g) { ClampReflectFma(n, x, g, kA, kFloor); }});
    p.push_back({"ClampResidualA", 4, Kind::kReflect, false,
                 [](int32_t n, float* x, const float* g) { ClampResidualA(n, x, g, kA, kFloor); },
                 [](int32_t n, float* x, const float* g) { ClampResidualB(n, x, g, kA, kFloor); }});
    return p;
}

// The clamp worked out in double from its definition.
double clamp_reference(Kind kind, double x, double g) {
    switch (kind) {
        case Kind::kBox: {
            const double hi = kA * kB * g, lo = -kA * kC * g;
            return std::max(lo, std::min(hi, x));
        }
        case Kind::kSymmetric: {
            const double t = kA * g;
            return std::max(-t, std::min(t, x));
        }
        case Kind::kReflect: {
            const double T = kA * g, B = kFloor * g;
            if (x > T) return std::max(2 * T - x, B);
            if (x < -T) return std::min(-2 * T - x, -B);
            return x;
        }
    }
    return x;
}

TEST(ClampKernels, CountsAndResultsPerForm) {
    // Positions processed: the generic form every one of n, the four-lane form
    // whole groups of four (all n for the symmetric pair); none for n <= 0.
    std::mt19937 rng(11);
    for (const ClampPair& pair : clamp_pairs()) {
        for (int32_t n : {-5, 0, 1, 2, 3, 4, 10, 64}) {
            for (bool vec : {false, true}) {
                SCOPED_TRACE(pair.name + (vec ? " four-lane" : " generic") + " n=" + std::to_string(n));
                const int32_t positions = 16 + (n > 0 ? n : 0);
                const auto g = random_block(rng, positions, 0.5f, 1.5f);
                auto x = random_block(rng, static_cast<size_t>(positions) * pair.s, -8.0f, 8.0f);
                const auto before = x;
                (vec ? pair.vec : pair.generic)(n, x.data(), g.data());
                int32_t done = n > 0 ? n : 0;
                if (vec && !pair.vec_every_position) done = n >= 4 ? n / 4 * 4 : 0;
                for (size_t i = 0; i < x.size(); ++i) {
                    const int32_t pos = static_cast<int32_t>(i) / pair.s;
                    if (pos < done) {
                        const double want = clamp_reference(pair.kind, before[i], g[pos]);
                        ASSERT_NEAR(x[i], want, 1e-5 * (1 + std::fabs(want))) << "sample " << i;
                    } else {
                        ASSERT_EQ(x[i], before[i]) << "sample " << i << " must stay untouched";
                    }
                }
            }
        }
    }
}

TEST(ClampKernels, ReflectingClampValues) {
    // T = 1, B = 0.5: mirrored about +-T, magnitude not below the floor.
    struct Row {
        float in, out;
    };
    const Row rows[] = {{1.2f, 0.8f},  {1.8f, 0.5f}, {-1.2f, -0.8f}, {-1.8f, -0.5f}, {0.3f, 0.3f},
                        {1.0f, 1.0f},  {-1.0f, -1.0f}, {1.5f, 0.5f},  {7.0f, 0.5f},   {-9.0f, -0.5f}};
    using Fn = void (*)(int32_t, float*, const float*, float, float);
    const struct {
        const char* name;
        int s;
        Fn fn;
    } kernels[] = {{"ClampReflect", 1, ClampReflect},         {"ClampReflectVec", 1, ClampReflectVec},
                   {"ClampReflectFast", 2, ClampReflectFast}, {"ClampReflectFma", 2, ClampReflectFma},
                   {"ClampResidualA", 4, ClampResidualA},     {"ClampResidualB", 4, ClampResidualB}};
    for (const auto& k : kernels) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(k.name) + " in=" + std::to_string(r.in));
            const float g[4] = {1.0f, 1.0f, 1.0f, 1.0f};
            std::vector<float> x(4 * k.s, r.in);
            k.fn(4, x.data(), g, 1.0f, 0.5f);
            for (float v : x) EXPECT_FLOAT_EQ(v, r.out);
        }
    }
}

TEST(ClampKernels, BoxClampBounds) {
    // b = c = 1 gives [-a g, a g]; a lower bound above the upper one wins.
    struct Row {
        float b, c, in, out;
    };
    const Row rows[] = {{1, 1, 5, 3}, {1, 1, -5, -3}, {1, 1, 2.5f, 2.5f}, {0.2f, -0.5f, 0.0f, 1.5f},
                        {0.2f, -0.5f, 9.0f, 1.5f}};
    for (const Row& r : rows) {
        for (bool vec : {false, true}) {
            const float g[4] = {1.5f, 1.5f, 1.5f, 1.5f};
            float x[4] = {r.in, r.in, r.in, r.in};
            (vec ? ClampToEnvelopeVec : ClampToEnvelope)(4, x, g, 2.0f, r.b, r.c);
            for (float v : x) EXPECT_FLOAT_EQ(v, r.out) << "b=" << r.b << " c=" << r.c << " in=" << r.in;
        }
    }
    float x[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    const float g[2] = {1.0f, 1.0f};
    ClampTrackHalf(x, g, 1, 1, 1.0f);  // end not above start
    ClampTrackHalfVec(x, g, 1, 0, 1.0f);
    for (float v : x) EXPECT_EQ(v, 9.0f);
}

TEST(ClampKernels, TellingBoxClampReportsAnyChangedBit) {
    // 13 positions: with eight lanes 0 .. 7 go eight at a time, 8 .. 11 four
    // at a time, and position 12 is past the last whole group (the four-lane
    // form leaves it). Bounds are [-1.5, 2.5] (kA kB = 2.5, kA kC = 1.5).
    struct Row {
        const char* name;
        int32_t at;
        float value;
        bool generic_changed, vec_changed;
    };
    const Row rows[] = {
        {"all inside", -1, 0.0f, false, false},
        {"above, eight-lane part", 3, 2.6f, true, true},
        {"below, four-lane part", 9, -1.6f, true, true},
        {"exactly on the upper bound", 5, 2.5f, false, false},
        {"minus zero stays minus zero", 2, -0.0f, false, false},
        {"NaN: generic bound, four-lane NaN", 6, kNaN, true, false},
        {"outside past the last group", 12, 9.0f, true, false},
    };
    for (const Row& r : rows) {
        for (bool vec : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (vec ? " four-lane" : " generic"));
            const std::vector<float> g(13, 1.0f);
            std::vector<float> x(13, 0.5f);
            if (r.at >= 0) x[r.at] = r.value;
            const std::vector<float> before = x;
            std::vector<float> plain = x;
            const bool changed = (vec ? ClampToEnvelopeVecTell : ClampToEnvelopeTell)(13, x.data(), g.data(), kA, kB, kC);
            (vec ? ClampToEnvelopeVec : ClampToEnvelope)(13, plain.data(), g.data(), kA, kB, kC);
            EXPECT_EQ(changed, vec ? r.vec_changed : r.generic_changed);
            EXPECT_EQ(changed, std::memcmp(x.data(), before.data(), sizeof(float) * 13) != 0);
            EXPECT_EQ(std::memcmp(x.data(), plain.data(), sizeof(float) * 13), 0) << "differs from the plain form";
        }
    }
}

TEST(ClampKernels, NaNSampleGenericBoundFourLaneNaN) {
    // A NaN sample: the generic form gives a bound (upper bound of the box
    // clamps, +t of the symmetric one, the floor of the reflecting clamps), the
    // four-lane form leaves NaN; the neighbours are clamped as usual.
    for (const ClampPair& pair : clamp_pairs()) {
        for (bool vec : {false, true}) {
            SCOPED_TRACE(pair.name + (vec ? " four-lane" : " generic"));
            std::vector<float> g(8, 1.0f);
            std::vector<float> x(8 * pair.s + 16, 10.0f);
            x[5] = kNaN;
            (vec ? pair.vec : pair.generic)(8, x.data(), g.data());
            double bound = 0;
            switch (pair.kind) {
                case Kind::kBox: bound = kA * kB; break;
                case Kind::kSymmetric: bound = kA; break;
                case Kind::kReflect: bound = kFloor; break;
            }
            if (vec) {
                EXPECT_TRUE(std::isnan(x[5]));
            } else {
                EXPECT_FLOAT_EQ(x[5], static_cast<float>(bound));
            }
            EXPECT_FLOAT_EQ(x[4], static_cast<float>(clamp_reference(pair.kind, 10.0, 1.0)));
            EXPECT_FLOAT_EQ(x[6], static_cast<float>(clamp_reference(pair.kind, 10.0, 1.0)));
        }
    }
}

TEST(ClampKernels, TwinsAgreeBitForBitOnWholeGroups) {
    std::mt19937 rng(5);
    for (const ClampPair& pair : clamp_pairs()) {
        for (int32_t n : {4, 8, 12, 256, 1024, 4224}) {
            SCOPED_TRACE(pair.name + " n=" + std::to_string(n));
            const auto g = random_block(rng, n + 16, 0.01f, 2.0f);
            const auto x = random_block(rng, static_cast<size_t>(n + 16) * pair.s, -6.0f, 6.0f);
            auto xg = x, xv = x;
            pair.generic(n, xg.data(), g.data());
            pair.vec(n, xv.data(), g.data());
            ASSERT_EQ(std::memcmp(xg.data(), xv.data(), xg.size() * sizeof(float)), 0);
        }
    }
}

// --------------------------------------------------- clamp-with-residual kernels

// A residual kernel behind one calling shape: (x, env, res, start, end, phi).
struct ResidualKernel {
    std::string name;
    bool quarter;  // one envelope value per four samples
    bool factor;
    bool vec;
    std::function<void(float*, const float*, float*, int32_t, int32_t, float, float, float, float)> run;
};

std::vector<ResidualKernel> residual_kernels() {
    std::vector<ResidualKernel> k;
    k.push_back({"E", false, true, true, [](float* x, const float* e, float* r, int32_t s, int32_t t, float lv,
                                            float u, float l, float f) { ClampResidualE(x, e, s, t, r, lv, u, l, f); }});
    k.push_back({"I", false, true, false, [](float* x, const float* e, float* r, int32_t s, int32_t t, float lv,
                                             float u, float l, float f) { ClampResidualI(x, e, s, t, r, lv, u, l, f); }});
    k.push_back({"F", false, false, true, [](float* x, const float* e, float* r, int32_t s, int32_t t, float lv,
                                             float u, float l, float) { ClampResidualF(x, e, s, t, r, lv, u, l); }});
    k.push_back({"J", false, false, false, [](float* x, const float* e, float* r, int32_t s, int32_t t, float lv,
                                              float u, float l, float) { ClampResidualJ(x, e, s, t, r, lv, u, l); }});
    k.push_back({"C", true, true, true, [](float* x, const float* e, float* r, int32_t s, int32_t t, float lv,
                                           float u, float l, float f) { ClampResidualC(x, e, r, s, t, lv, u, l, f); }});
    k.push_back({"G", true, true, false, [](float* x, const float* e, float* r, int32_t s, int32_t t, float lv,
                                            float u, float l, float f) { ClampResidualG(x, e, r, s, t, lv, u, l, f); }});
    k.push_back({"D", true, false, true, [](float* x, const float* e, float* r, int32_t s, int32_t t, float lv,
                                            float u, float l, float) { ClampResidualD(x, e, r, s, t, lv, u, l); }});
    k.push_back({"H", true, false, false, [](float* x, const float* e, float* r, int32_t s, int32_t t, float lv,
                                             float u, float l, float) { ClampResidualH(x, e, r, s, t, lv, u, l); }});
    return k;
}

// The residual clamp of one sample from its definition, in double.
struct ResidualOut {
    double x, res, k;
};
ResidualOut residual_reference(double x, double res, double hi, double lo, bool factor, double phi) {
    const double c = std::min(std::max(x, -lo), hi);
    const double m = x - c;
    if (!factor) return {c, std::fabs(m), 0.0};
    const double q = std::min(std::fabs(m) / (res + 1.0), phi);
    const double k = 1.0 / (1.0 - q) - 1.0;
    const double d = std::max(-std::fabs(c), std::min(std::fabs(c), k * m));
    return {c - d, std::fabs(m + d), k};
}

TEST(ClampResidualKernels, PushBackAndResidualCases) {
    // res = 0, phi = 0.5: a sample at 3 hi becomes 0 with residual 3 hi (push-
    // back), or hi with residual 2 hi (first pass); inside the band: unchanged,
    // residual 0; likewise on the negative side against lo.
    const float level = 16384.0f, u = 1.0f, l = 0.8f;
    for (const ResidualKernel& k : residual_kernels()) {
        SCOPED_TRACE("ClampResidual" + k.name);
        const float env[8] = {1.0f, 0.5f, 0.25f, 1.0f, 0.75f, 1.0f, 1.0f, 1.0f};
        std::vector<float> x(16), res(16, 0.0f), e(16);
        for (int i = 0; i < 16; ++i) e[i] = env[k.quarter ? i / 4 : i % 8];
        for (int i = 0; i < 16; ++i) {
            const float hi = level * u * e[i], lo = level * l * e[i];
            x[i] = i % 4 == 0 ? 3 * hi : i % 4 == 1 ? -3 * lo : i % 4 == 2 ? 0.5f * hi : -0.99f * lo;
            if (i % 4 >= 2) res[i] = 5.0f;  // overwritten with 0
        }
        const std::vector<float> env_arg = k.quarter ? std::vector<float>(env, env + 4) : e;
        k.run(x.data(), env_arg.data(), res.data(), 0, 16, level, u, l, 0.5f);
        for (int i = 0; i < 16; ++i) {
            const float hi = level * u * e[i], lo = level * l * e[i];
            switch (i % 4) {
                case 0:
                    EXPECT_FLOAT_EQ(x[i], k.factor ? 0.0f : hi) << i;
                    EXPECT_FLOAT_EQ(res[i], k.factor ? 3 * hi : 2 * hi) << i;
                    break;
                case 1:
                    EXPECT_FLOAT_EQ(x[i], k.factor ? 0.0f : -lo) << i;
                    EXPECT_FLOAT_EQ(res[i], k.factor ? 3 * lo : 2 * lo) << i;
                    break;
                case 2: EXPECT_FLOAT_EQ(x[i], 0.5f * hi) << i; EXPECT_EQ(res[i], 0.0f) << i; break;
                case 3: EXPECT_FLOAT_EQ(x[i], -0.99f * lo) << i; EXPECT_EQ(res[i], 0.0f) << i; break;
            }
        }
    }
}

TEST(ClampResidualKernels, PushBackFactorFromStrength) {
    EXPECT_FLOAT_EQ(PushBackFactor(0.375f), 0.875f);
    EXPECT_FLOAT_EQ(PushBackFactor(0.376f), 0.875f);
    EXPECT_FLOAT_EQ(PushBackFactor(0.1f), 0.6f);
    EXPECT_FLOAT_EQ(PushBackFactor(0.0f), 0.5f);
    EXPECT_FLOAT_EQ(PushBackFactor(kNaN), 0.875f);
}

TEST(ClampResidualKernels, PreviousChangeLimitsPushBack) {
    // Exact generic kernels against the definition over random data, with the
    // residual of a first pass feeding the second: a larger earlier change
    // gives a smaller push-back.
    std::mt19937 rng(3);
    const float level = 2.0f, u = 1.1f, l = 0.9f, phi = 0.875f;
    const int32_t n = 256;
    const auto env = random_block(rng, n, 0.2f, 1.0f);
    auto x = random_block(rng, n, -6.0f, 6.0f);
    std::vector<float> res(n, 0.0f);
    ClampResidualJ(x.data(), env.data(), 0, n, res.data(), level, u, l);
    // Drive the samples out again and run the push-back pass.
    for (int32_t i = 0; i < n; ++i) x[i] *= 3.0f;
    const auto x1 = x, r1 = res;
    ClampResidualI(x.data(), env.data(), 0, n, res.data(), level, u, l, phi);
    for (int32_t i = 0; i < n; ++i) {
        const double hi = double(level * u) * env[i], lo = double(level * l) * env[i];
        const ResidualOut want = residual_reference(x1[i], r1[i], hi, lo, true, phi);
        ASSERT_NEAR(x[i], want.x, 1e-5 * (1 + std::fabs(x1[i]))) << i;
        ASSERT_NEAR(res[i], want.res, 1e-5 * (1 + std::fabs(x1[i]))) << i;
        ASSERT_GE(x[i] * x1[i], 0.0f) << "a push-back never crosses zero";
    }
    // The same samples with no earlier change are pushed back at least as far.
    auto fresh = x1;
    std::vector<float> fresh_res(n, 0.0f);
    ClampResidualI(fresh.data(), env.data(), 0, n, fresh_res.data(), level, u, l, phi);
    int32_t further = 0;
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_LE(std::fabs(fresh[i]), std::fabs(x[i]) + 1e-6f) << i;
        further += std::fabs(fresh[i]) < std::fabs(x[i]);
    }
    EXPECT_GT(further, 0);
}

TEST(ClampResidualKernels, RangesPerForm) {
    // Block-rate: four-lane whole groups start/4 .. end/4 - 1, generic every
    // sample. Quarter-rate: four-lane groups start/4 .. end/4 - 1, generic
    // (end - start)/4 groups from start.
    struct Row {
        int32_t start, end;
    };
    const Row rows[] = {{0, 16}, {0, 10}, {4, 14}, {2, 14}, {8, 8}, {12, 4}};
    for (const ResidualKernel& k : residual_kernels()) {
        for (const Row& r : rows) {
            SCOPED_TRACE("ClampResidual" + k.name + " [" + std::to_string(r.start) + ", " + std::to_string(r.end) + ")");
            std::vector<float> x(24, 100.0f), res(24, -1.0f), env(24, 1.0f);
            k.run(x.data(), env.data(), res.data(), r.start, r.end, 1.0f, 1.0f, 1.0f, 0.5f);
            int32_t first, stop;
            if (k.vec) {
                first = r.start / 4 * 4;
                stop = std::max(r.end / 4 * 4, first);
            } else if (k.quarter) {
                first = r.start;
                stop = r.end > r.start ? r.start + (r.end - r.start) / 4 * 4 : r.start;
            } else {
                first = r.start;
                stop = std::max(r.end, r.start);
            }
            for (int32_t i = 0; i < 24; ++i) {
                const bool inside = i >= first && i < stop;
                EXPECT_EQ(res[i] != -1.0f, inside) << "sample " << i;
                EXPECT_EQ(x[i] != 100.0f, inside) << "sample " << i;
            }
        }
    }
}

TEST(ClampResidualKernels, TwinsOverRandomBlocks) {
    // Without factor the twins agree bit for bit; with factor the four-lane
    // form's reciprocal estimates (relative error below 2^-8) may move the
    // push-back: 1/(1 - q) carries at most 8 x 2^-8 relative error (q's own
    // error amplified by q/(1 - q) <= 7, plus the estimate's), so the
    // push-back D = k M may differ by 9 x 2^-8 (k + 1) |M|.
    std::mt19937 rng(17);
    const std::pair<const char*, const char*> pairs[] = {{"E", "I"}, {"F", "J"}, {"C", "G"}, {"D", "H"}};
    const auto kernels = residual_kernels();
    auto find = [&](const char* name) -> const ResidualKernel& {
        for (const auto& k : kernels)
            if (k.name == name) return k;
        return kernels[0];
    };
    const float level = 4.0f, u = 1.05f, l = 0.95f, phi = 0.875f;
    for (const auto& pr : pairs) {
        const ResidualKernel& kv = find(pr.first);
        const ResidualKernel& kg = find(pr.second);
        for (int32_t n : {4, 64, 1024, 4224}) {
            SCOPED_TRACE(std::string(pr.first) + "/" + pr.second + " n=" + std::to_string(n));
            const auto env = random_block(rng, n, 0.1f, 1.5f);
            const auto x = random_block(rng, n, -15.0f, 15.0f);
            const auto res0 = random_block(rng, n, 0.0f, 3.0f);
            auto xv = x, xg = x, rv = res0, rg = res0;
            kv.run(xv.data(), env.data(), rv.data(), 0, n, level, u, l, phi);
            kg.run(xg.data(), env.data(), rg.data(), 0, n, level, u, l, phi);
            if (!kv.factor) {
                ASSERT_EQ(std::memcmp(xv.data(), xg.data(), n * sizeof(float)), 0);
                ASSERT_EQ(std::memcmp(rv.data(), rg.data(), n * sizeof(float)), 0);
                continue;
            }
            for (int32_t i = 0; i < n; ++i) {
                const double e = kv.quarter ? env[i / 4] : env[i];
                const double hi = double(level * u) * e, lo = double(level * l) * e;
                const ResidualOut ref = residual_reference(x[i], res0[i], hi, lo, true, phi);
                const double m = std::fabs(x[i] - std::min(std::max<double>(x[i], -lo), hi));
                const double tol = 9.0 / 256.0 * (ref.k + 1.0) * m + 1e-5 * (1.0 + std::fabs(x[i]));
                ASSERT_NEAR(xv[i], xg[i], tol) << i;
                ASSERT_NEAR(rv[i], rg[i], tol) << i;
                // The four-lane result stays inside the band and on its side of zero.
                ASSERT_LE(xv[i], hi * (1 + 1e-6)) << i;
                ASSERT_GE(xv[i], -lo * (1 + 1e-6)) << i;
                ASSERT_GE(xv[i] * x[i], 0.0f) << i;
            }
        }
    }
}

TEST(ClampResidualKernels, NaNSampleRows) {
    // Generic: the bound stands (no push-back, residual 0); four-lane: NaN.
    for (const ResidualKernel& k : residual_kernels()) {
        SCOPED_TRACE("ClampResidual" + k.name);
        std::vector<float> x(8, 0.5f), res(8, 0.0f), env(8, 1.0f);
        x[2] = kNaN;
        k.run(x.data(), env.data(), res.data(), 0, 8, 1.0f, 1.0f, 1.0f, 0.875f);
        if (k.vec) {
            EXPECT_TRUE(std::isnan(x[2]));
        } else {
            EXPECT_TRUE(std::fabs(x[2]) <= 1.0f) << x[2];
            EXPECT_EQ(res[2], 0.0f);
        }
        EXPECT_EQ(x[1], 0.5f);
        EXPECT_EQ(x[3], 0.5f);
    }
}

// ------------------------------------------------------------- soft clipping

// A clipper's soft clipping fields and buffers for blocks of n samples.
struct SoftClipRig {
    explicit SoftClipRig(int32_t n) : residual(4 * n + 32, 0.0f), a(4 * n + 1), b(4 * n + 1), high(4 * n + 1) {
        for (int j = 0; j < kSoftClipSlots; ++j) {
            level[j] = 0.0f;
            cap[j] = 1.0f;
        }
        v.sample_rate = 48000.0f;
        v.fft_size = n;
        v.capture_position = n / 2;
        v.soft_clip_mode = true;
        v.soft_clip_enable = true;
        v.limit_instead_legacy = true;
        v.clip_residual = residual.data();
        v.aux_block_a = a.data();
        v.aux_block_b = b.data();
        v.high_block = high.data();
        v.soft_clip_level_state = level;
        v.soft_clip_cap_state = cap;
        v.soft_clip_calls = &calls;
        v.soft_clip_attack_table = attack_table;
        v.soft_clip_release_table = release_table;
        v.soft_clip_attack_key = &attack_key;
        v.soft_clip_release_key = &release_key;
    }
    std::vector<float> residual, a, b, high;
    float level[kSoftClipSlots];
    float cap[kSoftClipSlots];
    int32_t calls = 0;
    float attack_table[272];
    float release_table[272];
    float attack_key = -1.0f;
    float release_key = -1.0f;
    ClipKernelView v;
};

constexpr float kScale = 16384.0f;

TEST(SoftClip, InsideThresholdUnchanged) {
    // Table law, and the reciprocal law with a cap slot of 1: unchanged. A
    // reciprocal-law cap of 0.5 carried from the last block does hold it down.
    struct Row {
        bool legacy;
        float cap;
        bool unchanged;
    };
    const Row rows[] = {{true, 0.5f, true}, {false, 1.0f, true}, {false, 0.5f, false}};
    std::mt19937 rng(23);
    for (const Row& r : rows) {
        for (int32_t s : {1, 2, 4}) {
            SCOPED_TRACE("legacy=" + std::to_string(r.legacy) + " cap=" + std::to_string(r.cap) +
                         " s=" + std::to_string(s));
            const int32_t n = 256, N = n * s;
            SoftClipRig rig(n);
            rig.v.limit_instead_legacy = r.legacy;
            rig.cap[0] = r.cap;
            const auto g = random_block(rng, n, 0.8f, 1.2f);
            std::vector<float> p(N + 1);
            for (int32_t i = 0; i < N; ++i)
                p[i] = kScale * g[i / s] * std::uniform_real_distribution<float>(-0.95f, 0.95f)(rng);
            const auto before = p;
            SoftClipToEnvelope(rig.v, p.data(), g.data(), s, kScale);
            bool same = std::memcmp(p.data(), before.data(), N * sizeof(float)) == 0;
            EXPECT_EQ(same, r.unchanged);
            for (int32_t i = 0; i < N; ++i) ASSERT_TRUE(std::isfinite(p[i]));
        }
    }
}

TEST(SoftClip, PeakEndsAtThresholdSampleZeroAndTail) {
    // A single sample at twice its threshold ends at or below it; sample 0 is
    // never scaled; p[N] becomes 0.
    for (bool legacy : {true, false}) {
        for (int32_t s : {1, 2, 4}) {
            SCOPED_TRACE("legacy=" + std::to_string(legacy) + " s=" + std::to_string(s));
            const int32_t n = 512, N = n * s;
            SoftClipRig rig(n);
            rig.v.limit_instead_legacy = legacy;
            std::vector<float> g(n, 1.0f);
            for (int32_t i = 0; i < n; ++i) g[i] = 0.75f + 0.25f * std::sin(0.01f * i);
            std::vector<float> p(N + 1, 0.0f);
            for (int32_t i = 0; i < N; ++i) p[i] = 0.1f * kScale * std::sin(0.05f * i);
            const int32_t peak = N / 3;
            p[peak] = -2.0f * kScale * g[peak / s];
            p[0] = 5.0f * kScale * g[0];
            p[N] = 123.0f;
            SoftClipToEnvelope(rig.v, p.data(), g.data(), s, kScale);
            EXPECT_LE(std::fabs(p[peak]), kScale * g[peak / s] * (1 + 1e-6f));
            EXPECT_EQ(p[0], 5.0f * kScale * g[0]);
            EXPECT_EQ(p[N], 0.0f);
            for (int32_t i = 0; i < N; ++i) ASSERT_TRUE(std::isfinite(p[i]));
        }
    }
}

TEST(SoftClip, AttackAndReleaseAtDefaultTimes) {
    // Defaults at 48 kHz: window 80 samples, attack 96, release 48,000. At
    // level 1 (o = 1) and envelope 1 a lone peak needing gain 0.5 pulls the
    // gain down 1/96 per sample ahead of it and lets it recover 1/48,000 per
    // sample after it.
    const float times[4] = {2.0f, 1000.0f, 0.5f, 150.0f};
    const SoftClipTiming t1 = SoftClipTimingFor(1, 48000.0f, times, 4096);
    EXPECT_EQ(t1.window_half_width, 80);
    EXPECT_FLOAT_EQ(t1.attack_samples, 96.0f);
    EXPECT_FLOAT_EQ(t1.release_samples, 48000.0f);
    const SoftClipTiming t4 = SoftClipTimingFor(4, 48000.0f, times, 4096 * 4);
    EXPECT_EQ(t4.window_half_width, 320);
    EXPECT_FLOAT_EQ(t4.attack_samples, 384.0f);
    // A bass size above half the rate would give an empty window: kept at 1.
    const float high_f[4] = {2.0f, 1000.0f, 0.5f, 30000.0f};
    EXPECT_EQ(SoftClipTimingFor(1, 48000.0f, high_f, 4096).window_half_width, 1);

    for (bool legacy : {true, false}) {
        SCOPED_TRACE("legacy=" + std::to_string(legacy));
        const int32_t n = 1024, peak = 600;
        SoftClipRig rig(n);
        rig.v.limit_instead_legacy = legacy;
        rig.v.limit_instead_max_relative_time = 1.0f;
        rig.v.capture_position = 0;
        std::vector<float> g(n, 1.0f), p(n + 1, 0.0f);
        p[peak] = 2.0f * kScale;
        SoftClipToEnvelope(rig.v, p.data(), g.data(), 1, kScale);
        const float* G = rig.high.data();
        EXPECT_NEAR(G[peak], 0.5f, 1e-6);
        for (int k : {1, 24, 47}) EXPECT_NEAR(G[peak - k], 0.5f + k / 96.0f, 1e-4) << k;
        EXPECT_FLOAT_EQ(G[peak - 60], 1.0f);
        // (float steps of 2^-15.55 on 0.5 round by up to 3e-8 each)
        for (int k : {1, 100, 400}) EXPECT_NEAR(G[peak + k], 0.5f + k / 48000.0f, 1e-6 + 6e-8 * k) << k;
        if (legacy) {
            EXPECT_FLOAT_EQ(rig.attack_table[256], 1.0f / 96.0f);
            EXPECT_FLOAT_EQ(rig.attack_table[0], 1.0f);
            EXPECT_FLOAT_EQ(rig.release_table[256], 1.0f / 48000.0f);
        }
    }
}

// A block that clips, so every call writes its state slot.
void clipping_block(int32_t n, std::vector<float>& p, std::vector<float>& g) {
    g.assign(n, 1.0f);
    p.assign(n + 1, 0.0f);
    for (int32_t i = 0; i < n; ++i) p[i] = 1.5f * kScale * std::sin(0.02f * i);
}

TEST(SoftClip, CallsBeyond63ShareSlot63) {
    const int32_t n = 256;
    SoftClipRig rig(n);
    for (int j = 0; j < kSoftClipSlots; ++j) rig.level[j] = -7.0f;
    std::vector<float> p, g;
    for (int call = 0; call < 63; ++call) {
        clipping_block(n, p, g);
        SoftClipToEnvelope(rig.v, p.data(), g.data(), 1, kScale);
    }
    EXPECT_EQ(rig.calls, 63);
    for (int j = 0; j < 63; ++j) EXPECT_NE(rig.level[j], -7.0f) << j;
    EXPECT_EQ(rig.level[63], -7.0f);
    for (int call = 0; call < 3; ++call) {  // the 64th, 65th, 66th call
        rig.level[63] = -7.0f;
        rig.level[62] = -5.0f;
        clipping_block(n, p, g);
        SoftClipToEnvelope(rig.v, p.data(), g.data(), 1, kScale);
        EXPECT_NE(rig.level[63], -7.0f);
        EXPECT_EQ(rig.level[62], -5.0f);
        EXPECT_EQ(rig.calls, 63);
    }
}

TEST(SoftClipState, UnusableStateIsNotCarriedOver) {
    // A saved level that is NaN counts as absent (same as any level below the
    // measured one); one at or beyond +-4e27 counts as 0. A saved cap that is
    // NaN or at or beyond +-4e27 counts as 1. Rows: (state, equivalent state).
    struct Row {
        bool cap;  // false: level slot; true: cap slot (reciprocal law)
        float bad, equivalent;
        bool equal;
    };
    const Row rows[] = {{false, kNaN, -1.0f, true},      {false, 4e27f, 0.0f, true},
                        {false, -4e27f, 0.0f, true},     {false, 3e27f, 0.0f, false},
                        {true, kNaN, 1.0f, true},        {true, 4e27f, 1.0f, true},
                        {true, -5e27f, 1.0f, true},      {true, 0.5f, 1.0f, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.cap ? "cap " : "level ") + std::to_string(r.bad));
        const int32_t n = 512;
        std::vector<float> outs[2];
        float saved[2];
        for (int run = 0; run < 2; ++run) {
            SoftClipRig rig(n);
            rig.v.limit_instead_legacy = !r.cap;
            rig.v.limit_instead_max_relative_time = 0.0f;  // level 0 where nothing exceeds
            std::vector<float> p, g;
            clipping_block(n, p, g);
            for (int32_t i = 0; i < n / 4; ++i) p[i] *= 0.1f;  // quiet start: measured level 0
            (r.cap ? rig.cap : rig.level)[0] = run == 0 ? r.bad : r.equivalent;
            SoftClipToEnvelope(rig.v, p.data(), g.data(), 1, kScale);
            outs[run] = p;
            saved[run] = r.cap ? rig.cap[0] : rig.level[0];
            EXPECT_TRUE(std::isfinite(saved[run]));
            for (int32_t i = 0; i < n; ++i) ASSERT_TRUE(std::isfinite(p[i]));
        }
        EXPECT_EQ(outs[0] == outs[1], r.equal);
        if (r.equal) {
            EXPECT_EQ(saved[0], saved[1]);
        }
    }
}

// ------------------------------------------------------------- dispatchers

TEST(ClampDispatchers, WholeBlockRule) {
    // One value for the block: its sum is held between -(x c) sum(g) and
    // (x b) sum(g). Rows: samples, expected factor (1 = unchanged).
    struct Row {
        float sample, envelope, factor;
    };
    const Row rows[] = {
        {2.0f, 1.0f, 0.5f},      // sum twice the upper bound -> halved
        {0.7f, 1.0f, 1.0f},      // inside
        {-0.7f, 1.0f, 1.0f},     // inside
        {-1.6f, 1.0f, 0.5f},     // twice the lower bound (c = 0.8)
        {3.0f, 0.0f, 1.0f},      // envelope summing to 0: q = 0 would be applied -> unchanged
        {0.0f, 1.0f, 1.0f},      // zero sum
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.sample) + " / " + std::to_string(r.envelope));
        const int32_t n = 64;
        SoftClipRig rig(n);
        rig.v.soft_clip_mode = false;
        rig.v.clamp_upper = 1.0f;
        rig.v.clamp_lower = 0.8f;
        std::vector<float> p(n + 1), g(n, r.envelope);
        for (int32_t i = 0; i < n; ++i) p[i] = r.sample * kScale * (i % 2 ? 1.25f : 0.75f);
        const auto before = p;
        ClampToEnvelopeSpectrum(rig.v, p.data(), g.data(), true, kScale);
        for (int32_t i = 0; i < n; ++i) ASSERT_FLOAT_EQ(p[i], before[i] * r.factor) << i;
    }
}

TEST(ClampDispatchers, RoutingAndForm) {
    // Which kernel runs is seen through a NaN sample (the generic forms turn it
    // into a bound, the four-lane forms keep it), p[N] (written only by soft
    // clipping) and the residual buffer (written only by the ranged kernels).
    FormSwitchGuard guard;
    const int32_t n = 64;
    struct Row {
        const char* what;
        bool soft_mode, soft_enable, deep, ranged;
        float b;
        int32_t part, mode;
        bool vec;
        // expectations
        bool soft_ran, residual_written;
    };
    const Row rows[] = {
        {"soft, part 3, deep", true, true, true, false, 1.0f, 3, 1, true, true, false},
        {"soft, part 1, ranged", true, true, false, true, 1.0f, 1, 1, false, false, true},
        {"soft, part 3 not enabled", true, false, false, false, 1.0f, 3, 2, true, false, false},
        {"soft, part 2, unranged", true, true, false, false, 1.0f, 2, 2, true, true, false},
        {"deep, mode 2, generic", false, false, true, false, 1.0f, 3, 2, false, false, true},
        {"factor b != 1, vec", false, false, false, false, 0.9f, 2, 1, true, false, true},
        {"plain reflecting, generic", false, false, false, false, 1.0f, 3, 1, false, false, false},
        {"plain reflecting, vec", false, false, false, false, 1.0f, 3, 1, true, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        set_optimised_path(r.vec);
        SoftClipRig rig(n);
        rig.v.soft_clip_mode = r.soft_mode;
        rig.v.soft_clip_enable = r.soft_enable;
        rig.v.deep_passes = r.deep;
        rig.v.clamp_upper = r.b;
        std::fill(rig.residual.begin(), rig.residual.end(), -3.0f);
        std::vector<float> g(n, 1.0f), p(4 * n + 1);
        for (int32_t i = 0; i < 4 * n; ++i) p[i] = 0.5f * kScale * std::sin(0.1f * i);
        const int32_t nan_at = r.part == 2 ? 2 * n + 9 : 9;
        p[nan_at] = kNaN;
        p[4 * n] = 77.0f;
        ClampResidualPass(rig.v, r.part, p.data(), g.data(), r.mode, r.ranged, kScale, 0.5f, 0.1f);
        EXPECT_EQ(p[4 * n] == 0.0f, r.soft_ran);
        EXPECT_EQ(rig.residual[nan_at] != -3.0f, r.residual_written);
        if (!r.soft_ran) {
            EXPECT_EQ(std::isnan(p[nan_at]), r.vec);
        }
    }

    // ClampScaledPass: copy and soft clip, or a clamp into the destination;
    // the source stays as it was.
    for (bool soft : {true, false}) {
        SoftClipRig rig(n);
        rig.v.soft_clip_mode = soft;
        std::vector<float> g(n, 1.0f), src(n + 1), dst(n + 1, 99.0f);
        for (int32_t i = 0; i < n; ++i) src[i] = 2.0f * kScale * std::sin(0.3f * i);
        const auto src_before = src;
        ClampScaledPass(rig.v, src.data(), dst.data(), g.data(), kScale);
        EXPECT_EQ(src, src_before);
        EXPECT_EQ(dst[n], soft ? 0.0f : 99.0f);
        for (int32_t i = 1; i < n; ++i) ASSERT_LE(std::fabs(dst[i]), kScale * (1 + 1e-6f)) << i;
    }
}

TEST(ClampDispatchers, ChannelClipperView) {
    // The clipper's own fields drive the dispatch: its block length and rate,
    // a capture position of max(L - K, K) from the block descriptor, and its
    // soft clipping state, which the call moves on.
    ChannelClipper* cc = ChannelClipper::Create(nullptr, nullptr);
    ASSERT_NE(cc, nullptr);
    cc->SetSizeFields(9);  // N = 512
    cc->rate = 48000.0f;
    ClipBlock block;
    block.order = 9;
    block.hop = 128;
    cc->block_desc = &block;
    cc->soft_clip_mode = true;
    cc->soft_clip_enable = true;
    cc->limit_instead_legacy = true;
    const float times[4] = {2.0f, 1000.0f, 0.5f, 150.0f};
    for (int j = 0; j < 4; ++j) cc->limit_instead_times[j] = times[j];
    cc->limit_instead_max_relative_time = 0.1f;
    cc->limit_instead_smooth_to_right_time = 250.0f;

    const ClipKernelView v = MakeClipKernelView(*cc);
    EXPECT_EQ(v.fft_size, 512);
    EXPECT_EQ(v.capture_position, 384);
    EXPECT_EQ(v.high_block, cc->high_block);

    std::vector<float> p, g;
    clipping_block(512, p, g);
    cc->soft_clip_level_state[0] = -9.0f;
    ClampToEnvelopeSpectrum(*cc, p.data(), g.data(), false, kScale);
    EXPECT_EQ(cc->soft_clip_calls, 1);
    EXPECT_NE(cc->soft_clip_level_state[0], -9.0f);
    EXPECT_FLOAT_EQ(cc->soft_clip_attack_key, 1.0f / 96.0f);
    EXPECT_EQ(p[512], 0.0f);
    for (int32_t i = 1; i < 512; ++i) ASSERT_LE(std::fabs(p[i]), kScale * (1 + 1e-6f)) << i;
    delete cc;
}

}  // namespace

// ------------------------------------------------------------ bass split clamp

// The clamp against its rule computed in double: each part within its own
// ceiling (30,000 e above the bass, 24,000 e for the bass) leaves the sample;
// otherwise the sample goes to the sum of the clamped parts, but never below
// the ceiling of the part that was clamped, and a sample already within that
// ceiling stays.
TEST(SplitClamp, FollowsTheCeilingsOfBothParts) {
    struct Case {
        float x, low, e, expected;
    };
    const Case cases[] = {
        {20000.0f, 10000.0f, 1.0f, 20000.0f},    // both parts inside
        {50000.0f, 10000.0f, 1.0f, 40000.0f},    // upper part over 30,000: 30,000 + 10,000
        {-50000.0f, -10000.0f, 1.0f, -40000.0f}, // the same below zero
        {30000.0f, 28000.0f, 1.0f, 26000.0f},    // bass over 24,000: 2,000 + 24,000
        {20000.0f, 28000.0f, 1.0f, 20000.0f},    // bass clamped, sample within 24,000: stays
        {25000.0f, 40000.0f, 1.0f, 24000.0f},    // ringing parts: the sum (9,000) is held at 24,000
        {31000.0f, -20000.0f, 1.0f, 30000.0f},   // upper part 51,000 clamped: the sum 10,000 is held at 30,000
        {15000.0f, 5000.0f, 0.25f, 12500.0f},    // ceilings scale with e: 7,500 + 5,000
        {0.0f, 0.0f, 0.0f, 0.0f},                // zero envelope, silence
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.x << " " << k.low << " " << k.e);
        // Double-precision rule.
        const double high = double(k.x) - k.low, c30 = 30000.0 * k.e, c24 = 24000.0 * k.e;
        const double hc = std::clamp(high, -c30, c30), lc = std::clamp(double(k.low), -c24, c24);
        double want = k.x;
        if (hc != high || lc != k.low) {
            const double floor = lc != k.low ? c24 : c30;
            if (std::fabs(double(k.x)) > floor)
                want = k.x > 0 ? std::min(double(k.x), std::max(hc + lc, floor))
                               : std::max(double(k.x), std::min(hc + lc, -floor));
        }
        EXPECT_FLOAT_EQ(SplitClampSample(k.x, k.low, k.e), static_cast<float>(want));
        EXPECT_FLOAT_EQ(static_cast<float>(want), k.expected);
    }
}

// The lane form (eight lanes where the build has them, then four) against the
// sample-by-sample form bit for bit: random programme around both ceilings,
// counts with and without a partial group of either width,
// and NaN, infinities, signed zeros and exact ceilings in every lane position.
TEST(SplitClamp, FourLaneFormMatchesSampleFormBitForBit) {
    std::mt19937 rng(11);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float specials[][3] = {{nan, 0.0f, 1.0f},      {1000.0f, nan, 1.0f},  {1000.0f, 10.0f, nan},
                                 {inf, 0.0f, 1.0f},      {-inf, 5.0f, 1.0f},    {-0.0f, 0.0f, 1.0f},
                                 {0.0f, -0.0f, 0.0f},    {30000.0f, 0.0f, 1.0f}, {54000.0f, 24000.0f, 1.0f},
                                 {-54000.0f, -24000.0f, 1.0f}, {24000.0f, 24000.0f, 1.0f}, {1.0f, 2.0f, -1.0f}};
    for (int32_t n : {1, 3, 4, 7, 12, 15, 64, 4096}) {
        SCOPED_TRACE(n);
        std::vector<float> x = random_block(rng, n, -70000.0f, 70000.0f);
        std::vector<float> low = random_block(rng, n, -40000.0f, 40000.0f);
        std::vector<float> env = random_block(rng, n, 0.2f, 1.5f);
        for (int32_t i = 0; i < n && i < 48; i++) {
            const float* sp = specials[(i + n) % (sizeof specials / sizeof specials[0])];
            if (i % 2 == 0) {
                x[i] = sp[0];
                low[i] = sp[1];
                env[i] = sp[2];
            }
        }
        std::vector<float> a = x, b = x;
        const bool moved_a = SplitClamp(n, a.data(), low.data(), env.data());
        const bool moved_b = SplitClampVec(n, b.data(), low.data(), env.data());
        ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
        int32_t changed = 0;
        for (int32_t i = 0; i < n; i++) changed += std::memcmp(&a[i], &x[i], sizeof(float)) != 0;
        EXPECT_EQ(moved_a, changed > 0);
        EXPECT_EQ(moved_b, changed > 0);
        if (n >= 64) {
            EXPECT_GT(changed, 0);  // the clamp did act
        }
    }
}

// Where SplitClampLeavesBlock answers true the split clamp (both forms) must
// return every sample bit for bit, whatever the bass part: a sample on or
// under 24,000 e. It may answer false for a block the clamp would leave
// (between the two ceilings with a quiet bass), never true for one it changes.
TEST(SplitClamp, LeavesBlockOnlyWhereTheClampLeavesEverySample) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char* name;
        float x, e;
        bool leaves;
    };
    const Row rows[] = {
        {"well inside", 1000.0f, 1.0f, true},
        {"on the lower ceiling", 24000.0f, 1.0f, true},
        {"on it below zero", -24000.0f, 1.0f, true},
        {"one step above it", std::nextafter(24000.0f, 1e9f), 1.0f, false},
        {"between the ceilings", 27000.0f, 1.0f, false},
        {"ceiling scaled by e", 6000.0f, 0.25f, true},
        {"over the scaled ceiling", 6001.0f, 0.25f, false},
        {"silence, zero envelope", 0.0f, 0.0f, true},
        {"minus zero, minus zero envelope", -0.0f, -0.0f, true},
        {"sample under a zero envelope", 1.0f, 0.0f, false},
        {"negative envelope", 1.0f, -1.0f, false},
        {"NaN sample", nan, 1.0f, false},
        {"NaN envelope", 10.0f, nan, false},
        {"infinite sample", inf, 1.0f, false},
    };
    // Bass parts that drive either ceiling and the rule's odd corners.
    const float lows[] = {0.0f, -0.0f, 23999.0f, -24000.0f, 60000.0f, -1e9f, nan, inf, -inf};
    constexpr int32_t n = 37;  // whole eight- and four-lane groups and a rest
    for (const Row& r : rows) {
        for (int32_t at : {0, 20, 36}) {
            SCOPED_TRACE(testing::Message() << r.name << " at " << at);
            std::vector<float> x(n, 500.0f), env(n, 1.0f);
            x[at] = r.x;
            env[at] = r.e;
            ASSERT_EQ(SplitClampLeavesBlock(n, x.data(), env.data()), r.leaves);
            if (!r.leaves) continue;
            for (float low : lows) {
                SCOPED_TRACE(low);
                const std::vector<float> lowv(n, low);
                std::vector<float> a = x, b = x;
                SplitClamp(n, a.data(), lowv.data(), env.data());
                SplitClampVec(n, b.data(), lowv.data(), env.data());
                EXPECT_EQ(std::memcmp(a.data(), x.data(), sizeof(float) * n), 0);
                EXPECT_EQ(std::memcmp(b.data(), x.data(), sizeof(float) * n), 0);
            }
        }
    }
}

// Both forms say whether any sample changed: a block within both ceilings
// reports none, one clamped sample anywhere (a whole group of either width or
// the part after the last one) reports it; a caller reuses the block's
// transform on that word.
TEST(SplitClamp, ReportsWhetherAnySampleChanged) {
    std::mt19937 rng(5);
    for (int32_t n : {3, 8, 13, 4096}) {
        const std::vector<float> quiet = random_block(rng, n, -20000.0f, 20000.0f);
        const std::vector<float> low = random_block(rng, n, -3000.0f, 3000.0f);
        const std::vector<float> env(static_cast<size_t>(n), 1.0f);
        for (int32_t at : {-1, 0, n / 2, n - 1}) {
            SCOPED_TRACE(testing::Message() << n << " " << at);
            std::vector<float> x = quiet;
            if (at >= 0) x[at] = 60000.0f;  // upper part far over 30,000
            std::vector<float> a = x, b = x;
            EXPECT_EQ(SplitClamp(n, a.data(), low.data(), env.data()), at >= 0);
            EXPECT_EQ(SplitClampVec(n, b.data(), low.data(), env.data()), at >= 0);
            EXPECT_EQ(std::memcmp(a.data(), x.data(), sizeof(float) * n) != 0, at >= 0);
        }
    }
}
