// RDS on the FM composite that the program builds, judged by a receiver.
//
// A ParSet with the full chain runs a programme at 48 kHz with FM, the stereo
// encoder and RDS on and the further output, so the block driver writes the
// composite tables (pilot and RDS) at four times the rate. The test joins the
// blocks into the composite as the composite decoder test does (audio coded
// with the thread's composite module, the tables laid block by block) and
// demodulates it like a receiver: the pilot's phase from the composite, the
// 57 kHz carrier as three times it (in phase and in quadrature, whichever
// carries the data), one matched filter per bit (one sine cycle over 16
// pilot cycles) at the bit timing that gives the strongest symbols, the
// differential decoding, then block sync by syndrome and the groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <fstream>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "chain/chain_context.h"
#include "modules/composite/composite_settings.h"
#include "chain/processing_chain.h"
#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "composite_capture.h"
#include "dsp/fft/fft_setups.h"
#include "engine/block_format.h"
#include "engine/framework.h"
#include "chain/composite_output.h"
#include "engine/parset.h"
#include "engine/processing_thread.h"
#include "modules/mpx/nimbrel_feed.h"
#include "rds/fm_rds.h"
#include "support/rds_group_decoder.h"
#include "support/test_support.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace rds_composite_test {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kRate = 48000.0f;
constexpr double kCompositeRate = 4.0 * kRate;

// What a test sets on the RDS object before the run (or during it).
using RdsChange = void (*)(FmRds&);

// A change made while the programme runs, `at` seconds into it.
struct Event {
    double at = 0.0;
    RdsChange change = nullptr;
};

struct Programme {
    double seconds = 3.0;
    double tone_dbfs = -20.0;   // 1 kHz left, 1.7 kHz right
    RdsChange setup = nullptr;
    bool rds2 = false;          // the three RDS2 streams at 4 %
    bool quadrature = false;    // "RDS encoder quadrature mode"
    std::vector<Event> events;
};

std::vector<double> run_composite(const Programme& prog) {
    std::vector<double> composite;
    fft_setups_acquire();
    auto ps = std::make_unique<ParSet>();
    ps->PARAM_QualityLatency_BlockSize = 11;
    ps->thread_count_setting = 0;
    ps->settings = record_parts::create();
    EXPECT_NE(ps->settings, nullptr);
    if (!ps->settings) return composite;
    ps->fm_rds = new FmRds();
    ps->fm_rds->SetDefaults();
    if (prog.setup) prog.setup(*ps->fm_rds);
    BroadcastPageFields& b = record_parts::page_fields(*ps->settings).bcast;
    b.fm_enabled = 1;
    b.stereo_encoder = 1;
    b.rds_encoder = 1;
    b.rds_carrier_quadrature = prog.quadrature ? 1 : 0;
    b.always_encode_high_rate = 1;
    b.fm_lowpass_enabled = 1;
    b.fm_lowpass_frequency = 15000.0f;
    record_parts::composite(*ps->settings).pilot_level = 9.0f;
    record_parts::composite(*ps->settings).rds_level = 4.0f;
    record_parts::composite(*ps->settings).rds2_on = prog.rds2 ? 1 : 0;
    record_parts::composite(*ps->settings).rds2_level = prog.rds2 ? 4.0f : 0.0f;

    CompositeCapture cap;
    start_composite_capture(*ps, cap);
    const double amp = 32767.0 * std::pow(10.0, prog.tone_dbfs / 20.0);
    const int64_t frames = static_cast<int64_t>(prog.seconds * kRate);
    size_t next_event = 0;
    for (int64_t k = 0; k < frames; ++k) {
        const double t = static_cast<double>(k) / kRate;
        while (next_event < prog.events.size() && t >= prog.events[next_event].at)
            prog.events[next_event++].change(*ps->fm_rds);
        float v[2] = {static_cast<float>(amp * std::sin(2.0 * kPi * 1000.0 * t)),
                            static_cast<float>(amp * std::sin(2.0 * kPi * 1700.0 * t))};
        for (uint32_t c = 0; c < 2; ++c) {
            if (k == 0) ps->ProcessFrameEx(v[c], true, c, kRate);
            else ps->ProcessFrame(v[c], c, kRate);
        }
    }
    ps->SetBlockHook(nullptr, nullptr);
    ps->framework->Stop();
    const int64_t complete = std::min<int64_t>(cap.position, static_cast<int64_t>(cap.audio.size()));
    composite.resize(complete);
    for (int64_t i = 0; i < complete; ++i) composite[i] = cap.audio[i] + cap.pilot[i];
    record_parts::destroy(ps->settings);
    ps->settings = nullptr;
    ps.reset();
    fft_setups_release();
    return composite;
}

// The receiver's bits: pilot phase, mix-down with `multiple` times the pilot
// (3 for 57 kHz, 3.5 for the first RDS2 stream at 66.5 kHz) in phase and
// quadrature, one matched filter per bit at the best of all bit timings,
// differential decoding.
std::vector<uint8_t> demodulate(const std::vector<double>& x, int64_t from, double multiple = 3.0,
                                bool* in_quadrature = nullptr) {
    const int64_t count = static_cast<int64_t>(x.size()) - from;
    std::vector<uint8_t> bits;
    if (count < 20000) return bits;
    std::complex<double> p = 0.0;
    for (int64_t i = from; i < from + count; ++i) {
        const double ph = 2.0 * kPi * 19000.0 * static_cast<double>(i) / kCompositeRate;
        p += x[i] * std::complex<double>(std::cos(ph), -std::sin(ph));
    }
    const double phi = std::arg(p) + kPi / 2.0;   // pilot = sin(w t + phi)
    std::vector<double> in_phase(count), quadrature(count);
    for (int64_t k = 0; k < count; ++k) {
        const double theta = multiple * (2.0 * kPi * 19000.0 * static_cast<double>(from + k) / kCompositeRate + phi);
        in_phase[k] = x[from + k] * std::sin(theta);
        quadrature[k] = x[from + k] * std::cos(theta);
    }
    const double bit = 16.0 * kCompositeRate / 19000.0;
    const int32_t shape = static_cast<int32_t>(bit + 0.5);
    // The symbol's half-sine, once for every correlation below.
    std::vector<double> pulse(static_cast<size_t>(shape));
    for (int32_t j = 0; j < shape; ++j) pulse[static_cast<size_t>(j)] = std::sin(2.0 * kPi * j / shape);
    auto correlate = [&](const std::vector<double>& m, double start) {
        const int64_t s = static_cast<int64_t>(std::llround(start));
        double c = 0.0;
        for (int32_t j = 0; j < shape && s + j < count; ++j) c += m[s + j] * pulse[static_cast<size_t>(j)];
        return c;
    };
    // The channel and bit timing with the strongest symbols.
    double best = -1.0, best_offset = 0.0;
    const std::vector<double>* m = &in_phase;
    for (const std::vector<double>* channel : {&in_phase, &quadrature}) {
        for (double o = 0.0; o < bit; o += 1.0) {
            double sum = 0.0;
            for (int32_t k = 0; k < 300; ++k) sum += std::fabs(correlate(*channel, o + k * bit));
            if (sum > best) {
                best = sum;
                best_offset = o;
                m = channel;
            }
        }
    }
    if (in_quadrature) *in_quadrature = m == &quadrature;
    int previous = -1;
    for (double s = best_offset; s + bit < static_cast<double>(count); s += bit) {
        const int symbol = correlate(*m, s) > 0.0 ? 1 : 0;
        if (previous >= 0) bits.push_back(static_cast<uint8_t>(symbol ^ previous));
        previous = symbol;
    }
    return bits;
}

rds_test::BitDecoder receive(const Programme& prog, bool* in_quadrature = nullptr) {
    const std::vector<double> x = run_composite(prog);
    rds_test::BitDecoder d;
    d.Decode(demodulate(x, static_cast<int64_t>(0.3 * kCompositeRate), 3.0, in_quadrature));
    return d;
}

void station(FmRds& r) {
    RdsEncoder& e = *r.encoder;
    e.SetPi(0x5A21);
    e.SetPty(10);
    e.SetTp(true);
    e.SetTa(false);
    e.SetMusic(true);
    e.SetAf(0, 1);     // 87.6 MHz
    e.SetAf(1, 146);   // 102.1 MHz
    r.SetTextTemplate(0, "KELVORA");
    r.SetTextTemplate(1, "Now on air - the morning show");
    e.SetClockTimeEnabled(false);
}

// A clean programme: every block decodes, and PI, PTY, TP, TA, PS, RadioText
// and the method-A AF list are those that were set. The carrier is in phase
// with three times the pilot.
TEST(RdsComposite, CleanProgrammeCarriesTheStation) {
    Programme prog;
    prog.setup = station;
    bool in_quadrature = true;
    const rds_test::BitDecoder d = receive(prog, &in_quadrature);
    EXPECT_FALSE(in_quadrature);
    ASSERT_TRUE(d.synced);
    RecordProperty("blocks", std::to_string(d.blocks));
    RecordProperty("block_error_rate", std::to_string(d.ErrorRate()));
    EXPECT_GT(d.blocks, 100);
    EXPECT_EQ(d.block_errors, 0);
    EXPECT_EQ(d.rx.pi, 0x5A21);
    EXPECT_EQ(d.rx.pty, 10);
    EXPECT_EQ(d.rx.tp, 1);
    EXPECT_EQ(d.rx.ta, 0);
    EXPECT_EQ(d.rx.ps, "KELVORA ");
    // 3 s carry about four RadioText groups: the first segments.
    EXPECT_EQ(d.rx.rt.substr(0, 12), "Now on air -");
    EXPECT_EQ(d.rx.AfListA(), (std::vector<int>{1, 146}));
}

// Every kind of group through the composite: a group sequence gives each its
// share, and the receiver's PTYN, Long PS, EON network, RT+ tags, RadioText
// with its A/B flag and the method-B AF list are those that were set.
TEST(RdsComposite, EveryGroupKindReachesTheReceiver) {
    Programme prog;
    prog.seconds = 8.0;
    prog.setup = [](FmRds& r) {
        station(r);
        RdsEncoder& e = *r.encoder;
        r.SetTextTemplate(1, "\\+arSINGER\\- - \\+tiSONG\\-");
        e.SetPtynEnabled(true);
        r.SetTextTemplate(3, "SOFTROCK");
        e.SetLongPsEnabled(true);
        e.SetLongPsText("Kelvora FM");
        e.SetEonEnabled(true);
        e.SetEonItemEnabled(0, true);
        e.SetEonPi(0, 0, 0xC201);
        e.SetEonPs(0, 0, "OTHER FM");
        e.SetEonPty(0, 0, 3);
        e.SetEonSendLinkage(0, 0, false);
        e.SetAfMethod(1);
        e.SetAfTuningFrequency(0, 10);
        e.SetAfMethodBFlag(0, 0, 5, true);
        e.SetAfMethodBFlag(0, 1, 20, true);
        int32_t sequence[8];
        const int32_t n = FmRds::ParseGroupSequence("0A 2A 2A 10A 0A 14A 2A 15A", sequence, 8, false);
        ASSERT_EQ(n, 8);
        e.SetGroupSequence(sequence, n);
        e.SetGroupSequenceEnabled(true);
    };
    const rds_test::BitDecoder d = receive(prog);
    ASSERT_TRUE(d.synced);
    RecordProperty("every_kind_blocks", std::to_string(d.blocks));
    EXPECT_EQ(d.block_errors, 0);
    EXPECT_EQ(d.rx.ps, "KELVORA ");
    EXPECT_EQ(d.rx.ptyn, "SOFTROCK");
    EXPECT_EQ(d.rx.long_ps.substr(0, 11), "Kelvora FM\r");
    EXPECT_EQ(d.rx.rt.substr(0, 13), "SINGER - SONG");
    EXPECT_EQ(d.rx.rt_ab, 0);
    EXPECT_EQ(d.rx.rt_plus_app, 0x18);
    EXPECT_EQ(d.rx.rt_plus, (std::array<int, 6>{1, 9, 3, 4, 0, 5}));
    ASSERT_EQ(d.rx.eon.count(0xC201), 1u);
    const rds_test::EonNetwork& other = d.rx.eon.at(0xC201);
    EXPECT_EQ(other.ps, "OTHER FM");
    EXPECT_EQ(other.pty, 3);
    // Method B: the header (224 + 2, tuning 10), then 5 with 10 (same
    // programme, lower first) and 20 with 10 (regional, higher first).
    const std::vector<int>& af = d.rx.af_bytes;
    const std::vector<int> list = {226, 10, 5, 10, 20, 10};
    EXPECT_NE(std::search(af.begin(), af.end(), list.begin(), list.end()), af.end());
}

// "RDS encoder quadrature mode" moves the carrier a quarter period on.
TEST(RdsComposite, QuadratureModeMovesTheCarrier) {
    Programme prog;
    prog.setup = station;
    prog.quadrature = true;
    prog.seconds = 2.0;
    bool in_quadrature = false;
    const rds_test::BitDecoder d = receive(prog, &in_quadrature);
    ASSERT_TRUE(d.synced);
    EXPECT_TRUE(in_quadrature);
    EXPECT_EQ(d.block_errors, 0);
    EXPECT_EQ(d.rx.pi, 0x5A21);
}

// The programme driven far into the clipper (tones at +12 dBFS): below 1 %
// block errors.
TEST(RdsComposite, LoudProgrammeStaysBelowOnePercentBlockErrors) {
    Programme prog;
    prog.setup = station;
    prog.tone_dbfs = 12.0;
    const rds_test::BitDecoder d = receive(prog);
    ASSERT_TRUE(d.synced);
    RecordProperty("block_error_rate_loud", std::to_string(d.ErrorRate()));
    EXPECT_GT(d.blocks, 100);
    EXPECT_LT(d.ErrorRate(), 0.01);
    EXPECT_EQ(d.rx.ps, "KELVORA ");
}

// The kinds of the decoded groups in order ("0A", "2A", ...).
std::vector<std::string> kinds(const rds_test::Receiver& rx) {
    std::vector<std::string> out;
    for (const rds_test::Group& g : rx.groups) out.push_back(g.name());
    return out;
}

// Positions of the groups of one kind.
std::vector<size_t> positions(const rds_test::Receiver& rx, const std::string& kind) {
    std::vector<size_t> out;
    for (size_t i = 0; i < rx.groups.size(); ++i)
        if (rx.groups[i].name() == kind) out.push_back(i);
    return out;
}

// The schedule as a receiver sees it on the composite: PS and RadioText 7 to
// 1 while the PS items are new and 1 to 1 once an item has been sent six
// times, PTYN in every ninth choice, the variants of an EON network in their
// order visit after visit, and a group sequence "0A 3A" that sends only 0A
// until 2A is the alternative of 3A, when it alternates 0A and 2A.
TEST(RdsComposite, ScheduleRulesOnTheAir) {
    struct Case {
        const char* name;
        double seconds;
        RdsChange setup;
        void (*check)(const rds_test::Receiver&);
    };
    const Case cases[] = {
        {"new PS items: 7 PS groups to 1 RadioText group", 4.0,
         [](FmRds& r) {
             station(r);
             r.SetTextTemplate(0, "1t:ONE/1t:TWO/1t:THREE/1t:FOUR/1t:FIVE/1t:SIX");
         },
         [](const rds_test::Receiver& rx) {
             const std::vector<size_t> rt = positions(rx, "2A");
             ASSERT_GE(rt.size(), 4u);
             for (size_t k = 1; k < rt.size(); ++k) EXPECT_EQ(rt[k] - rt[k - 1], 8u) << k;
             for (const std::string& kind : kinds(rx)) EXPECT_TRUE(kind == "0A" || kind == "2A") << kind;
             EXPECT_GE(rx.ps_seen.size(), 4u);
         }},
        {"one PS item sent six times: 1 to 1", 6.0, station,
         [](const rds_test::Receiver& rx) {
             const std::vector<std::string> k = kinds(rx);
             ASSERT_GT(k.size(), 60u);
             for (size_t i = 40; i + 1 < k.size(); ++i) {
                 EXPECT_TRUE(k[i] == "0A" || k[i] == "2A") << i;
                 EXPECT_NE(k[i], k[i + 1]) << i;
             }
             EXPECT_EQ(rx.ps, "KELVORA ");
         }},
        {"PTYN on every ninth choice", 8.0,
         [](FmRds& r) {
             station(r);
             r.encoder->SetPtynEnabled(true);
             r.SetTextTemplate(3, "ROCK");
         },
         [](const rds_test::Receiver& rx) {
             const std::vector<size_t> at = positions(rx, "10A");
             ASSERT_GE(at.size(), 8u);
             for (size_t k = 1; k < at.size(); ++k) EXPECT_EQ(at[k] - at[k - 1], 9u) << k;
             EXPECT_EQ(rx.ptyn, "ROCK    ");
         }},
        {"EON visit order", 9.0,
         [](FmRds& r) {
             station(r);
             RdsEncoder& e = *r.encoder;
             e.SetEonEnabled(true);
             for (int32_t n : {0, 1}) {
                 e.SetEonItemEnabled(n, true);
                 e.SetEonPs(0, n, n ? "SECOND  " : "OTHER FM");
                 e.SetEonPin(0, n, 0x1234 + n);
                 e.SetEonPty(0, n, 5 + n);
                 e.SetEonSendLinkage(0, n, n == 0);
             }
             e.SetEonPi(0, 0, 0xC201);
             e.SetEonPi(0, 1, 0xC202);
             ASSERT_EQ(r.SetEonAfText(0, "4 87.6 90.1"), 3);
             ASSERT_EQ(r.SetEonAfText(1, "6 89.0 95.5"), 3);
         },
         [](const rds_test::Receiver& rx) {
             ASSERT_EQ(rx.eon.size(), 2u);
             // The two networks take turns, each a whole visit: PS segments 0
             // to 3, one frequency entry (its own variant: 4 for the method-A
             // list, 6 for the mapped pair), linkage 12 (the second network
             // sends none), PTY and TA 13, PIN 14.
             std::vector<int> turns;
             for (const rds_test::Group& g : rx.groups)
                 if (g.type() == 14) turns.push_back(g.block[3]);
             ASSERT_GE(turns.size(), 15u);
             for (const auto& [pi, order] : {std::pair<int, std::vector<int>>{0xC201, {0, 1, 2, 3, 4, 12, 13, 14}},
                                             std::pair<int, std::vector<int>>{0xC202, {0, 1, 2, 3, 6, 13, 14}}}) {
                 SCOPED_TRACE(pi);
                 const rds_test::EonNetwork& n = rx.eon.at(pi);
                 const std::vector<int>& v = n.variants;
                 size_t first = 0;
                 while (first < v.size() && v[first] != 0) ++first;
                 ASSERT_GE(v.size() - first, order.size());
                 for (size_t i = first; i < v.size(); ++i) EXPECT_EQ(v[i], order[(i - first) % order.size()]) << i;
                 EXPECT_EQ(n.pin, 0x1234 + (pi & 3) - 1);
                 EXPECT_EQ(n.pty, 5 + (pi & 3) - 1);
             }
             EXPECT_EQ(rx.eon.at(0xC201).ps, "OTHER FM");
             EXPECT_EQ(rx.eon.at(0xC201).mapped.front(), (std::pair<int, int>{226, 1}));
             EXPECT_EQ(rx.eon.at(0xC202).mapped.front(), (std::pair<int, int>{15, 80}));
             // A visit ends before the other network's begins.
             for (size_t i = 1; i + 1 < turns.size(); ++i)
                 if (turns[i] != turns[i - 1]) {
                     EXPECT_EQ(turns[i], turns[i + 1]) << i;
                 }
         }},
        {"group sequence 0A 3A", 3.0,
         [](FmRds& r) {
             station(r);
             int32_t codes[2];
             ASSERT_EQ(FmRds::ParseGroupSequence("0A 3A", codes, 2, false), 2);
             r.encoder->SetGroupSequence(codes, 2);
             r.encoder->SetGroupSequenceEnabled(true);
         },
         [](const rds_test::Receiver& rx) {
             ASSERT_GT(rx.groups.size(), 20u);
             for (const std::string& kind : kinds(rx)) EXPECT_EQ(kind, "0A");
         }},
        {"group sequence 0A 3A with the alternative 2A", 3.0,
         [](FmRds& r) {
             station(r);
             int32_t codes[2], extended[4];
             ASSERT_EQ(FmRds::ParseGroupSequence("0A 3A", codes, 2, false), 2);
             ASSERT_EQ(FmRds::ParseGroupSequence("3A 2A", extended, 4, true), 2);
             r.encoder->SetGroupSequence(codes, 2);
             r.encoder->SetAlternatives(extended[0], extended + 1, 1);
             r.encoder->SetGroupSequenceEnabled(true);
         },
         [](const rds_test::Receiver& rx) {
             const std::vector<std::string> k = kinds(rx);
             ASSERT_GT(k.size(), 20u);
             for (size_t i = 0; i + 1 < k.size(); ++i) {
                 EXPECT_TRUE(k[i] == "0A" || k[i] == "2A") << i;
                 EXPECT_NE(k[i], k[i + 1]) << i;
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Programme prog;
        prog.seconds = c.seconds;
        prog.setup = c.setup;
        const rds_test::BitDecoder d = receive(prog);
        ASSERT_TRUE(d.synced);
        EXPECT_EQ(d.block_errors, 0);
        c.check(d.rx);
    }
}

time_t g_clock = 0;
time_t test_clock(void*) { return g_clock; }

// Changes while the programme runs reach the receiver: the clock time goes
// out once, in second 0 of the local minute, with the date, the UTC time and
// the local offset; TA switched on shows in 0A with four 15B groups; an EON
// network's TA switched on sends its burst of eight 14B groups; a new
// RadioText follows the first at its item boundary with the A/B flag turned.
TEST(RdsComposite, ChangesWhileRunningReachTheReceiver) {
    setenv("TZ", "CET-1", 1);
    tzset();
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 1;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 58;
    g_clock = timegm(&t);   // 2026-03-01 23:59:58 UTC, 00:59:58 local on 2 March
    Programme prog;
    prog.seconds = 11.0;
    prog.setup = [](FmRds& r) {
        station(r);
        RdsEncoder& e = *r.encoder;
        e.SetClockSource(&test_clock, nullptr);
        e.SetClockTimeEnabled(true);
        e.SetEonEnabled(true);
        e.SetEonItemEnabled(0, true);
        e.SetEonPi(0, 0, 0xC201);
        e.SetEonTp(0, 0, true);
    };
    prog.events = {
        {1.0, [](FmRds&) { g_clock += 1; }},   // second 59
        {1.5, [](FmRds&) { g_clock += 1; }},   // 00:00:00 UTC of 2 March: the minute's second 0
        {2.5, [](FmRds& r) { r.encoder->SetTa(true); }},
        {3.0, [](FmRds& r) { r.encoder->SetEonTa(0, 0, true); }},
        // Once the first RadioText has been on air whole (its first
        // transmission starts before the receiver listens).
        {6.0, [](FmRds& r) { r.SetTextTemplate(1, "Traffic news - the ring road is clear"); }},
    };
    std::sort(prog.events.begin(), prog.events.end(),
              [](const Event& a, const Event& b) { return a.at < b.at; });
    const rds_test::BitDecoder d = receive(prog);
    unsetenv("TZ");
    tzset();
    ASSERT_TRUE(d.synced);
    EXPECT_EQ(d.block_errors, 0);
    const std::vector<size_t> clock = positions(d.rx, "4A");
    ASSERT_EQ(clock.size(), 1u);
    // The group goes out in second 0 (after 1.5 s of programme) and carries the
    // time 30 s on, as receivers expect it: 2 March 00:00 UTC, local UTC+1.
    EXPECT_GT(static_cast<double>(clock[0]) * 0.0875789 + 0.3, 1.4);
    EXPECT_EQ(d.rx.clock, "2026-03-02 00:00 +2");
    EXPECT_EQ(d.rx.ta, 1);
    EXPECT_EQ(positions(d.rx, "15B").size(), 4u);
    const std::vector<size_t> burst = positions(d.rx, "14B");
    ASSERT_EQ(burst.size(), 8u);
    EXPECT_EQ(burst.back() - burst.front(), 7u);
    EXPECT_EQ(d.rx.eon.at(0xC201).ta, 1);
    EXPECT_EQ(d.rx.eon.at(0xC201).bursts, 8);
    ASSERT_EQ(d.rx.rt_seen.size(), 2u);
    EXPECT_EQ(d.rx.rt_seen[0], std::string("Now on air - the morning show").append(35, ' '));
    EXPECT_EQ(d.rx.rt_seen[1], std::string("Traffic news - the ring road is clear").append(27, ' '));
    EXPECT_EQ(d.rx.rt_ab, 1);   // the first text turned it to 0, the second back to 1
}

std::string g_logo_path;

// RDS2: the first further stream (66.5 kHz) carries the logo: a header with
// its size, then the file five bytes a group; the bytes equal the file and the
// last group stops at its size. The main stream still decodes without error.
TEST(RdsComposite, Rds2StreamCarriesTheLogo) {
    Programme prog;
    prog.rds2 = true;
    prog.seconds = 2.5;
    kvtest::TempDir dir;
    g_logo_path = dir.file("logo.bin");
    {
        std::ofstream file(g_logo_path, std::ios::binary);
        for (int k = 0; k < 37; ++k) file.put(static_cast<char>(0x30 + k));
    }
    prog.setup = [](FmRds& r) {
        station(r);
        ASSERT_EQ(r.SetLogoFile(9, g_logo_path.c_str()), 0);
    };
    const std::vector<double> x = run_composite(prog);
    const int64_t from = static_cast<int64_t>(0.3 * kCompositeRate);
    rds_test::BitDecoder main;
    main.Decode(demodulate(x, from));
    EXPECT_EQ(main.block_errors, 0);
    EXPECT_EQ(main.rx.ps, "KELVORA ");

    const std::vector<uint8_t> bits = demodulate(x, from, 3.5);
    auto word_at = [&](size_t p) {
        uint32_t w = 0;
        for (size_t k = 0; k < 26; ++k) w = (w << 1) | bits[p + k];
        return w;
    };
    const uint32_t offsets[4] = {rds_test::kA, rds_test::kB, rds_test::kC, rds_test::kD};
    size_t start = 0;
    for (; start + 104 <= bits.size(); ++start) {
        bool all = true;
        for (int k = 0; k < 4 && all; ++k) all = rds_test::syndrome(word_at(start + 26 * k)) == offsets[k];
        if (all) break;
    }
    ASSERT_LT(start + 104, bits.size());
    std::vector<int> bytes(40, -1);
    int headers = 0, errors = 0, groups = 0;
    for (size_t p = start; p + 104 <= bits.size(); p += 104, ++groups) {
        uint16_t d[4];
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const uint32_t w = word_at(p + 26 * k);
            ok = ok && rds_test::syndrome(w) == offsets[k];
            d[k] = static_cast<uint16_t>(w >> 10);
        }
        if (!ok) {
            ++errors;
            continue;
        }
        if (d[0] == 0x8000) {
            ++headers;
            EXPECT_EQ(d[1], 0xFF7F);
            EXPECT_EQ(d[3], 37);
            EXPECT_EQ((d[2] >> 2) & 63, 9);
            continue;
        }
        ASSERT_EQ(d[0] >> 8, 0x20);
        const int segment = (d[0] & 0xFF) << 8 | d[1] >> 8;
        const int got[5] = {d[1] & 0xFF, d[2] >> 8, d[2] & 0xFF, d[3] >> 8, d[3] & 0xFF};
        for (int k = 0; k < 5; ++k) {
            const int at = 5 * segment + k;
            ASSERT_LT(at, 40);
            if (bytes[at] >= 0) {
                EXPECT_EQ(bytes[at], got[k]) << at;
            }
            bytes[at] = got[k];
        }
    }
    RecordProperty("rds2_groups", std::to_string(groups));
    EXPECT_GT(groups, 20);
    EXPECT_EQ(errors, 0);
    EXPECT_GE(headers, 1);
    for (int k = 0; k < 37; ++k) EXPECT_EQ(bytes[k], 0x30 + k) << k;
    for (int k = 37; k < 40; ++k) EXPECT_EQ(bytes[k], 0) << "past the logo's size";
}

}  // namespace

}  // namespace rds_composite_test
