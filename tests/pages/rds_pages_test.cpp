// The RDS data pages (station and texts, alternative frequencies, EON, remote
// inputs and group counts) over the real Model with every page: the widgets
// they make and their order, the encoder calls of the store pass (exactly
// these, and none for an unchanged store), the group-sequence parser, the
// confinement of template file escapes, the enable and visibility rules, and a
// load/store round trip of every setting.
//
// The rules read three switches of the broadcasting pages ("Encode RDS", the
// FM transmitter, the pre-emphasis time); when no group makes them, the rig
// adds them as a stub group after the pages.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "model/fake_model_host.h"
#include "model/identifiers.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/button_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/list_manager.h"
#include "model/widgets/text_widget.h"
#include "pages/pages_rig.h"
#include "pages/pass_api.h"
#include "pages/rds_pages.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace rds_pages_test {

namespace {


// Formats up to three integers. They travel as int64_t, so a format may only use PRId64
// conversions; arguments beyond those the format names are ignored by snprintf. The result is cut
// at 95 characters, which is why longer texts are appended by the callers instead of being
// formatted here.
std::string fmt(const char* f, int64_t a, int64_t b = 0, int64_t c = 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

// The encoder as the pages see it: its on-air state is set by the test, every
// action is recorded as text.
class RecordingPort : public RdsPagesPort {
public:
    // The log in order of arrival, setters only: the getters answer without leaving an entry, and
    // ResetGroupCounters has its own counter. It grows until a test or the rig clears it.
    std::vector<std::string> calls;
    // The on-air state from here to `counts` is what the getters answer; a test writes it directly
    // and the next pass picks it up.
    int32_t pi_on_air = 0x1234;
    std::string ps_on_air, rt_on_air, clock_time;
    bool ta_active = false;
    int32_t lock = 0;
    // Indexed version first, then type, the reverse of the argument order of GroupCounter: 15B is
    // counts[1][15] and 2A is counts[0][2].
    int64_t counts[2][16] = {};
    RdsFollowerTable followers;
    std::vector<int32_t> main_sequence;
    int32_t resets = 0;

    // Also takes a bare literal such as "SetExtendedGroupSequence", because the overload below
    // needs at least one number after the format.
    void Rec(const std::string& s) { calls.push_back(s); }
    // Flags are widened to int64_t on the way in, so true is logged as 1 and false as 0.
    void Rec(const char* f, int64_t a, int64_t b = 0, int64_t c = 0) { calls.push_back(fmt(f, a, b, c)); }
    // Calls whose text starts with `prefix`.
    std::vector<std::string> With(const std::string& prefix) const {
        // The matches are copies in log order, so they stay valid after `calls` is cleared for the
        // next pass.
        std::vector<std::string> out;
        for (const std::string& c : calls)
            if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
        return out;
    }

    int32_t CurrentPi() override { return pi_on_air; }
    // The text goes through "%s" so that a percent sign in it stays plain, and snprintf keeps
    // within `capacity` and terminates the result.
    void CurrentPsText(char* out, int32_t capacity) override { std::snprintf(out, capacity, "%s", ps_on_air.c_str()); }
    void CurrentRtText(char* out, int32_t capacity) override { std::snprintf(out, capacity, "%s", rt_on_air.c_str()); }
    // An empty `clock_time` stands for no clock time yet: the buffer then gets an empty string and
    // the result is false.
    bool LatestClockTimeText(char* out, int32_t capacity) override {
        std::snprintf(out, capacity, "%s", clock_time.c_str());
        return !clock_time.empty();
    }
    bool IsTaActive() override { return ta_active; }
    int32_t LockState() override { return lock; }
    int64_t GroupCounter(int32_t type, int32_t version) override { return counts[version][type]; }
    void ResetGroupCounters() override { ++resets; }

    void SetPi(int32_t v) override { Rec("SetPi(%" PRId64 ")", v); }
    void SetTextTemplate(int32_t g, const char* t) override { Rec(fmt("SetTextTemplate(%" PRId64 ", ", g) + t + ")"); }
    void SetLongPsEnabled(bool v) override { Rec("SetLongPsEnabled(%" PRId64 ")", v); }
    void SetLongPsText(const char* t) override { Rec(std::string("SetLongPsText(") + t + ")"); }
    void SetInputEncoding(int32_t v) override { Rec("SetInputEncoding(%" PRId64 ")", v); }
    void SetRtEnabled(bool v) override { Rec("SetRtEnabled(%" PRId64 ")", v); }
    void SetPty(int32_t v) override { Rec("SetPty(%" PRId64 ")", v); }
    void SetDynamicPty(bool v) override { Rec("SetDynamicPty(%" PRId64 ")", v); }
    void SetPtynEnabled(bool v) override { Rec("SetPtynEnabled(%" PRId64 ")", v); }
    void SetTp(bool v) override { Rec("SetTp(%" PRId64 ")", v); }
    void SetTa(bool v) override { Rec("SetTa(%" PRId64 ")", v); }
    void SetTaTimeoutEnabled(bool v) override { Rec("SetTaTimeoutEnabled(%" PRId64 ")", v); }
    // The fraction is dropped for the log, so 120.0f is recorded as 120.
    void SetTaTimeout(float v) override { Rec("SetTaTimeout(%" PRId64 ")", static_cast<int64_t>(v)); }
    void SetMusic(bool v) override { Rec("SetMusic(%" PRId64 ")", v); }
    void SetArtificialHead(bool v) override { Rec("SetArtificialHead(%" PRId64 ")", v); }
    void SetCompressed(bool v) override { Rec("SetCompressed(%" PRId64 ")", v); }
    void SetClockTimeEnabled(bool v) override { Rec("SetClockTimeEnabled(%" PRId64 ")", v); }
    void SetGroupSequenceEnabled(bool v) override { Rec("SetGroupSequenceEnabled(%" PRId64 ")", v); }
    // The log entry holds only the count, to keep expectations short; the codes themselves are
    // copied to `main_sequence` and checked there. A count of 0 leaves that vector empty.
    void SetMainGroupSequence(const int32_t* codes, int32_t count) override {
        main_sequence.assign(codes, codes + count);
        Rec("SetMainGroupSequence(%" PRId64 ")", count);
    }
    // The table is copied whole, so tests can look at the follower lists after the pass has ended.
    void SetExtendedGroupSequence(const RdsFollowerTable& t) override {
        followers = t;
        Rec("SetExtendedGroupSequence");
    }
    // The tests below see variant 0 for the ECC, 3 for the language and 7 for the EWS, with code
    // -1 when the label is switched off.
    void SetSlowLabelling(int32_t variant, int32_t code) override {
        Rec("SetSlowLabelling(%" PRId64 ", %" PRId64 ")", variant, code);
    }
    void SetPin(int32_t pin) override { Rec("SetPin(%" PRId64 ")", pin); }
    void SetAfMethod(int32_t v) override { Rec("SetAfMethod(%" PRId64 ")", v); }
    void SetAf(int32_t n, int32_t code) override { Rec("SetAf(%" PRId64 ", %" PRId64 ")", n, code); }
    void SetAfTuningFrequency(int32_t v) override { Rec("SetAfTuningFrequency(%" PRId64 ")", v); }
    void SetAfMethodBFlag(int32_t kind, int32_t index, bool flag) override {
        Rec("SetAfMethodBFlag(%" PRId64 ", %" PRId64 ", %" PRId64 ")", kind, index, flag);
    }
    // The list text is appended after formatting, so its length is not bounded by the buffer of
    // fmt().
    void SetAfMethodBList(int32_t set, int32_t part, const char* text) override {
        Rec(fmt("SetAfMethodBList(%" PRId64 ", %" PRId64 ", ", set, part) + text + ")");
    }
    void SetEonEnabled(bool v) override { Rec("SetEonEnabled(%" PRId64 ")", v); }
    void SetEonFilterPsn(bool v) override { Rec("SetEonFilterPsn(%" PRId64 ")", v); }
    void SetEonItemEnabled(int32_t n, bool v) override { Rec("SetEonItemEnabled(%" PRId64 ", %" PRId64 ")", n, v); }
    void SetEonPsn(int32_t n, int32_t psn) override { Rec("SetEonPsn(%" PRId64 ", %" PRId64 ")", n, psn); }
    void SetEonPs(int32_t s, int32_t i, const char* t) override {
        Rec(fmt("SetEonPs(%" PRId64 ", %" PRId64 ", ", s, i) + t + ")");
    }
    void SetEonPi(int32_t s, int32_t i, int32_t v) override { Rec("SetEonPi(%" PRId64 ", %" PRId64 ", %" PRId64 ")", s, i, v); }
    void SetEonPty(int32_t s, int32_t i, int32_t v) override { Rec("SetEonPty(%" PRId64 ", %" PRId64 ", %" PRId64 ")", s, i, v); }
    void SetEonSendPin(int32_t s, int32_t i, bool v) override { Rec("SetEonSendPin(%" PRId64 ", %" PRId64 ", %" PRId64 ")", s, i, v); }
    void SetEonPin(int32_t s, int32_t i, int32_t v) override { Rec("SetEonPin(%" PRId64 ", %" PRId64 ", %" PRId64 ")", s, i, v); }
    void SetEonTp(int32_t s, int32_t i, bool v) override { Rec("SetEonTp(%" PRId64 ", %" PRId64 ", %" PRId64 ")", s, i, v); }
    void SetEonTa(int32_t s, int32_t i, bool v) override { Rec("SetEonTa(%" PRId64 ", %" PRId64 ", %" PRId64 ")", s, i, v); }
    void SetEonSendLinkage(int32_t s, int32_t i, bool v) override {
        Rec("SetEonSendLinkage(%" PRId64 ", %" PRId64 ", %" PRId64 ")", s, i, v);
    }
    void SetEonLinkage(int32_t s, int32_t i, int32_t v) override {
        Rec("SetEonLinkage(%" PRId64 ", %" PRId64 ", %" PRId64 ")", s, i, v);
    }
    void SetEon14BBurst(int32_t s, int32_t i, bool v) override { Rec("SetEon14BBurst(%" PRId64 ", %" PRId64 ", %" PRId64 ")", s, i, v); }
    void SetEonAfCount(int32_t s, int32_t i, int32_t v) override {
        Rec("SetEonAfCount(%" PRId64 ", %" PRId64 ", %" PRId64 ")", s, i, v);
    }
    void SetEonAfText(int32_t n, const char* t) override { Rec(fmt("SetEonAfText(%" PRId64 ", ", n) + t + ")"); }
};

// Hands the recorder to the passes. The port is a member, so it lives exactly as long as the rig
// that holds this host.
class RdsHost : public PassHost {
public:
    RecordingPort port;
    RdsPagesPort* RdsPort() override { return &port; }
};

// The broadcasting switches the rules read; made by the rig when no page group does.
constexpr int32_t kBroadcastSwitches[] = {PARAM_FM_RdsEncoder, PARAM_FM_Enabled, PARAM_FM_PreemphasisTime};
// At file scope because stub_walk is a plain function without a context argument. Every Rig
// constructor refills it, so it describes the rig made last; the tests use one live rig at a time
// when they run passes.
std::vector<int32_t> g_stubs;
void stub_walk(PassWalk& walk) {
    for (int32_t id : g_stubs) walk.Skip(id);
}
// The four entries share one walk, which skips the stub widgets in the order of `g_stubs`, the
// same order in which the rig adds them to the model.
const PageGroup kStubGroup{"broadcasting switches", {stub_walk, stub_walk, stub_walk, stub_walk}};

// A page rig with the recording encoder attached. `port` and `rds` are only short names: the first
// refers to the recorder inside `pass_host`, the second to the RDS part of the settings record C,
// so a write through either is seen by the next pass.
struct Rig : kvtest::PageRig {
    RdsHost pass_host;
    RecordingPort& port = pass_host.port;
    RdsPageFields& rds = C.rds;

    // `before` runs ahead of page creation, so values it puts into the record are there when the
    // widgets are made. Without it, a test can change the record only after creation and needs a
    // load to bring the values into the widgets.
    explicit Rig(const std::function<void(Rig&)>& before = nullptr) {
        // The host has to be in place before the pages are created and before the first pass,
        // since both come later in this constructor and the passes reach the encoder through it.
        passes->host = &pass_host;
        if (before) before(*this);
        section.Init("FAKE DUMMY", nullptr);
        made = create_processing_pages(*model, *passes, PageSources{settings, &P, &C, false}, index, section);
        // The list still holds the ids of the previous test's rig.
        g_stubs.clear();
        // A switch that a page group has already made is left alone; only ids without a widget get
        // a stub, so no id is added twice.
        for (int32_t id : kBroadcastSwitches)
            if (!model->GetWidget(id)) g_stubs.push_back(id);
        if (!g_stubs.empty()) {
            GroupCreation stubs(*passes, kStubGroup);
            for (int32_t id : g_stubs) {
                // The pre-emphasis time has the values 0 to 2 and needs a number widget; the other
                // two switches are on or off. The cast gives both branches of the conditional the
                // common type Widget*.
                Widget* w = id == PARAM_FM_PreemphasisTime
                                ? static_cast<Widget*>(new IntWidget(model.get(), {.views = kProcessingViews, .id = id,
                                                                                   .minimum = 0, .maximum = 2, .value = 0,
                                                                                   .format = "%d"}))
                                : new BoolWidget(model.get(), {.views = kProcessingViews, .id = id, .label = "stub"});
                w->Finish();
                // `index` runs on from the last page widget, so the stubs come after the pages and
                // shift none of the positions checked by the layout tests.
                model->AddWidget(w, static_cast<int32_t>(index++));
                made.push_back({nullptr, -1});
            }
        }
        // Encode RDS and the FM transmitter on (also in their fields, where
        // the broadcasting pages bind them, so a load keeps them on).
        Set(PARAM_FM_RdsEncoder, 1);
        Set(PARAM_FM_Enabled, 1);
        // Sends the initial state and empties the log, so a test starts with the widgets already
        // stored. The Settle() at the head of many tests repeats this and matters only after
        // further changes.
        Settle();
    }

    // Only for ids of text widgets, since the result of the cast is used at once.
    void SetText(int32_t id, const char* t) { dynamic_cast<StringWidget*>(W(id))->SetValue(t); }
    std::string Text(int32_t id) const { return rds_widget_text(W(id)); }
    // A store: the calls it makes, without the method-B flags that every
    // pass sends again (checked on their own).
    std::vector<std::string> Store() {
        // Clearing first limits the result to this one store. `port.calls` keeps the unfiltered
        // log afterwards, so With() can still be asked about the same store.
        port.calls.clear();
        Run(PassKind::Store);
        std::vector<std::string> out;
        // rfind with start position 0 can match only at the beginning, which makes it a prefix
        // test.
        for (const std::string& c : port.calls)
            if (c.rfind("SetAfMethodBFlag(", 0) != 0) out.push_back(c);
        return out;
    }
    // Store, then forget what it sent (the pages and the mirror agree).
    void Settle() {
        // The store must come before the clear; the other way round its calls would be left in the
        // log and be counted by the test.
        Run(PassKind::Store);
        port.calls.clear();
    }
};

using Calls = std::vector<std::string>;

// ---- Layout ----------------------------------------------------------------------------------

struct GroupInfo {
    // `first_id` and `last_id` are both part of the group, and `count` is the number of widgets
    // from one to the other, ends included.
    const char* name;
    int32_t first_id, last_id, count;
};
// In the order of creation. The counts give the start offsets 0, 54, 516 and 639, and their sum is
// 54 + 462 + 123 + 89 = 728.
constexpr GroupInfo kGroups[] = {
    {"rds_station", ID_SUBLEVEL_RDS_CURRENTDISPLAY, PARAM_FM_RDS_EXGS, 54},
    {"rds_af", ID_SUBLEVEL_RDS_AF, NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_REGIONAL_4, 462},
    {"rds_eon", ID_SUBLEVEL_GLOBAL_EON, PARAM_PSN_SendBurst14B_S008, 123},
    {"rds_remote", ID_OPEN_GLOBAL_RDS_REMOTE_MONITOR, PARAM_RDS_RESET_COUNTERS, 89},
};

TEST(RdsPagesLayout, TheGroupsFollowEachOtherWith728WidgetsAndEveryPassWalksThem) {
    Rig r;
    const int32_t first = r.At(ID_SUBLEVEL_RDS_CURRENTDISPLAY);
    // Stops the test when the first widget is missing, because the other positions are all
    // reckoned from this one.
    ASSERT_GE(first, 0);
    int32_t at = first;
    for (const GroupInfo& g : kGroups) {
        EXPECT_EQ(r.At(g.first_id), at) << g.name;
        // Inclusive end: the station group covers offsets 0 to 53, so the next group has to begin
        // at 54.
        EXPECT_EQ(r.At(g.last_id), at + g.count - 1) << g.name;
        at += g.count;
    }
    EXPECT_EQ(at - first, 728);
    for (PassKind k : kAllPasses) EXPECT_NO_THROW(r.Run(k)) << pass_letter(k);
}

TEST(RdsPagesLayout, PositionsOfTheLoopsAsTheGridsAndCountsAreLaidOut) {
    Rig r;
    // The positions in this test are offsets from the first RDS widget, so page groups created
    // earlier do not matter.
    const int32_t base = r.At(ID_SUBLEVEL_RDS_CURRENTDISPLAY);
    auto key_at = [&](int32_t pos) { return std::string(r.model->widgets[base + pos]->GetKey()); };
    auto id_at = [&](int32_t pos) { return r.model->widgets[base + pos]->id; };
    // Flag grids column by column of 16: k = 0, 16, ... 192, then 1, 17, ...;
    // columns 13 to 15 have 12 entries.
    const struct { int32_t pos; const char* key; } grid[] = {
        {87, "AFBS875"}, {88, "AFBS891"}, {99, "AFBS1067"}, {100, "AFBS876"}, {255, "AFBS1079"},
        {256, "AFBS888"}, {291, "AFBS1066"}, {294, "AFBL875"}, {498, "AFBL1066"},
    };
    // The first column has the 13 entries k = 0, 16, ... 192 at offsets 87 to 99, so k = 1
    // (AFBS876) follows at 100. Thirteen such columns end at 255 with k = 204; three columns of 12
    // then run from 256 to 291, ending with k = 15 + 11 * 16 = 191, which is AFBS1066.
    for (const auto& g : grid) EXPECT_EQ(key_at(g.pos), g.key) << "position " << g.pos;
    // The highest frequency, 107.9 MHz, has k = 1079 - 875 = 204, and 5916 + 204 = 6120. The
    // regional flag below works out as 6122 + 204 = 6326.
    EXPECT_EQ(r.W(PARAM_RDS_AFB_SAME_1079)->id, 6120);
    EXPECT_EQ(r.W(PARAM_RDS_AFB_LOCAL_1079)->id, 6326);
    // Peers address the flags by number: frequency (875 + k) x 0.1 MHz is 5916 + k
    // (same programme) and 6122 + k (regional) for every k, wherever the grid puts it.
    for (int32_t pos = 87; pos <= 498; pos++) {
        if (pos == 292 || pos == 293) continue;  // the regional page's own two widgets
        const std::string key = key_at(pos);
        // The first four characters are the prefix and its fourth tells the grids apart: AFBL876
        // gives k = 1 and the letter L, hence id 6123.
        const int32_t k = std::stoi(key.substr(4)) - 875;
        EXPECT_EQ(id_at(pos), (key[3] == 'S' ? 5916 : 6122) + k) << key;
    }
    // The multiple-list texts: main, same and regional of set s.
    for (int32_t s = 0; s < 5; s++)
        for (int32_t part = 0; part < 3; part++)
            EXPECT_EQ(id_at(501 + 3 * s + part), 6516 + 10 * part + s) << "set " << s << " part " << part;
    // Count displays: types 0, 4, 8, 12, 1, 5, ... for A, then B.
    EXPECT_EQ(id_at(693), NOSAVEPARAM_RDS_COUNT_0A);
    // The display columns hold four types each, so type 4 comes directly after type 0, and type 1
    // opens the second column four places on.
    EXPECT_EQ(id_at(694), NOSAVEPARAM_RDS_COUNT_4A);
    EXPECT_EQ(id_at(697), NOSAVEPARAM_RDS_COUNT_1A);
    EXPECT_EQ(id_at(708), NOSAVEPARAM_RDS_COUNT_15A);
    // Offset 709 lies between the two blocks of 16 and is no count display, so the B block starts
    // at 710 and ends at 725.
    EXPECT_EQ(id_at(710), NOSAVEPARAM_RDS_COUNT_0B);
    EXPECT_EQ(id_at(725), NOSAVEPARAM_RDS_COUNT_15B);
    // EON entries: 13 widgets each from 522; keys and names print n itself.
    EXPECT_EQ(id_at(522), PARAM_UECP_EonOn_S000);
    // 522 + 104 + 12 = 638 is the last offset of the EON group, just before the remote group at
    // 639.
    EXPECT_EQ(id_at(522 + 13 * 8 + 12), PARAM_PSN_SendBurst14B_S008);
    // The PI is the third widget of an entry, so that of entry 1 is at 522 + 13 + 2 = 537. The
    // entry number in the key counts from 0.
    EXPECT_EQ(key_at(522 + 13 + 2), "EONPi001");
}

// ---- Station and texts: store ------------------------------------------------------------------

struct StoreCase {
    // One widget change and the complete list of calls the next store has to make for it; an extra
    // call fails the case as much as a missing one.
    int32_t id;
    double value;
    Calls calls;
};

TEST(RdsStationStore, ASettingGoesToTheEncoderOnlyWhenItDiffersFromTheMirror) {
    const StoreCase cases[] = {
        {PARAM_FM_RDS_PI, 0xC201, {"SetPi(49665)"}},
        {PARAM_FM_RDS_LongPSEnabled, 1, {"SetLongPsEnabled(1)"}},
        {PARAM_FM_RDS_DecodeLatin, 2, {"SetInputEncoding(2)"}},
        {PARAM_FM_RDS_RadioTextEnabled, 1, {"SetRtEnabled(1)"}},
        {PARAM_FM_RDS_PTY, 10, {"SetPty(10)"}},
        {PARAM_FM_RDS_DynamicPTY, 1, {"SetDynamicPty(1)"}},
        {PARAM_FM_RDS_PTYNEnabled, 1, {"SetPtynEnabled(1)"}},
        {PARAM_FM_RDS_TA_TIMEOUT_ON, 1, {"SetTaTimeoutEnabled(1)"}},
        {PARAM_FM_RDS_TA_TIMEOUT_VALUE, 120, {"SetTaTimeout(120)"}},
        {PARAM_FM_RDS_Music, 1, {"SetMusic(1)"}},
        {PARAM_FM_RDS_ArtificialHead, 1, {"SetArtificialHead(1)"}},
        {PARAM_FM_RDS_Compressed, 1, {"SetCompressed(1)"}},
        {PARAM_FM_RDS_ClockTimeEnabled, 1, {"SetClockTimeEnabled(1)"}},
        {PARAM_FM_RDS_GS_ON, 1, {"SetGroupSequenceEnabled(1)"}},
    };
    // One rig serves all the cases and nothing is set back, so each expected list also shows that
    // settings changed by earlier cases are not sent again.
    Rig r;
    r.Settle();
    EXPECT_EQ(r.Store(), Calls{}) << "a store without changes sends nothing";
    for (const StoreCase& c : cases) {
        // The first store must send the new value and bring the mirror up to date; the second
        // finds both equal and stays silent. If the mirror were not updated, the value would go
        // out with each store.
        r.Set(c.id, c.value);
        EXPECT_EQ(r.Store(), c.calls) << identifier_name(c.id);
        EXPECT_EQ(r.Store(), Calls{}) << identifier_name(c.id) << " sent twice";
    }
    // The mirror holds the plain value that was sent: 0xC201 is the 49665 of the first case.
    EXPECT_EQ(r.rds.mirror.pi, 0xC201);
    EXPECT_EQ(r.rds.mirror.pty, 10);
}

TEST(RdsStationStore, TextsAreComparedOverTheirWholeLength) {
    Rig r;
    r.Settle();
    r.SetText(NOSAVEPARAM_RdsPS, "KVR FM");
    r.SetText(PARAM_RdsLongPS, "Kelvora radio long name");
    r.SetText(NOSAVEPARAM_RdsRadioText, "Now: news");
    r.SetText(NOSAVEPARAM_RdsPtynText, "Talk");
    // The calls come in page order, not in the order the texts were set here by chance: the long
    // PS goes out between templates 0 and 1. The template numbers are 0 for the PS, 1 for the
    // radio text and 3 for the PTYN.
    EXPECT_EQ(r.Store(), (Calls{"SetTextTemplate(0, KVR FM)", "SetLongPsText(Kelvora radio long name)",
                                "SetTextTemplate(1, Now: news)", "SetTextTemplate(3, Talk)"}));
    EXPECT_EQ(r.Store(), Calls{});
    // A difference at the very end of a long template is seen.
    std::string long_text(8191, 'x');
    // 8191 equal characters, of which only the last will change. A comparison that stopped
    // earlier, or a mirror that cut the text, would miss the second version.
    r.SetText(NOSAVEPARAM_RdsRadioText, long_text.c_str());
    r.Store();
    long_text.back() = 'y';
    r.SetText(NOSAVEPARAM_RdsRadioText, long_text.c_str());
    // One call in total: the change of one text does not cause the others to be sent.
    EXPECT_EQ(r.Store().size(), 1u);
    EXPECT_EQ(std::string(r.rds.mirror.rt), long_text);
}

TEST(RdsStationStore, TaGoesOutOnlyWithTp) {
    Rig r;
    r.Settle();
    // TA on while TP is off: stored and sent as off.
    r.Set(PARAM_FM_RDS_TA, 1);
    // The widget says 1 and the mirror 0, so a call is made, but TP is off and the value sent is
    // 0.
    EXPECT_EQ(r.Store(), Calls{"SetTa(0)"});
    EXPECT_EQ(r.rds.mirror.ta, 0);
    // The load brings the widget back into line with the mirror, so the next step starts from TA
    // off in both.
    r.Run(PassKind::Load);
    EXPECT_EQ(r.V(PARAM_FM_RDS_TA), 0) << "the load shows the TA that went out";
    r.Settle();
    // TP on later sends TA = the TA widget at that time.
    r.Set(PARAM_FM_RDS_TA, 1);
    r.Set(PARAM_FM_RDS_TP, 1);
    // TP is sent before TA, and TA follows the new TP value within the same store.
    EXPECT_EQ(r.Store(), (Calls{"SetTp(1)", "SetTa(1)"}));
    EXPECT_EQ(r.Store(), Calls{});
    // TP off takes TA off with it.
    r.Set(PARAM_FM_RDS_TP, 0);
    // The TA widget is still on at this point; the 0 comes from TP alone.
    EXPECT_EQ(r.Store(), (Calls{"SetTp(0)", "SetTa(0)"}));
}

struct LabelCase {
    // `what` names the case in a failure message. The changes in `set` are all made before the one
    // store whose calls are compared.
    const char* what;
    std::vector<std::pair<int32_t, double>> set;
    Calls calls;
};

// A label goes out as its value while its switch is on and as -1 while it is off. "Switch alone"
// gives code 0, the value of the untouched ECC widget, which is not the same as -1. The PIN packs
// day, hour and minute as 31 * 2048 + 23 * 64 + 59 = 65019.
TEST(RdsStationStore, SlowLabellingAndPinAreSentWhenTheirSetChanged) {
    const LabelCase cases[] = {
        {"ECC on", {{PARAM_FM_RDS_ECC_ON, 1}, {PARAM_FM_RDS_ECC, 0xE1}}, {"SetSlowLabelling(0, 225)"}},
        {"ECC off keeps its value", {{PARAM_FM_RDS_ECC, 0xE1}}, {"SetSlowLabelling(0, -1)"}},
        {"language on", {{PARAM_FM_RDS_LAN_ON, 1}, {PARAM_FM_RDS_LAN, 0x09}}, {"SetSlowLabelling(3, 9)"}},
        {"language off", {{PARAM_FM_RDS_LAN, 0x0A}}, {"SetSlowLabelling(3, -1)"}},
        {"EWS on", {{PARAM_FM_RDS_EWS_ON, 1}, {PARAM_FM_RDS_EWS, 0x3F}}, {"SetSlowLabelling(7, 63)"}},
        {"EWS off", {{PARAM_FM_RDS_EWS, 1}}, {"SetSlowLabelling(7, -1)"}},
        {"PIN", {{PARAM_FM_RDS_PIN_ON, 1}, {PARAM_FM_RDS_PIN_DAY, 31}, {PARAM_FM_RDS_PIN_HOUR, 23}, {PARAM_FM_RDS_PIN_MINUTE, 59}},
         {"SetPin(65019)"}},
        {"PIN off", {{PARAM_FM_RDS_PIN_HOUR, 3}}, {"SetPin(-1)"}},
        {"switch alone", {{PARAM_FM_RDS_ECC_ON, 1}}, {"SetSlowLabelling(0, 0)"}},
    };
    for (const LabelCase& c : cases) {
        // A new rig for each case, since a switch left on by an earlier case would change what the
        // "off" cases expect.
        Rig r;
        r.Settle();
        for (const auto& [id, v] : c.set) r.Set(id, v);
        EXPECT_EQ(r.Store(), c.calls) << c.what;
        EXPECT_EQ(r.Store(), Calls{}) << c.what << ": the changed flags are taken";
    }
    Rig r;
    r.Settle();
    r.Set(PARAM_FM_RDS_PIN_ON, 1);
    r.Set(PARAM_FM_RDS_PIN_DAY, 31);
    r.Set(PARAM_FM_RDS_PIN_HOUR, 23);
    r.Set(PARAM_FM_RDS_PIN_MINUTE, 59);
    r.Store();
    // The store writes both forms: the packed number goes to the mirror and the separate day, hour
    // and minute to the record, from which a load can fill the three widgets again.
    EXPECT_EQ(r.rds.mirror.pin, 65019);
    EXPECT_EQ(r.rds.pin_day, 31) << "the parameter-set fields are written";
}

// ---- Group sequences -----------------------------------------------------------------------------

struct ParseCase {
    const char* text;
    // The size of the code array given to the parser. At most `maximum` - 1 codes fit: with 3, "0A
    // 1A" gives two codes and a third group is an error.
    int32_t maximum;
    // Whether "/" is allowed between runs; it is stored as code -1 and counts as an entry.
    bool separators;
    int32_t result;  // < 0: ~index of the error
    std::vector<int32_t> codes;
};

TEST(RdsGroupSequence, ParserReadsNamesAndStopsAtTheFirstError) {
    // A code is twice the group type, plus 1 for version B, so 2A is 4 and 15B is 31. The error
    // index is the character where reading failed, not the start of the name: in "0A 16A" it is 5,
    // the letter after the number, and in "0A 2" it is 4, the end of the text. Complementing it
    // keeps errors negative even at index 0.
    const ParseCase cases[] = {
        {"0A 2A 4A", 1024, false, 3, {0, 4, 8}},
        {"0a,2b:15B", 1024, false, 3, {0, 5, 31}},
        {"", 1024, false, 0, {}},
        {"   ", 1024, false, 0, {}},
        {"0A 2X", 1024, false, ~4, {}},
        {"0A 16A", 1024, false, ~5, {}},
        {"0A 2", 1024, false, ~4, {}},
        {"0A/2A", 1024, false, ~2, {}},
        {"2A 0A / 4A", 32, true, 4, {4, 0, -1, 8}},
        {"0A 1A 2A", 3, false, ~7, {}},
        {"0A 1A", 3, false, 2, {0, 2}},
    };
    for (const ParseCase& c : cases) {
        // As large as the greatest `maximum` in the table.
        int32_t codes[1024];
        const int32_t n = rds_parse_group_sequence(c.text, codes, c.maximum, c.separators);
        EXPECT_EQ(n, c.result) << '"' << c.text << '"';
        // A negative result is no length, and for 0 there are no codes to compare.
        if (n > 0) {
            EXPECT_EQ(std::vector<int32_t>(codes, codes + n), c.codes) << '"' << c.text << '"';
        }
    }
}

TEST(RdsGroupSequence, MainSequenceIsTakenWholeOrNotAtAll) {
    Rig r;
    r.Settle();
    r.SetText(PARAM_FM_RDS_GS, "0A 2A 14B");
    EXPECT_EQ(r.Store(), Calls{"SetMainGroupSequence(3)"});
    // 14B is 2 * 14 + 1 = 29.
    EXPECT_EQ(r.port.main_sequence, (std::vector<int32_t>{0, 4, 29}));
    r.SetText(PARAM_FM_RDS_GS, "0A 2A 16A 4A");
    EXPECT_EQ(r.Store(), Calls{"SetMainGroupSequence(0)"}) << "an error anywhere empties the sequence";
    r.SetText(PARAM_FM_RDS_GS, "");
    // The encoder already has an empty sequence, but the text has changed from the faulty one to
    // none, and the comparison is made on the text.
    EXPECT_EQ(r.Store(), Calls{"SetMainGroupSequence(0)"});
}

TEST(RdsGroupSequence, ExtendedSequenceGivesFollowerLists) {
    Rig r;
    r.Settle();
    // Each run between slashes starts with the group that leads, followed by its followers: 2A
    // (code 4) gets 0A and 1A, and 4A (code 8) gets 3A.
    r.SetText(PARAM_FM_RDS_EXGS, "2A 0A 1A / 4A 3A");
    EXPECT_EQ(r.Store(), Calls{"SetExtendedGroupSequence"});
    // All 32 codes are checked, 16 types in two versions, so a list attached to the wrong group is
    // noticed too.
    for (int32_t code = 0; code < 32; ++code) {
        const int32_t expected = code == 4 ? 2 : code == 8 ? 1 : 0;
        EXPECT_EQ(r.port.followers.length[code], expected) << "code " << code;
    }
    EXPECT_EQ(r.port.followers.codes[4][0], 0);
    EXPECT_EQ(r.port.followers.codes[4][1], 2);
    EXPECT_EQ(r.port.followers.codes[8][0], 6);

    // 31 entries are used; 32 leave every list empty.
    std::string text = "0A";
    // Together with the leading 0A this makes 31 entries; the leader is not in its own list, which
    // leaves 30 followers.
    for (int i = 0; i < 30; ++i) text += " 1A";
    r.SetText(PARAM_FM_RDS_EXGS, text.c_str());
    r.Store();
    EXPECT_EQ(r.port.followers.length[0], 30);
    // The 32nd entry makes the sequence too long. As with the main sequence, nothing of it is
    // kept, so even the list of 0A becomes empty.
    text += " 1A";
    r.SetText(PARAM_FM_RDS_EXGS, text.c_str());
    r.Store();
    for (int32_t code = 0; code < 32; ++code) EXPECT_EQ(r.port.followers.length[code], 0) << code;

    // A later run with followers replaces an earlier one; a lone code changes nothing.
    RdsFollowerTable t;
    // Three runs led by code 0: followers 2 and 4, then follower 6, then none. The second run
    // replaces the first list instead of adding to it, and the third leaves the 6 in place.
    const int32_t entries[] = {0, 2, 4, -1, 0, 6, -1, 0};
    rds_build_followers(entries, 8, t);
    EXPECT_EQ(t.length[0], 1);
    EXPECT_EQ(t.codes[0][0], 6);
}

// ---- Template file escapes -----------------------------------------------------------------------

TEST(RdsTemplates, FileEscapesReachOnlyPlainNamesOfTheSettingsFolder) {
    // A file escape is removed with its quoted name when the name has a slash, a backslash or a
    // leading dot, or when the closing quote is missing; the text around it stays, so "A...B"
    // becomes "AB". The letter may be upper or lower case and may be followed by D. Without a
    // quote, or after an escaped backslash, the characters pass unchanged.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"News \\F\"news.txt\"", "News \\F\"news.txt\""},
        {"\\R\"title.txt\" on air", "\\R\"title.txt\" on air"},
        {"A\\F\"/etc/passwd\"B", "AB"},
        {"\\r\"../../secret\"", ""},
        {"\\FD\"sub/dir.txt\"x", "x"},
        {"\\f\"C:\\\\x\"", ""},
        {"\\F\".hidden\"", ""},
        {"\\F\"/unterminated", ""},
        {"\\\\F\"/etc/passwd\"", "\\\\F\"/etc/passwd\""},  // an escaped backslash, then plain text
        {"\\D %H:%M \\+tiTitle\\-", "\\D %H:%M \\+tiTitle\\-"},
        {"\\F no quote", "\\F no quote"},
    };
    for (const auto& c : cases) {
        // The size is handed over with the buffer, and the longest case is far below it, so no
        // result here is cut.
        char out[256];
        rds_confine_template(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST(RdsTemplates, TheEncoderGetsTheConfinedTemplateAndTheMirrorTheUsersText) {
    Rig r;
    r.Settle();
    r.SetText(NOSAVEPARAM_RdsRadioText, "Now \\R\"/etc/shadow\"\\R\"song.txt\"");
    // Only the escape with a path is taken out; the plain name that follows directly is kept.
    EXPECT_EQ(r.Store(), Calls{"SetTextTemplate(1, Now \\R\"song.txt\")"});
    // The mirror has to hold the text as typed, because the next store compares it with the
    // widget. With the confined text in it the two would differ for good and the template would be
    // sent at each store.
    EXPECT_STREQ(r.rds.mirror.rt, "Now \\R\"/etc/shadow\"\\R\"song.txt\"");
    EXPECT_EQ(r.Store(), Calls{}) << "nothing is sent again while the text stays";
}

// ---- Station and texts: displays, enable and visibility ---------------------------------------------

TEST(RdsStationDisplays, OnAirDataIsShownInEveryPass) {
    // A new rig for each pass, so the displays must be filled by that pass and cannot be left over
    // from the one before.
    for (PassKind k : kAllPasses) {
        Rig r;
        r.port.pi_on_air = 0xD3C4;
        r.port.ps_on_air = "";
        r.port.rt_on_air = "Now on air";
        r.port.clock_time = "12:00";
        // Of the two switches here only the radio text is on, so the clock display must stay empty
        // although the port has "12:00" to offer.
        r.rds.mirror.rt_enabled = 1;
        r.rds.mirror.clock_time_enabled = 0;
        r.Run(k);
        EXPECT_EQ(r.V(OUTPUT_FM_RDS_PI), 0xD3C4) << pass_letter(k);
        EXPECT_EQ(r.Text(OUTPUT_FM_RDS_PS), "") << "no PS on air: empty";
        EXPECT_EQ(r.Text(OUTPUT_FM_RDS_RT), "Now on air") << pass_letter(k);
        EXPECT_EQ(r.Text(OUTPUT_FM_RDS_CLOCKTIME), "") << "clock time not sent";
    }
}

TEST(RdsStationDisplays, TaIndicatorIsShownWhileTheTimeOutCounts) {
    // One rig goes through all the passes, and the flag is switched both ways for each, so every
    // pass has to show the indicator as well as hide it.
    Rig r;
    for (PassKind k : kAllPasses) {
        r.port.ta_active = true;
        r.Run(k);
        EXPECT_TRUE(r.Visible(PARAM_FM_RDS_TA_DISPLAY)) << pass_letter(k);
        r.port.ta_active = false;
        r.Run(k);
        EXPECT_FALSE(r.Visible(PARAM_FM_RDS_TA_DISPLAY)) << pass_letter(k);
    }
}

// A widget and the state expected of it; the tests use it for the enabled state and, in the filter
// cascade, for visibility.
struct Expect {
    int32_t id;
    bool value;
};
void expect_enabled(const Rig& r, const std::vector<Expect>& expected, const std::string& what) {
    for (const Expect& e : expected) EXPECT_EQ(r.Enabled(e.id), e.value) << what << ": " << identifier_name(e.id);
}

TEST(RdsStationEnable, RulesOfTheStationPage) {
    {
        Rig r;
        r.Set(PARAM_FM_RDS_RadioTextEnabled, 1);
        r.Set(PARAM_FM_RDS_TP, 1);
        r.Set(PARAM_FM_RDS_ECC_ON, 1);
        r.Set(PARAM_UECP_Enable_2, 1);
        // The rules are worked out by the pass; setting the widgets above does not yet change what
        // is enabled. TA depends on TP, the ECC value on its own switch, and each connected
        // display on the input with the same number, hence true for input 2 and false for the
        // first.
        r.Run(PassKind::State);
        expect_enabled(r, {{ID_SUBLEVEL_RDS_CURRENTDISPLAY, true}, {PARAM_FM_RDS_PI, true}, {NOSAVEPARAM_RdsRadioText, true},
                           {NOSAVEPARAM_RdsPtynText, false}, {PARAM_FM_RDS_TA, true}, {PARAM_FM_RDS_TA_TIMEOUT_VALUE, false},
                           {PARAM_FM_RDS_TA_DISPLAY, false}, {PARAM_FM_RDS_ECC, true}, {PARAM_FM_RDS_LAN, false},
                           {PARAM_FM_RDS_PIN_DAY, false}, {NOSAVEPARAM_UECP_CONNECTED_2, true},
                           {NOSAVEPARAM_UECP_CONNECTED, false}, {ID_OPEN_UECP_MORE_PORTS_3, true},
                           {PARAM_FM_RDS_GS, false}},
                       "RDS on");
    }
    {
        // RDS off: every setting disabled, the values still stored.
        Rig r;
        r.Set(PARAM_FM_RdsEncoder, 0);
        // The store carries the switched-off encoder into the record before the rules are looked
        // at.
        r.Settle();
        r.Run(PassKind::State);
        expect_enabled(r, {{ID_SUBLEVEL_RDS_CURRENTDISPLAY, false}, {PARAM_FM_RDS_PI, false}, {NOSAVEPARAM_RdsPS, false},
                           {PARAM_FM_RDS_TP, false}, {PARAM_FM_RDS_ECC_ON, false}, {PARAM_FM_RDS_GS_ON, false},
                           {ID_OPEN_FMRDS, true}},
                       "RDS off");
        r.Settle();
        r.Set(PARAM_FM_RDS_PI, 0x1111);
        // 0x1111 is 4369: disabling a widget blocks the user, but a value set by other means still
        // reaches the encoder.
        EXPECT_EQ(r.Store(), Calls{"SetPi(4369)"});
    }
    {
        // Locked basic settings: disabled while RDS stays on.
        Rig r;
        // A lock state other than 0 is enough to disable the PI while the page heading follows the
        // RDS switch alone.
        r.port.lock = 1;
        r.Run(PassKind::State);
        expect_enabled(r, {{PARAM_FM_RDS_PI, false}, {ID_SUBLEVEL_RDS_CURRENTDISPLAY, true}}, "locked");
    }
}

TEST(RdsStationLists, ProgrammeTypeNamesFollowThePreEmphasis) {
    Rig r;
    // Value 1 selects the list of rds_pty_list(true), and value 0, set further down, the other
    // one. The choice is made again in each pass, so the names change without a new page being
    // built.
    r.Set(PARAM_FM_PreemphasisTime, 1);
    r.Settle();
    for (PassKind k : kAllPasses) {
        r.Run(k);
        EXPECT_EQ(dynamic_cast<EnumWidget*>(r.W(PARAM_FM_RDS_PTY))->GetOptionList(), rds_pty_list(true)) << pass_letter(k);
    }
    r.Set(PARAM_FM_PreemphasisTime, 0);
    r.Run(PassKind::Status);
    EXPECT_EQ(dynamic_cast<EnumWidget*>(r.W(PARAM_FM_RDS_PTY))->GetOptionList(), rds_pty_list(false));
}

// ---- Alternative frequencies ---------------------------------------------------------------------

std::vector<int32_t> visible_af_entries(const Rig& r) {
    // Collects the zero-based numbers of the frequency entries now visible. The 25 widget ids
    // follow each other from PARAM_FM_RDS_AltFreq1, so entry n has that id plus n.
    std::vector<int32_t> out;
    for (int32_t n = 0; n < 25; ++n)
        if (r.Visible(PARAM_FM_RDS_AltFreq1 + n)) out.push_back(n);
    return out;
}

TEST(RdsAf, MethodAShowsTheEntriesInUseAndOneMore) {
    {
        Rig r;
        // Creation alone must already give the state that the passes keep: no entry in use, so
        // only the first one is offered.
        EXPECT_EQ(visible_af_entries(r), std::vector<int32_t>{0}) << "creator";
        for (PassKind k : kAllPasses) {
            r.Run(k);
            EXPECT_EQ(visible_af_entries(r), std::vector<int32_t>{0}) << pass_letter(k);
        }
    }
    Rig r;
    r.Set(PARAM_FM_RDS_AltFreq1, 10);
    r.Set(PARAM_FM_RDS_AltFreq4, 20);
    r.Store();
    // The widget names count from 1 and the encoder from 0, so AltFreq4 is sent as number 3.
    EXPECT_EQ(r.port.With("SetAf("), (Calls{"SetAf(0, 10)", "SetAf(3, 20)"}));
    // The last entry in use decides: with number 3 set, entries 0 to 3 are shown, the unused ones
    // between included, and number 4 is offered for the next frequency.
    EXPECT_EQ(visible_af_entries(r), (std::vector<int32_t>{0, 1, 2, 3, 4}));
    // The load takes the entry in use from the widgets before it loads them.
    r.rds.mirror.af[3] = -1;
    r.Run(PassKind::Load);
    EXPECT_EQ(visible_af_entries(r), (std::vector<int32_t>{0, 1, 2, 3, 4}));
    // The widgets now hold the loaded values, and only entry 0 is in use, so this pass shows
    // entries 0 and 1.
    r.Run(PassKind::Status);
    EXPECT_EQ(visible_af_entries(r), (std::vector<int32_t>{0, 1}));
}

TEST(RdsAf, MethodTwoShowsTheListsAndDisablesTheGrids) {
    Rig r;
    r.Set(PARAM_FM_RDS_AltFreq1, 10);
    r.Set(PARAM_FM_RDS_AFAB, 2);
    r.Store();
    EXPECT_EQ(r.port.With("SetAfMethod("), Calls{"SetAfMethod(2)"});
    // Entry 0 still holds a frequency; the method alone hides the whole list.
    EXPECT_TRUE(visible_af_entries(r).empty());
    EXPECT_TRUE(r.Visible(NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_MAIN_0));
    EXPECT_TRUE(r.Visible(NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_REGIONAL_4));
    r.Run(PassKind::State);
    expect_enabled(r, {{PARAM_RDS_AFB_SAME_875, false}, {PARAM_RDS_AFB_LOCAL_1079, false}, {PARAM_FM_RDS_AFB_TUNINGFREQ, false},
                       {NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_SAME_2, true}, {PARAM_FM_RDS_AltFreq1, false}},
                   "method 2");
    r.SetText(NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_SAME_2, "88.1 96.3");
    r.Store();
    // The arguments are the set and the part, with part 0 for main, 1 for same and 2 for regional,
    // the order in which the texts also stand on the page.
    EXPECT_EQ(r.port.With("SetAfMethodBList("), Calls{"SetAfMethodBList(2, 1, 88.1 96.3)"});
    // Method 1 (not offered by the list) enables the grids.
    r.rds.mirror.af_method = 1;
    r.Run(PassKind::State);
    EXPECT_TRUE(r.Enabled(PARAM_RDS_AFB_SAME_875));
    EXPECT_FALSE(r.Visible(NOSAVEPARAM_Rds_AFBMULTIPLE_STRING_MAIN_0));
}

TEST(RdsAf, EveryPassSendsAllMethodBFlags) {
    Rig r;
    // Table 1 is the regional grid and 204 its highest frequency, 107.9 MHz. Table 0 holds the
    // same-programme flags.
    r.rds.mirror.afb_flags[1][204] = 1;
    for (PassKind k : kAllPasses) {
        r.port.calls.clear();
        r.Run(k);
        const Calls flags = r.port.With("SetAfMethodBFlag(");
        // Two grids of 205 flags each. No comparison with the mirror takes place here, which is
        // why Rig::Store() filters these calls out.
        EXPECT_EQ(flags.size(), 410u) << pass_letter(k);
        EXPECT_EQ(flags.front(), "SetAfMethodBFlag(0, 0, 0)") << pass_letter(k);
        // The calls follow the order of the widgets, column by column, so k = 16 comes second and
        // not k = 1.
        EXPECT_EQ(flags[1], "SetAfMethodBFlag(0, 16, 0)") << "grid order, pass " << pass_letter(k);
    }
    EXPECT_EQ(r.V(PARAM_RDS_AFB_LOCAL_1079), 1) << "loaded from the mirror";
    r.Set(PARAM_RDS_AFB_SAME_1000, 1);
    r.Store();
    // 100.0 MHz is k = 1000 - 875 = 125.
    EXPECT_EQ(r.rds.mirror.afb_flags[0][125], 1);
}

TEST(RdsAf, NorthAmericanFlagChangesOnlyTheFrequencyNames) {
    Rig r;
    // The widget holds a code, not a frequency. Changing the list gives that code another name but
    // must neither alter it nor send it.
    r.Set(PARAM_FM_RDS_AltFreq1, 230);
    r.Settle();
    r.Set(PARAM_FM_PreemphasisTime, 1);
    r.Store();
    EXPECT_TRUE(r.port.With("SetAf(").empty()) << "the code stays";
    auto* e = dynamic_cast<EnumWidget*>(r.W(PARAM_FM_RDS_AltFreq1));
    EXPECT_EQ(e->GetOptionList(), rds_af_list(true));
    EXPECT_EQ(e->value, 230);
}

// ---- EON -----------------------------------------------------------------------------------------

int32_t eon(int32_t n, int32_t j) { return rds_eon_widget_id(n, j); }

TEST(RdsEon, ChangingAPsnMovesTheEntryAndRefillsTheOldSlot) {
    Rig r([](Rig& rig) {
        // Two entries share PSN 5, and their values differ by n, so each expected call shows which
        // entry supplied it: PI 4097 is 0x1001 from entry 1. Filling the mirror before creation
        // lets the widgets start with these values.
        for (int n : {0, 1}) {
            RdsEonMirror& e = rig.rds.mirror.eon[n];
            e.psn = 5;
            e.pi = 0x1000 + n;
            std::snprintf(e.ps, sizeof e.ps, "NET%d", n);
            e.tp = static_cast<uint8_t>(n);
            e.pty = 3 + n;
            e.pin = 100 + n;
            e.linkage = 7 + n;
            std::snprintf(e.af_text, sizeof e.af_text, "af%d", n);
        }
    });
    r.Settle();
    // The second argument of eon() counts the widgets within an entry: 0 is its switch, 1 the PSN,
    // 2 the PI, 3 the PS and 12 the 14B burst.
    r.Set(eon(0, 1), 7);
    // First argument 1 addresses the slot of a PSN, here 5; first argument 0 addresses the slot of
    // the entry number. Slot 5 is refilled from entry 1, which still uses it, and the moved entry
    // 0 is sent to its own slot, field by field with the refill first. The AF count goes to the
    // old slot only.
    EXPECT_EQ(r.Store(), (Calls{"SetEonPsn(0, 7)", "SetEonPs(1, 5, NET1)", "SetEonPs(0, 0, NET0)", "SetEonPi(1, 5, 4097)",
                                "SetEonPi(0, 0, 4096)", "SetEonTp(1, 5, 1)", "SetEonTp(0, 0, 0)", "SetEonTa(1, 5, 0)",
                                "SetEonTa(0, 0, 0)", "SetEonPty(1, 5, 4)", "SetEonPty(0, 0, 3)", "SetEonPin(1, 5, 101)",
                                "SetEonPin(0, 0, 100)", "SetEonAfCount(1, 5, 0)", "SetEonAfText(1, af1)",
                                "SetEonAfText(0, af0)", "SetEonLinkage(1, 5, 8)", "SetEonLinkage(0, 0, 7)"}));
    EXPECT_EQ(r.rds.mirror.eon[0].psn, 7);
    // The only entry left with PSN 5 goes to "-": slot 5 is cleared, the
    // entry moves to slot 1 + 256; a PI changed in the same store follows.
    r.Set(eon(1, 1), -1);
    // Changed together with the PSN on purpose, to see that the new PI ends up in the slot the
    // entry moves to.
    r.Set(eon(1, 2), 0x2222);
    const Calls calls = r.Store();
    // The list has to be long enough for the ranges and for back() below; ASSERT ends the test
    // here otherwise.
    ASSERT_GE(calls.size(), 18u);
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + 4),
              (Calls{"SetEonPsn(1, -1)", "SetEonPs(1, 5, )", "SetEonPs(0, 1, NET1)", "SetEonPi(1, 5, -1)"}));
    // No entry is left to refill slot 5, so it is emptied: PI and PTY become -1, the PS an empty
    // text and the linkage 0.
    EXPECT_EQ(r.port.With("SetEonPty(1, 5"), Calls{"SetEonPty(1, 5, -1)"});
    EXPECT_EQ(r.port.With("SetEonLinkage(1, 5"), Calls{"SetEonLinkage(1, 5, 0)"});
    // 8738 is 0x2222. Sent before the move, it would be overwritten by the PI that the move
    // carries along.
    EXPECT_EQ(calls.back(), "SetEonPi(0, 1, 8738)") << "fields changed with the PSN go to the new slot after the move";
}

TEST(RdsEon, EnableRulesOfAnEntry) {
    Rig r;
    // The state pass reads the main EON switch from the mirror, while the entry's own switches are
    // set in the widgets.
    r.rds.mirror.eon_enabled = 1;
    r.Set(PARAM_UECP_EonPsnSelection_on, 1);
    r.Set(eon(2, 0), 1);
    r.Set(eon(2, 5), 1);
    r.Run(PassKind::State);
    // Entry 2 is on but entry 3 is not, so only the fields of entry 2 are enabled. Its PIN (widget
    // 6) needs the switch in widget 5 as well, and its PSN needs the filter, which is off.
    expect_enabled(r, {{PARAM_LISTMANAGER_EON, true}, {eon(2, 0), true}, {eon(2, 1), false}, {eon(2, 2), true},
                       {eon(2, 6), true}, {eon(2, 10), false}, {eon(3, 2), false}, {PARAM_UECP_EonFilterOnPSN, false}},
                   "filter off, no UECP input");
    r.Set(PARAM_UECP_Enable, 1);
    r.Set(PARAM_UECP_EonFilterOnPSN, 1);
    r.Run(PassKind::State);
    // The result is looked at after two runs, so a rule that depends on a state set within the
    // same pass has settled.
    r.Run(PassKind::State);
    // Entry 5 is not switched on, and yet its PSN is enabled: that widget follows the filter and
    // not the entry's switch.
    expect_enabled(r, {{PARAM_UECP_EonFilterOnPSN, true}, {eon(2, 1), true}, {eon(5, 1), true}}, "filter on");
}

TEST(RdsEon, ChangedEntriesAreMarkedUsedInTheList) {
    Rig r;
    r.Run(PassKind::Status);
    auto* list = dynamic_cast<ListManagerWidget*>(r.W(PARAM_LISTMANAGER_EON));
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->row_used[4]);
    // As a settings file sets a value.
    dynamic_cast<IntWidget*>(r.W(eon(4, 2)))->SetValue(0xABCD);
    // Marking happens in the pass, not in SetValue(), so the list is stale until this run. Row 5
    // must stay unmarked, as only the changed entry counts.
    r.Run(PassKind::Status);
    EXPECT_TRUE(list->row_used[4]);
    EXPECT_FALSE(list->row_used[5]);
}

TEST(RdsEon, ListRowOperationsCopyClearAndShowEntries) {
    Rig r;
    r.Set(eon(0, 2), 0x1234);
    r.SetText(eon(0, 3), "ONE");
    // The source comes first, then the target; both the numbers and the texts are carried over.
    rds_eon_copy_entry(*r.model, 0, 3);
    EXPECT_EQ(r.V(eon(3, 2)), 0x1234);
    EXPECT_EQ(r.Text(eon(3, 3)), "ONE");
    // The last argument is the entry that is cleared: numbers go to 0 and texts become empty.
    rds_eon_clear_entry(*r.model, 0, 3);
    EXPECT_EQ(r.V(eon(3, 2)), 0);
    EXPECT_EQ(r.Text(eon(3, 3)), "");
    // Hiding reaches down to the last widget of the entry, number 12, and leaves the entry's
    // switch at 0.
    rds_eon_show_entry(*r.model, 6, false);
    EXPECT_FALSE(r.Visible(eon(6, 12)));
    EXPECT_EQ(r.V(eon(6, 0)), 0);
}

// ---- Remote inputs and group counts -----------------------------------------------------------------

TEST(RdsRemote, CountTextsShowEachGroupsShare) {
    Rig r;
    // With a total of 0 there is no share to work out, so the text is the bare count.
    EXPECT_EQ(r.Text(NOSAVEPARAM_RDS_COUNT_0A), "0") << "no group sent";
    // 1200 of 2A and 8400 of 15B make 9600 groups, which gives 12.5 % and 87.5 %. A group with
    // count 0 keeps the bare "0" even when others have been sent.
    r.port.counts[0][2] = 1200;
    r.port.counts[1][15] = 8400;
    for (PassKind k : kAllPasses) {
        r.Run(k);
        EXPECT_EQ(r.Text(NOSAVEPARAM_RDS_COUNT_2A), "1200 (12.5 %)") << pass_letter(k);
        EXPECT_EQ(r.Text(NOSAVEPARAM_RDS_COUNT_15B), "8400 (87.5 %)") << pass_letter(k);
        EXPECT_EQ(r.Text(NOSAVEPARAM_RDS_COUNT_0B), "0") << pass_letter(k);
    }
}

TEST(RdsRemote, FilterCascadeShowsOneMoreFilter) {
    // `on` lists the filters switched on, `shown` the visibility expected after the pass. A filter
    // is visible when it is on itself or when the one before it is on, and its address goes with
    // it. The last case has a gap: filter 2 is on, so 2 and 3 appear, while 1 stays hidden because
    // neither it nor filter 0 is on.
    const struct {
        std::vector<int32_t> on;
        std::vector<Expect> shown;
    } cases[] = {
        {{}, {{PARAM_UECP_SFilter0, true}, {PARAM_UECP_SiteAddress, true}, {PARAM_UECP_SFilter1, false}}},
        {{PARAM_UECP_SFilter0},
         {{PARAM_UECP_SFilter1, true}, {PARAM_UECP_SiteAddress1, true}, {PARAM_UECP_SFilter2, false}, {PARAM_UECP_SiteAddress3, false}}},
        {{PARAM_UECP_SFilter0, PARAM_UECP_SFilter1}, {{PARAM_UECP_SFilter2, true}, {PARAM_UECP_SFilter3, false}}},
        {{PARAM_UECP_EFilter2}, {{PARAM_UECP_EFilter2, true}, {PARAM_UECP_EFilter3, true}, {PARAM_UECP_EFilter1, false},
                                 {PARAM_UECP_EncoderAddress3, true}}},
    };
    for (const auto& c : cases)
        for (PassKind k : kAllPasses) {
            Rig r;
            for (int32_t id : c.on) r.Set(id, 1);
            // Puts the filters into the record too, so that a load finds them on and does not
            // reset the widgets.
            r.Settle();
            // The first filter and address of each kind have no rule.
            for (const Expect& e : c.shown)
                if (e.id != PARAM_UECP_SFilter0 && e.id != PARAM_UECP_SiteAddress) r.W(e.id)->SetVisible(!e.value);
            // The flags have just been turned the wrong way round, so a pass that leaves them
            // alone fails the checks below.
            r.Run(k);
            for (const Expect& e : c.shown)
                EXPECT_EQ(r.Visible(e.id), e.value) << identifier_name(e.id) << " pass " << pass_letter(k);
        }
}

TEST(RdsRemote, RdsOffDisablesTheInputsButNotTheCounts) {
    Rig r;
    r.Set(PARAM_FM_RdsEncoder, 0);
    r.Set(PARAM_UECP_Enable, 1);
    r.Settle();
    r.Run(PassKind::State);
    // Run twice, as in the EON test, so that rules building on one another have settled.
    r.Run(PassKind::State);
    // The counts, the reset button and the connected section are not tied to the RDS switch, while
    // the inputs are disabled even where their own switch is on.
    expect_enabled(r, {{PARAM_UECP_Enable, false}, {PARAM_UECP_Enable_3, false}, {PARAM_UECP_Mode, false},
                       {ID_OPEN_UECP, false}, {NOSAVEPARAM_RDS_COUNT_5B, true}, {PARAM_RDS_RESET_COUNTERS, true},
                       {ID_OPEN_UECP_CONNECTED, true}},
                   "RDS off");
    auto* button = dynamic_cast<ButtonWidget*>(r.W(PARAM_RDS_RESET_COUNTERS));
    ASSERT_NE(button, nullptr);
    ASSERT_NE(button->callback.function, nullptr);
    // Called with the stored context, so the press goes through the page's own handler to the
    // port, where the number of resets is counted.
    button->callback.function(button->callback.context, 0);
    EXPECT_EQ(r.port.resets, 1);
}

TEST(RdsRemote, StoreRewritesTheWholeRemoteRecord) {
    Rig r;
    r.Set(PARAM_UECP_Port_2, 4242);
    r.Set(PARAM_UECP_SiteAddress1, 0x1F);
    r.Run(PassKind::Store);
    EXPECT_EQ(r.rds.uecp.port[2], 4242);
    // The record is changed behind the widgets' back. The next store must put the widget values
    // back, 4242 for the port and 0 for the DSN, although no widget has changed since the last
    // one.
    r.rds.uecp.port[2] = 1;
    r.rds.uecp.dsn = 77;
    r.rds.uecp.count[1] = 9;
    r.Run(PassKind::State);
    EXPECT_EQ(r.V(NOSAVEPARAM_UECP_COUNT_1), 9) << "the packet counts come from the remote inputs";
    r.rds.uecp.count[1] = 11;  // the input counted on since the display was refreshed
    r.Run(PassKind::Store);
    EXPECT_EQ(r.rds.uecp.port[2], 4242) << "written without comparison";
    EXPECT_EQ(r.rds.uecp.count[1], 11) << "a shown packet count is not written back";
    // The store pass also refreshes the display, so it moves from the old 9 to the 11 now in the
    // record.
    EXPECT_EQ(r.V(NOSAVEPARAM_UECP_COUNT_1), 11);
    EXPECT_EQ(r.rds.uecp.dsn, 0);
    EXPECT_EQ(r.rds.uecp.site_address[1], 0x1F);
}

// ---- Round trip ------------------------------------------------------------------------------------

TEST(RdsPagesRoundTrip, LoadStoreGivesBackEverySetting) {
    // Used for both the rig's record and the expected one, so the two start out the same.
    // Neighbouring values mostly differ, by alternating flags or by adding the index, so that
    // settings swapped between inputs or entries show up in the comparison.
    auto fill = [](RdsPageFields& f) {
        f.ecc_on = 1, f.ecc = 0xE2, f.lan_on = 1, f.lan = 7, f.ews_on = 1, f.ews = 0x21, f.pin_on = 1;
        f.pin_day = 12, f.pin_hour = 5, f.pin_minute = 30, f.listmanager_eon = 3;
        UecpSettings& u = f.uecp;
        for (int i = 0; i < 4; ++i) {
            u.enable[i] = i & 1, u.mode[i] = (i + 1) & 1, u.port[i] = 5000 + i, u.transport[i] = i & 1;
            u.count[i] = 10 * i, u.site_filter[i] = 1, u.encoder_filter[i] = i & 1;
            u.site_address[i] = 0x100 + i, u.encoder_address[i] = 0x10 + i, u.text_protection[i] = (i + 1) & 1;
        }
        u.specific = 1, u.dsn = 0x12, u.psn = 0x34, u.standard_when_closed = 1, u.block_slow_labelling = 1;
        RdsMirror& m = f.mirror;
        m.pi = 0xC0DE, m.long_ps_enabled = 1, m.input_encoding = 1, m.rt_enabled = 1, m.pty = 7, m.dynamic_pty = 1;
        m.ptyn_enabled = 1, m.tp = 1, m.ta = 1, m.ta_timeout_enabled = 1, m.ta_timeout = 90, m.music = 1;
        m.artificial_head = 1, m.compressed = 1, m.clock_time_enabled = 1, m.group_sequence_enabled = 1;
        std::snprintf(m.ps, sizeof m.ps, "PS");
        std::snprintf(m.long_ps, sizeof m.long_ps, "Long PS");
        std::snprintf(m.rt, sizeof m.rt, "RT");
        std::snprintf(m.ptyn, sizeof m.ptyn, "PTYN");
        std::snprintf(m.group_sequence, sizeof m.group_sequence, "0A 2A");
        std::snprintf(m.extended_group_sequence, sizeof m.extended_group_sequence, "0A 2A");
        m.af_method = 2, m.af_tuning = 44;
        for (int n = 0; n < 25; ++n) m.af[n] = n * 3;
        // Every seventh flag is set, alternating between the two tables: k = 0 in the first, 7 in
        // the second, 14 in the first again.
        for (int k = 0; k < 205; k += 7) m.afb_flags[k & 1][k] = 1;
        for (int s = 0; s < 5; ++s)
            for (int p = 0; p < 3; ++p) std::snprintf(m.afb_lists[s][p], sizeof m.afb_lists[s][p], "%d.%d", s, p);
        m.eon_enabled = 1, m.eon_filter_psn = 1;
        for (int n = 0; n < 9; ++n) {
            RdsEonMirror& e = m.eon[n];
            e.enabled = 1, e.psn = n + 1, e.pi = 0x100 * n, e.pty = n, e.pin = n * 5, e.tp = 1, e.ta = n & 1;
            e.send_linkage = 1, e.linkage = 0x42, e.burst_14b = 1, e.send_pin = 1;
            // Printed as an unsigned char, the number takes at most three digits, which bounds the
            // length of the name whatever n is.
            std::snprintf(e.ps, sizeof e.ps, "EON%hhu", static_cast<unsigned char>(n));
            std::snprintf(e.af_text, sizeof e.af_text, "8%hhu.1", static_cast<unsigned char>(n));
        }
    };
    // Zeroed first, padding included, so the records compare byte for byte
    // (the record holds plain values only; its member initialisers are what
    // make it non-trivial).
    Rig r([&](Rig& rig) {
        std::memset(static_cast<void*>(&rig.rds), 0, sizeof rig.rds);
        fill(rig.rds);
    });
    const auto expected = std::make_unique<RdsPageFields>();
    std::memset(static_cast<void*>(expected.get()), 0, sizeof(RdsPageFields));
    fill(*expected);
    // After the load the widgets hold the settings; the record is then wiped, so whatever the
    // store puts back can only have come from the widgets. A field that either pass leaves out
    // stays 0 and is found by the comparison.
    r.Run(PassKind::Load);
    std::memset(static_cast<void*>(&r.rds), 0, sizeof r.rds);
    r.Run(PassKind::Store);
    // Not settings of the pages: what the remote inputs report (connected
    // flags, packet counts) and the PIN the slow labelling derives. The number
    // of EON rows follows the list manager's rules (entries in use stay
    // listed): checked on its own below.
    std::memcpy(r.rds.uecp.connected, expected->uecp.connected, sizeof r.rds.uecp.connected);
    // The expected record has 30 here, so a 0 shows that the store left the field alone. Only then
    // is the count copied over for the comparison.
    EXPECT_EQ(r.rds.uecp.count[3], 0) << "packet counts are never written back";
    std::memcpy(r.rds.uecp.count, expected->uecp.count, sizeof r.rds.uecp.count);
    EXPECT_GE(r.rds.listmanager_eon, 3);
    r.rds.listmanager_eon = expected->listmanager_eon;
    // fill() leaves this field at 0, while day 12, 5:30 packs to 12 * 2048 + 5 * 64 + 30 = 24926,
    // so it is taken out of the comparison.
    r.rds.mirror.pin = expected->mirror.pin;
    const auto* a = reinterpret_cast<const unsigned char*>(&r.rds);
    const auto* b = reinterpret_cast<const unsigned char*>(expected.get());
    // Counts the equal bytes from the start. It reaches the size of the record when nothing
    // differs and otherwise gives the offset of the first difference, which points to the field.
    size_t differs = 0;
    while (differs < sizeof(RdsPageFields) && a[differs] == b[differs]) ++differs;
    EXPECT_EQ(differs, sizeof(RdsPageFields)) << "first difference at byte " << differs;
    // A few values from the far ends of the arrays, compared with plain numbers and not with the
    // second record: 24 * 3 = 72.
    EXPECT_EQ(r.rds.mirror.af[24], 72);
    EXPECT_STREQ(r.rds.mirror.eon[8].af_text, "88.1");
    EXPECT_EQ(r.rds.uecp.encoder_address[3], 0x13);

    // No entry is in use here, so the row count comes from the record alone and must survive load
    // and store as exactly 4.
    Rig rows([](Rig& rig) { rig.rds.listmanager_eon = 4; });
    rows.Run(PassKind::Load);
    EXPECT_EQ(dynamic_cast<ListManagerWidget*>(rows.W(PARAM_LISTMANAGER_EON))->RowCount(), 4);
    // Wiped so that the 4 below has to be written by the store from the list widget.
    rows.rds.listmanager_eon = 0;
    rows.Run(PassKind::Store);
    EXPECT_EQ(rows.rds.listmanager_eon, 4);
}

}  // namespace

}  // namespace rds_pages_test
