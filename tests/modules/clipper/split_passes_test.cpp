// Split passes of the two-channel clipper: the clip kernels, the crossfades,
// the split protocol over a real second thread, the 8x clip pass against an
// independent FFTW composite, and no allocation per block.
#include <gmock/gmock.h>

#include <atomic>
#include <semaphore>
#include <thread>

#include "modules/clipper/clamp_kernels.h"
#include "modules/clipper/clip_objects.h"
#include "modules/mpx/composite_test_support.h"

namespace {

using namespace feedtest;
namespace ck = clip_kernels;

// ---------------------------------------------------------------------------
// A channel thread: runs the posted work for channel 1 and reports done,
// whatever the job (like the chain's channel thread).
class TestChannelThread final : public ChannelJobs {
public:
    // Starting the thread here relies on thread_ being the last declared member: members are built
    // in declaration order, so both semaphores and the flags exist before Loop() first touches
    // them. Moving thread_ up would let the loop run on unbuilt members.
    TestChannelThread() : thread_([this] { Loop(); }) {}
    // stop_ is set before go_ is released, because the loop tests it right after waking; the other
    // way round it could miss the flag and block again. The join ends the loop before the members
    // it uses are destroyed, and a std::thread still joinable at destruction would terminate the
    // process.
    ~TestChannelThread() {
        stop_ = true;
        go_.release();
        thread_.join();
    }
    // There is one slot for a job, not a queue. Each post must be matched by WaitJob() before the
    // next one, or the fields are overwritten while the loop may still be reading them.
    void PostJob(int32_t code, ChannelWork work, void* user) override {
        code_ = code;
        work_ = work;
        user_ = user;
        go_.release();
    }
    void WaitJob() override { done_.acquire(); }
    int32_t last_code() const { return code_; }
    int32_t jobs_run() const { return runs_.load(); }

private:
    void Loop() {
        for (;;) {
            go_.acquire();
            if (stop_) return;
            // A null work pointer is skipped but still counted and reported as done, so a caller
            // in WaitJob() cannot hang on a job that has nothing to run.
            if (work_) work_(user_, 1);
            // Counted before done_ is released, so a caller back from WaitJob() finds its own job
            // included in jobs_run().
            runs_++;
            done_.release();
        }
    }
    // The release and acquire of go_ hand code_, work_ and user_ over to the loop, which is why
    // these can be plain fields. done_ does the same in the other direction for whatever the job
    // wrote.
    std::counting_semaphore<8> go_{0};
    std::counting_semaphore<8> done_{0};
    int32_t code_ = 0;
    ChannelWork work_ = nullptr;
    void* user_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int32_t> runs_{0};
    std::thread thread_;
};

struct ClipDeleter {
    void operator()(Clip2Ch* c) const { delete c; }
};
using ClipPtr = std::unique_ptr<Clip2Ch, ClipDeleter>;

// The clipper keeps the feed and env pointers it is given, so both must outlive its use. It starts
// with the split off; a test that wants the split sets channel_thread_on and channel_thread
// afterwards.
ClipPtr make_clipper(int32_t n, double fs, NimbrelFeedModule* feed, float* env) {
    ClipPtr c(Clip2Ch::Create());
    EXPECT_TRUE(c && c->usable && c->vardek);
    c->SetFftOrder(log2_of(n));
    c->rate = static_cast<float>(fs);
    c->feed_module = feed;
    c->env_buf = env;
    c->settings = nullptr;
    c->channel_thread_on = false;
    c->channel_thread = nullptr;
    c->clip_mode = false;
    return c;
}

// The fixed seed makes the block the same on each run, so a failing index can be reproduced.
std::vector<float> random_block(int32_t count, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> x(count);
    for (float& v : x) v = d(rng);
    return x;
}

// ---------------------------------------------------------------------------
// Kernels

TEST(ClipKernels, ModeAndType1Values) {
    // The expected values follow |x| - amount x (|x| - t) beyond the limit t, with the sign kept
    // and a stop at zero. For x = 3 and t = 1, amount 0.5 gives 3 - 0.5 x 2 = 2, while amount 2
    // gives 3 - 4 = -1 and stops at 0.
    struct Case {
        const char* name;
        float x, amount, expect;
    };
    // t = 1 (level 0.5 x envelope 2).
    const Case cases[] = {
        {"amount 1 is a hard clip", 3.0f, 1.0f, 1.0f},   {"amount 1 below", -7.5f, 1.0f, -1.0f},
        {"amount 0 keeps", 3.0f, 0.0f, 3.0f},            {"amount 2 stops at zero", 3.0f, 2.0f, 0.0f},
        {"amount 2 negative", -3.0f, 2.0f, -0.0f},       {"slope 0.5", 3.0f, 0.5f, 2.0f},
        {"inside unchanged", 0.7f, 2.0f, 0.7f},
    };
    const float env[4] = {2.0f, 2.0f, 2.0f, 2.0f};
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        // k is the number of samples that share one envelope entry, so four entries cover 4k
        // samples.
        for (int32_t k : {4, 8, 16}) {
            std::vector<float> g(4 * k, cs.x), v(4 * k, cs.x);
            ck::ClipKernelModeGeneric(g.data(), env, 0, 4, k, cs.amount, 0.5f);
            ck::ClipKernelModeVec(v.data(), env, 0, 4, k, cs.amount, 0.5f);
            // Sample k + 1 lies in the group of entry 1, not entry 0, so the kernel has to step on
            // to a further group to pass. EXPECT_EQ takes 0.0 and -0.0 as equal, so the sign of a
            // zero result is not tested.
            EXPECT_EQ(g[k + 1], cs.expect);
            EXPECT_EQ(v[k + 1], cs.expect);
        }
    }
    // Type-1: clamp, side gets the excess; inside samples get side 0.
    float x[8] = {1.5f, -2.0f, 0.25f, -1.0f, 3.0f, 0.0f, -0.5f, 1.0f};
    float side[8];
    // Prefilled with 9 so that the expected zeros prove the kernel writes side for samples inside
    // the limit too, instead of leaving old content there.
    std::fill(side, side + 8, 9.0f);
    const float e1[2] = {1.0f, 1.0f};
    ck::ClipKernelType1Generic(x, side, e1, 0, 2, 4, 1.0f);
    const float want_x[8] = {1.0f, -1.0f, 0.25f, -1.0f, 1.0f, 0.0f, -0.5f, 1.0f};
    // Side holds the size of the excess without its sign: -2.0 clamps to -1.0 and gives +1.0. A
    // sample exactly on the limit, such as -1.0, has no excess and gives 0.
    const float want_s[8] = {0.5f, 1.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(x[i], want_x[i]) << i;
        EXPECT_EQ(side[i], want_s[i]) << i;
    }
}

TEST(ClipKernels, SmartReflectedValuesAndCap) {
    const float env[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    struct Case {
        float side, expect_x, expect_side;
    };
    // In both rows the output and the new side value add up to the input of 1.5: 0 + 1.5, and
    // 0.97368421 + 0.52631579. What the kernel takes off the sample moves into side, and a large
    // side value on entry makes it push the sample back far less below the limit of 1.
    for (const Case cs : {Case{0.0f, 0.0f, 1.5f}, Case{10.0f, 0.97368421f, 0.52631579f}}) {
        SCOPED_TRACE(cs.side);
        std::vector<float> x(16, 1.5f), s(16, cs.side);
        ck::clip_hard_smartreflected_upsampledX_1ch(x.data(), s.data(), env, 0, 4, 4, 1.0f, 0.875f);
        EXPECT_NEAR(x[5], cs.expect_x, 1e-6);
        EXPECT_NEAR(s[5], cs.expect_side, 1e-6);
        std::vector<float> xv(16, 1.5f), sv(16, cs.side);
        ck::clip_hard_smartreflected_upsampledX_1ch_vec(xv.data(), sv.data(), env, 0, 4, 4, 1.0f, 0.875f);
        // The vector form is held to 0.02 only, against 1e-6 for the generic one, so the two are
        // not expected to be interchangeable bit for bit.
        EXPECT_NEAR(xv[5], cs.expect_x, 0.02);
        EXPECT_NEAR(sv[5], cs.expect_side, 0.02);
    }
    // Reflection cap of the passes.
    EXPECT_EQ(ck::PushBackFactor(0.375f), 0.875f);
    // The expected factors follow min(f + 0.5, 0.875): 0.2 gives 0.7, and 0.4 would give 0.9 and
    // is capped. NaN must land on the cap as well, so that it does not spread into the samples.
    EXPECT_FLOAT_EQ(ck::PushBackFactor(0.2f), 0.7f);
    EXPECT_EQ(ck::PushBackFactor(0.4f), 0.875f);
    EXPECT_EQ(ck::PushBackFactor(std::nanf("")), 0.875f);
}

TEST(ClipKernels, FourLaneTwinsAgreeWithGenericForms) {
    for (int32_t k : {4, 8, 16}) {
        SCOPED_TRACE(k);
        const int32_t entries = 64;
        const auto env = random_block(entries, 7, 1.0f);
        std::vector<float> envp(env);
        // Folding to positive and adding 0.05 keeps each limit above zero; the raw block holds
        // negative values, which make no sense as a limit.
        for (float& e : envp) e = std::fabs(e) + 0.05f;
        const auto x0 = random_block(entries * k, 11 + k, 3.0f);
        const auto s0 = random_block(entries * k, 17 + k, 2.0f);
        for (float amount : {1.0f, 0.5f, 2.0f}) {
            auto a = x0, b = x0;
            // Only entries 4 to 59 of 64 are processed. The comparison below covers the whole
            // buffers, so a form that writes past its range on one side shows up as a difference.
            ck::ClipKernelModeGeneric(a.data(), envp.data(), 4, 60, k, amount, 1.3f);
            ck::ClipKernelModeVec(b.data(), envp.data(), 4, 60, k, amount, 1.3f);
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << amount;
        }
        {
            auto a = x0, b = x0, sa = s0, sb = s0;
            ck::ClipKernelType1Generic(a.data(), sa.data(), envp.data(), 4, 60, k, 1.3f);
            ck::ClipKernelType1Vec(b.data(), sb.data(), envp.data(), 4, 60, k, 1.3f);
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
            EXPECT_EQ(0, std::memcmp(sa.data(), sb.data(), sa.size() * sizeof(float)));
        }
        {
            auto a = x0, b = x0, sa = s0, sb = s0;
            // Side starts at 0.1 or more here. Both forms get the same values, since sb is copied
            // only after this change.
            for (float& s : sa) s = std::fabs(s) + 0.1f;
            sb = sa;
            ck::clip_hard_smartreflected_upsampledX_1ch(a.data(), sa.data(), envp.data(), 4, 60, k, 1.3f, 0.7f);
            ck::clip_hard_smartreflected_upsampledX_1ch_vec(b.data(), sb.data(), envp.data(), 4, 60, k, 1.3f, 0.7f);
            for (size_t i = 0; i < a.size(); i++) {
                // Entries outside [4, 60) untouched by both.
                if (i < static_cast<size_t>(4 * k) || i >= static_cast<size_t>(60 * k)) {
                    ASSERT_EQ(a[i], x0[i]);
                    ASSERT_EQ(b[i], x0[i]);
                }
                // i / k maps a sample to its envelope entry, so with k = 8 samples 32 to 39 use
                // entry 4.
                const float t = 1.3f * envp[i / k];
                if (i >= static_cast<size_t>(4 * k) && i < static_cast<size_t>(60 * k)) {
                    ASSERT_LE(std::fabs(b[i]), t * 1.0001f);
                }
                // The allowed difference scales with the limit, as the reflected value does; the
                // small constant keeps the check usable where the limit is tiny.
                ASSERT_NEAR(a[i], b[i], 0.03f * t + 1e-6f) << i;
            }
        }
    }
}

// Body of the death test's child process. Two threads enter the generic kernel at about the same
// time, which is the case where an unguarded first-call message could be printed twice. The exit
// code tells the parent whether the kernel recorded its notice.
void hammer_smartreflected() {
    auto run = [] {
        const float env[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        for (int r = 0; r < 20; r++) {
            std::vector<float> x(64, 2.0f), s(64, 0.0f);
            ck::clip_hard_smartreflected_upsampledX_1ch(x.data(), s.data(), env, 0, 8, 8, 1.0f, 0.5f);
        }
    };
    std::thread t(run);
    run();
    t.join();
    // _Exit does not flush stdio buffers, so the message is pushed out first for the parent to
    // read.
    std::fflush(stderr);
    std::_Exit(ck::smartreflected_notice_printed() ? 0 : 1);
}

// The generic smart-reflected kernel announces itself once per process, also
// when both halves reach it at the same time (checked in a fresh process).
TEST(ClipKernelsDeathTest, NotOptimizedMessageOncePerProcess) {
    // In this style the child runs the test binary anew instead of continuing from a fork. Its
    // once-per-process state is therefore fresh, even if earlier tests here have already triggered
    // the message.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string message = "Clip2Ch::clip_hard_smartreflected_upsampledX_1ch not optimized\n";
    // Counts occurrences instead of searching for one, because a message printed twice must fail
    // just as a missing one does.
    auto once = [&](const std::string& err) {
        size_t count = 0;
        for (size_t p = err.find(message); p != std::string::npos; p = err.find(message, p + 1)) count++;
        return count == 1;
    };
    EXPECT_EXIT(hammer_smartreflected(), ::testing::ExitedWithCode(0), ::testing::Truly(once));
}

// ---------------------------------------------------------------------------
// Crossfades

class CrossfadeTest : public FeedTest {
protected:
    // Can be called repeatedly with different sizes. env.assign may move the buffer, so a new
    // clipper is made after it with the current address; keeping the old clipper would leave it
    // with a stale pointer.
    void Build(int32_t n) {
        Configure(n, 48000.0, 0.0);
        env.assign(n, 1.0f);
        clip = make_clipper(n, 48000.0, feed.get(), env.data());
    }
    // Declared before clip, so it is destroyed after the clipper that points into it.
    std::vector<float> env;
    ClipPtr clip;
};

TEST_F(CrossfadeTest, LengthsByOrderAndSingleSideband) {
    struct Row {
        int32_t order;
        bool ssb;
        int32_t L, U, Q;
    };
    // L is the length of each block edge that is altered, U the lead-in where the borrowed samples
    // stand unblended, and Q half the width of the seam around the middle. Single sideband doubles
    // L and uses L / 2 for U and Q; otherwise both are L / 4. Order 10 gives 48, 24, 24 against
    // 24, 6, 6.
    const Row rows[] = {{9, true, 32, 16, 16}, {9, false, 16, 4, 4},  {10, true, 48, 24, 24},
                        {10, false, 24, 6, 6}, {11, true, 64, 32, 32}, {11, false, 32, 8, 8}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.order << " ssb " << r.ssb);
        const int32_t n = 1 << r.order;
        Build(n);
        feed->ssbOn = r.ssb ? 1 : 0;
        auto a = random_block(n, 3, 1000.0f), b = random_block(n, 4, 1000.0f);
        const auto a0 = a, b0 = b;
        // Prepare makes each half of the block close on itself. With n = 1024, a[0] becomes old
        // sample 512, which continues a[511], and a[1023] becomes old sample 511, which leads into
        // a[512]. Neither half then has a jump where its end meets its start.
        clip->CrossfadePrepare(a.data(), b.data(), 0);
        const int32_t h = n / 2;
        for (int32_t i = 0; i < n; i++) {
            const bool edge = i < r.L || i >= n - r.L;
            if (!edge) {
                ASSERT_EQ(a[i], a0[i]) << i;
            }
            // Up to the lead-in the edge samples are the other half's.
            if (i <= r.U) {
                ASSERT_EQ(a[i], a0[h + i]) << i;
            }
            if (i <= r.U) {
                ASSERT_EQ(a[n - 1 - i], a0[h - 1 - i]) << i;
            }
        }
        EXPECT_NE(a[r.L - 1], a0[h + r.L - 1]);  // the fall has started by then
        EXPECT_EQ(clip->split.prepare_length, r.L);
        // The finish changes only the seam [h - Q, h + Q) and the edges.
        auto c = a, d = b;
        // The limit of 1e9 is far above the data, so no edge is scaled and the restore can be
        // tested for exact equality.
        clip->CrossfadeFinish(c.data(), d.data(), env.data(), 0, 1e9f);
        EXPECT_EQ(clip->split.finish_half, r.Q);
        for (int32_t i = r.L; i < n - r.L; i++) {
            const bool seam = i >= h - r.Q && i < h + r.Q;
            if (!seam) {
                ASSERT_EQ(c[i], a[i]) << i;
            }
        }
        // Edges far inside the limit come back exactly as they were.
        for (int32_t i = 0; i < r.L; i++) {
            // The original edges were overwritten by Prepare, so Finish can only return them from
            // what Prepare saved. The two must run as a pair on the same block, Prepare first.
            // Start and end are checked on different channels to cover both.
            ASSERT_EQ(c[i], a0[i]);
            ASSERT_EQ(d[n - 1 - i], b0[n - 1 - i]);
        }
    }
}

TEST_F(CrossfadeTest, TablesAreCachedPerSizeClass) {
    Build(1024);
    std::vector<float> a(1024, 1.0f), b(1024, 1.0f);
    // Three rounds of the same size and mode must share one build of each table.
    for (int r = 0; r < 3; r++) {
        clip->CrossfadePrepare(a.data(), b.data(), 0);
        clip->CrossfadeFinish(a.data(), b.data(), env.data(), 0, 1e6f);
    }
    EXPECT_EQ(clip->split.prepare_table_builds, 1u);
    EXPECT_EQ(clip->split.finish_table_builds, 1u);
    // Switching the sideband mode changes the edge length from 24 to 48 at this size, so the
    // cached prepare table no longer fits and a second build is due.
    feed->ssbOn = 1;
    clip->CrossfadePrepare(a.data(), b.data(), 0);
    EXPECT_EQ(clip->split.prepare_table_builds, 2u);
}

TEST_F(CrossfadeTest, ZeroEnvelopeZeroesTheRestoredEdges) {
    const int32_t n = 1024, L = 24;
    Build(n);
    struct Case {
        const char* name;
        bool zero_start, zero_end;
    };
    for (const Case cs : {Case{"both edges", true, true}, Case{"start only", true, false}}) {
        SCOPED_TRACE(cs.name);
        // Reset for each case, because the previous one left zeros at both ends.
        for (int32_t i = 0; i < n; i++) env[i] = 1.0f;
        for (int32_t i = 0; i < L; i++) {
            if (cs.zero_start) env[i] = 0.0f;
            if (cs.zero_end) env[n - 1 - i] = 0.0f;
        }
        auto a = random_block(n, 5, 3000.0f), b = random_block(n, 6, 3000.0f);
        const auto a0 = a;
        clip->CrossfadePrepare(a.data(), b.data(), 0);
        clip->CrossfadeFinish(a.data(), b.data(), env.data(), 0, 1e6f);
        // With a zero envelope the limit is 0 x 1e6 = 0, so the saved samples must not come back.
        // A plain zero is required, which also rules out a NaN from scaling by a zero limit.
        for (int32_t i = 0; i < L; i++) {
            ASSERT_EQ(a[i], 0.0f);
            ASSERT_EQ(b[i], 0.0f);
            if (cs.zero_end) {
                ASSERT_EQ(a[n - 1 - i], 0.0f);
                ASSERT_EQ(b[n - 1 - i], 0.0f);
            } else {
                // The end follows its own envelope (1e6 here): saved values back.
                ASSERT_EQ(a[n - 1 - i], a0[n - 1 - i]);
            }
        }
    }
}

// Edges over the limit: the composite sum of the four 4x samples stays within
// the clamped sum and each channel within +-G.
TEST_F(CrossfadeTest, EdgesOverTheLimitAreScaledIntoIt) {
    const int32_t n = 512, L = 16;
    Build(n);
    auto a = random_block(n, 8, 3000.0f), b = random_block(n, 9, 3000.0f);
    clip->CrossfadePrepare(a.data(), b.data(), 0);
    const float level = 1000.0f;
    clip->CrossfadeFinish(a.data(), b.data(), env.data(), 0, level);
    for (int32_t i = 0; i < L; i++) {
        // Covers both edges: for i = 0 the first and the last sample of the block.
        for (int32_t j : {i, n - 1 - i}) {
            ASSERT_LE(std::fabs(a[j]), level);
            ASSERT_LE(std::fabs(b[j]), level);
            double sum = 0.0, clamped = 0.0;
            for (int m = 0; m < 4; m++) {
                // The composite is evaluated at the four subcarrier phases that fall on base
                // sample j, with a[j] and b[j] held constant over them. The table has four entries
                // per sample, so j = 3 reads entries 12 to 15.
                const double c = (a[j] + b[j]) + (a[j] - b[j]) * feed->subcarrierTableWhole[4 * j + m];
                sum += c;
                clamped += std::clamp(c, -1.0 * level, 1.0 * level);
            }
            // Scaled into the clamped sum, then clamped per channel.
            ASSERT_LE(std::fabs(clamped), 4.0 * level * 1.0001);
            ASSERT_LE(std::fabs(sum), 4.0 * level * 1.0001);
        }
    }
}

// ---------------------------------------------------------------------------
// Split protocol and passes

class SplitPassTest : public FeedTest {
protected:
    static constexpr int32_t n = 1024;
    static constexpr double fs = 48000.0;
    void SetUp() override {
        FeedTest::SetUp();
        Configure(n, fs, 0.0);
        // The split clipper gets a feed of its own with the same rate and tables, so state that
        // one clipper leaves in its feed cannot influence the other and hide or cause a
        // difference.
        feed2.reset(new NimbrelFeedModule(nullptr));
        feed2->SetFftSize(log2_of(4 * n));
        feed2->rate = feed->rate;
        write_tables(*feed2, carriers, 4 * n);
        env.assign(n + 16, 1.0f);
        // The envelope swings between 0.7 and 1.3 over one block, so a half that reads it at the
        // wrong offset gives different samples. The 16 entries past n stay at 1.
        for (int32_t i = 0; i < n; i++) env[i] = 1.0f + 0.3f * std::sin(2.0 * kPi * i / n);
    }
    void TearDown() override {
        feed2.reset();
        FeedTest::TearDown();
    }
    std::unique_ptr<NimbrelFeedModule, FeedDeleter> feed2;
    std::vector<float> env;
};

// Runs a sequence of passes over several blocks on one clipper.
void run_passes(Clip2Ch& c, std::vector<float>& a, std::vector<float>& b, const float* env, int32_t block) {
    float* pair[2] = {a.data(), b.data()};
    const float level = 3000.0f + 100.0f * block;
    c.clip_mode = false;
    c.RunUpsampledClipPass(pair, env, 1, 0, 0, level, 0.2f, 1.0f);
    c.RunUpsampledClipPass(pair, env, 2, 0, 0, level, 0.3f, 1.0f);
    c.RunClipPass(pair, env, env, 2, 0, 2.0f * level, 0.1f, 1.0f);
    c.clip_mode = true;
    c.RunUpsampledClipPass(pair, env, 0, 0, 0, level, 0.2f, 0.5f);
    c.RunClipPass(pair, env, env, 1, 0, 2.0f * level, 0.1f, 0.7f);
    c.clip_mode = false;
    c.RunLimitPass(pair, env, env, false, 2.0f * level);
    c.RunEnvelopePass(pair, env);
}

TEST_F(SplitPassTest, SplitOnAndOffGiveIdenticalBlocks) {
    ClipPtr plain = make_clipper(n, fs, feed.get(), env.data());
    ClipPtr split = make_clipper(n, fs, feed2.get(), env.data());
    // Declared after the clippers, so it is destroyed and joined before them.
    TestChannelThread thread;
    split->channel_thread_on = true;
    split->channel_thread = &thread;
    split->channel_job = 43;  // the chain context's own clipper: its jobs run too
    for (bool vector : {true, false}) {
        set_optimised_path(vector);
        for (int32_t block = 0; block < 6; block++) {
            SCOPED_TRACE(testing::Message() << "vector " << vector << " block " << block);
            const auto a0 = tones(n, n, {{21, 9000.0}, {64, 5000.0}, {301, 2000.0}}, 0.1 * block);
            const auto b0 = tones(n, n, {{13, 8000.0}, {90, 4000.0}}, 0.2 * block);
            auto a1 = a0, b1 = b0, a2 = a0, b2 = b0;
            run_passes(*plain, a1, b1, env.data(), block);
            run_passes(*split, a2, b2, env.data(), block);
            ASSERT_EQ(0, std::memcmp(a1.data(), a2.data(), n * sizeof(float)));
            ASSERT_EQ(0, std::memcmp(b1.data(), b2.data(), n * sizeof(float)));
            // Guards against an empty success: two clippers that did nothing would also agree.
            ASSERT_NE(0, std::memcmp(a1.data(), a0.data(), n * sizeof(float)));
            // Needed besides the byte comparison, since identical NaN patterns would pass that.
            for (int32_t i = 0; i < n; i++) ASSERT_TRUE(std::isfinite(a1[i]) && std::isfinite(b1[i]));
        }
    }
    EXPECT_EQ(thread.last_code(), 43);
    // Two code paths x 6 blocks x 7 passes = 84, that is one posted job per pass.
    EXPECT_EQ(thread.jobs_run(), 2 * 6 * 7);
}

TEST_F(SplitPassTest, UnknownJobCodeRunsNothingAndStillReportsDone) {
    ClipPtr c = make_clipper(n, fs, feed.get(), env.data());
    TestChannelThread thread;
    c->channel_thread_on = true;
    c->channel_thread = &thread;
    c->channel_job = 41;
    // None of these codes selects any work. The thread must still be woken and report done, as
    // otherwise the wait below would never return.
    for (int32_t code : {0, 18, 99, -5}) {
        const bool posted = c->PostSplitJob(code);
        EXPECT_TRUE(posted);
        c->AwaitSplitJob(posted);  // returns: the thread reported done
    }
    EXPECT_EQ(thread.jobs_run(), 4);
    // The thread sees the clipper's channel_job, 41, and not the split code passed to
    // PostSplitJob.
    EXPECT_EQ(thread.last_code(), 41);
}

TEST_F(SplitPassTest, ChannelPairRunsChannelOneEvenWithoutAChannelThread) {
    ClipPtr c = make_clipper(n, fs, feed.get(), env.data());
    struct Seen {
        // Atomic because both channels may set their bit at the same time from different threads.
        // caller needs no such protection: it is written before the pair runs and only read during
        // it.
        std::atomic<int32_t> mask{0};
        std::atomic<bool> other_thread{false};
        std::thread::id caller;
    };
    // Captures nothing, so that it converts to a plain function pointer; its state arrives through
    // user.
    auto step = [](void* user, int32_t channel) {
        auto* s = static_cast<Seen*>(user);
        s->mask |= 1 << channel;
        if (std::this_thread::get_id() != s->caller) s->other_thread = true;
    };
    for (bool with_thread : {false, true}) {
        SCOPED_TRACE(with_thread);
        TestChannelThread thread;
        c->channel_thread_on = true;  // split asked for ...
        c->channel_thread = with_thread ? &thread : nullptr;  // ... but maybe no thread
        Seen seen;
        seen.caller = std::this_thread::get_id();
        c->RunChannelPair(clip_jobs::kPeakLimitChannel, step, &seen);
        // Channel 0 sets bit 0 and channel 1 sets bit 1, so 3 means both ran. Without a thread,
        // channel 1 has to run on the caller instead of being dropped.
        EXPECT_EQ(seen.mask.load(), 3);
        EXPECT_EQ(seen.other_thread.load(), with_thread);
    }
}

TEST_F(SplitPassTest, SpectralFadePairLimitsBothChannelsAlike) {
    ClipPtr c = make_clipper(n, fs, feed.get(), env.data());
    TestChannelThread thread;
    c->channel_thread_on = true;
    c->channel_thread = &thread;
    const auto x = tones(n, n, {{10, 5000.0}, {40, 300.0}});
    // Two floats more than the block, the room an in-place real transform needs for its n / 2 + 1
    // complex bins.
    std::vector<float> a(n + 2), b(n + 2);
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(x.begin(), x.end(), b.begin());
    std::vector<float> limits(n + 2, 1e9f);
    // A tone of amplitude A has a bin magnitude of A x n / 2, so 1000 becomes 1000 x 512 = 512000.
    // The tone of 5000 in bin 10 must come down to 1000, while the one of 300 in bin 40 is below
    // the limit and must survive.
    for (int32_t k = 0; k <= n / 2; k++) limits[2 * k] = limits[2 * k + 1] = 1000.0f * n / 2;  // tone at 1000
    float* pair[2] = {a.data(), b.data()};
    const float* tables[2] = {limits.data(), limits.data()};
    c->RunSpectralFadePair(pair, tables, nullptr, n, false);
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), n * sizeof(float)));
    const auto spec = spectrum_of(a.data(), n);
    EXPECT_NEAR(std::abs(spec[10]) * 2.0 / n, 1000.0, 20.0);
    EXPECT_NEAR(std::abs(spec[40]) * 2.0 / n, 300.0, 5.0);
}

// 8x composite of the output, built here with FFTW (pilot off): within the
// clip threshold apart from the block edges and the seam.
TEST_F(SplitPassTest, UpsampledClipPassHoldsTheEightTimesComposite) {
    ClipPtr c = make_clipper(n, fs, feed.get(), env.data());
    const auto a0 = tones(n, n, {{21, 12000.0}, {85, 6000.0}});
    const auto b0 = tones(n, n, {{34, 11000.0}, {7, 6000.0}});
    const float level = 5000.0f;
    // The kernel holds the 8x composite (an eighth of the block scale) at
    // level x 0.5 x env: 4 level env at the block scale.
    auto composite8 = [&](const std::vector<float>& a, const std::vector<float>& b) {
        auto up = [&](const std::vector<float>& x) {
            const auto s = spectrum_of(x.data(), n);
            std::vector<std::complex<float>> z(4 * n + 1);
            // The bin at n / 2 is left out and the bins above stay zero, which gives pure
            // interpolation to 8n points.
            for (int32_t k = 0; k < n / 2; k++) z[k] = std::complex<float>(s[k]);
            std::vector<float> out(8 * n);
            fftwf_plan p = fftwf_plan_dft_c2r_1d(8 * n, reinterpret_cast<fftwf_complex*>(z.data()), out.data(),
                                                 FFTW_ESTIMATE);
            fftwf_execute(p);
            fftwf_destroy_plan(p);
            // Neither FFTW direction normalises. The forward transform over n points sets the
            // scale, so the division is by n and not by 8n.
            for (float& v : out) v /= n;
            return out;
        };
        const auto ua = up(a), ub = up(b);
        std::vector<double> cmp(8 * n);
        for (int32_t j = 0; j < 8 * n; j++) {
            // The 38 kHz subcarrier sampled at eight times the block rate, 384 kHz.
            const double sub = std::sin(2.0 * kPi * 38000.0 * j / (8.0 * fs));
            cmp[j] = (ua[j] + ub[j]) + sub * (ua[j] - ub[j]);
        }
        return cmp;
    };
    auto worst = [&](const std::vector<double>& cmp) {
        const int32_t L = 24, guard = 8;
        double w = 0.0;
        for (int32_t j = 0; j < 8 * n; j++) {
            const int32_t i = j / 8;
            // Leaves out 32 samples next to each block end and on both sides of the middle: 0 to
            // 31, 480 to 543 and 992 to 1023. The crossfades alter these places, so the limit is
            // not claimed there.
            if (i < L + guard || i >= n - L - guard || (i >= n / 2 - L - guard && i < n / 2 + L + guard)) continue;
            w = std::max(w, std::fabs(cmp[j]) / (4.0 * level * env[i]));
        }
        return w;
    };
    // Makes sure there is something to clip. The left tones can peak at 18000, which allows a
    // composite up to 36000 against a limit of 4 x 5000 = 20000 where the envelope is 1.
    EXPECT_GT(worst(composite8(a0, b0)), 1.5);
    // One pass of the reflecting kernel lands close to the limit; the plain
    // clamp overshoots after the filters and closes in over the passes.
    struct Case {
        int32_t type, passes;
        double bound;
    };
    for (const Case cs : {Case{2, 1, 1.05}, Case{2, 4, 1.03}, Case{1, 6, 1.06}}) {
        SCOPED_TRACE(testing::Message() << "type " << cs.type << " passes " << cs.passes);
        auto a = a0, b = b0;
        float* pair[2] = {a.data(), b.data()};
        double last = 1e9;
        for (int32_t pass = 0; pass < cs.passes; pass++) {
            c->RunUpsampledClipPass(pair, env.data(), cs.type, 0, 0, level, 0.2f, 1.0f);
            const double w = worst(composite8(a, b));
            // Repeated passes must not drift away from the limit; half a percent of growth is
            // tolerated from one pass to the next.
            EXPECT_LT(w, last * 1.005);
            last = w;
        }
        EXPECT_LT(last, cs.bound);
    }
}

TEST_F(SplitPassTest, QuadratureOnlyKeepsTheChannels) {
    ClipPtr c = make_clipper(n, fs, feed.get(), env.data());
    auto a = tones(n, n, {{21, 12000.0}}), b = tones(n, n, {{34, 11000.0}});
    const auto a0 = a, b0 = b;
    float* pair[2] = {a.data(), b.data()};
    // With both values after the type set to 1, the pass must leave its mark in the feed only and
    // return the channels bit for bit.
    c->RunUpsampledClipPass(pair, env.data(), 1, 1, 1, 3000.0f, 0.2f, 1.0f);
    EXPECT_EQ(0, std::memcmp(a.data(), a0.data(), n * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(b.data(), b0.data(), n * sizeof(float)));
    EXPECT_EQ(feed->quadratureUsed.load(), 1);
}

TEST_F(SplitPassTest, SecondHalfTouchesOnlyItsRanges) {
    ClipPtr c = make_clipper(n, fs, feed.get(), env.data());
    auto a = tones(n, n, {{21, 12000.0}}), b = tones(n, n, {{34, 11000.0}});
    const auto a0 = a;
    float* x16 = c->vardek->composite_x16;
    float* side = c->vardek->side_buffer;
    // Marker values fill the whole work buffers, so a write by the second half into the first 4n
    // entries becomes visible. That region belongs to the other half, which may run on another
    // thread at the same time.
    std::fill(x16, x16 + 8 * n, 123.0f);
    std::fill(side, side + 8 * n, 7.0f);
    float* pair[2] = {a.data(), b.data()};
    c->UpsampledClipPassHalf(2, pair, env.data(), 1, 0, 0, 2000.0f, 0.2f, 1.0f);
    for (int32_t i = 0; i < 4 * n; i++) {
        ASSERT_EQ(x16[i], 123.0f);
        ASSERT_EQ(side[i], 7.0f);
    }
    for (int32_t i = 0; i < n / 2; i++) ASSERT_EQ(a[i], a0[i]);
    // Shows that the half did do work on its own range, without which the checks above would pass
    // trivially.
    EXPECT_NE(0, std::memcmp(a.data() + n / 2, a0.data() + n / 2, n / 2 * sizeof(float)));
}

TEST_F(SplitPassTest, PassesAllocateNothingPerBlock) {
    ClipPtr c = make_clipper(n, fs, feed.get(), env.data());
    TestChannelThread thread;
    c->channel_thread_on = true;
    c->channel_thread = &thread;
    auto a = tones(n, n, {{21, 12000.0}}), b = tones(n, n, {{34, 11000.0}});
    run_passes(*c, a, b, env.data(), 0);  // first block builds the caches
    // Read after the first block, so one-time table builds are not counted; from then on no pass
    // may allocate, with the channel thread in use.
    const int64_t before = kvtest::allocation_count();
    for (int32_t block = 1; block < 3; block++) run_passes(*c, a, b, env.data(), block);
    EXPECT_EQ(kvtest::allocation_count(), before);
}

TEST_F(SplitPassTest, SilenceSquareAndDcStayFinite) {
    ClipPtr c = make_clipper(n, fs, feed.get(), env.data());
    for (int32_t kind = 0; kind < 3; kind++) {
        std::vector<float> a(n), b(n);
        for (int32_t i = 0; i < n; i++) {
            // Kind 0 is silence, kind 1 a full-scale square wave that flips every 16 samples, and
            // kind 2 full-scale DC.
            a[i] = kind == 0 ? 0.0f : kind == 1 ? ((i / 16) % 2 ? 32767.0f : -32767.0f) : 32767.0f;
            // For the square wave the channels are in antiphase, so their sum is zero and the
            // composite consists of the difference signal alone.
            b[i] = kind == 1 ? -a[i] : a[i];
        }
        run_passes(*c, a, b, env.data(), 0);
        for (int32_t i = 0; i < n; i++) ASSERT_TRUE(std::isfinite(a[i]) && std::isfinite(b[i])) << kind;
    }
}

}  // namespace
