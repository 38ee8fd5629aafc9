// Checks the processing-page data files and generates one C++ source per page
// group (see docs/pages_data.md).
//
//   pages_gen <identifiers.tsv> <data/pages dir> <output dir>
//
// Any refused row stops the build with "file:line: message".
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

int g_errors = 0;
void fail(const std::string& where, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", where.c_str(), what.c_str());
    ++g_errors;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == sep) { out.push_back(cur); cur.clear(); } else cur += c;
    }
    out.push_back(cur);
    return out;
}

std::string cstr(const std::string& s) {  // C++ string literal
    std::string o = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == 't' || s[i + 1] == 'n' || s[i + 1] == '\\')) {
            o += '\\'; o += s[++i]; continue;
        }
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}
std::string opt_text(const std::string& cell) {  // "-" -> nullptr, "\"\"" -> ""
    if (cell == "-") return "nullptr";
    if (cell == "\"\"") return "\"\"";
    return cstr(cell);
}

// The roots a bound-field cell names, each once, in the order met: S, P or C
// followed by '.' at the start of a name (a cell such as
// `static_cast<PeqState&>(S.clipper.distortion_per)` names S).
std::string field_roots(const std::string& cell) {
    std::string roots;
    for (size_t k = 0; k + 1 < cell.size(); ++k) {
        const char ch = cell[k];
        if ((ch != 'S' && ch != 'P' && ch != 'C') || cell[k + 1] != '.') continue;
        if (k > 0 && (std::isalnum(static_cast<unsigned char>(cell[k - 1])) || cell[k - 1] == '_' ||
                      cell[k - 1] == '.'))
            continue;
        if (roots.find(ch) == std::string::npos) roots += ch;
    }
    return roots;
}

// Whether a flags cell holds NAME or NAME=VALUE.
bool fl_has(const std::string& cell, const std::string& name) {
    for (const auto& f : split(cell, ';'))
        if (f == name || f.compare(0, name.size() + 1, name + "=") == 0) return true;
    return false;
}

bool parse_num(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return end && *end == 0;
}

// Formats a band text like the creator (snprintf with the printed numbers).
std::string band_format(const std::string& t, const std::vector<int>& nums) {
    std::string out;
    size_t k = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '%' && i + 1 < t.size()) {
            if (t[i + 1] == '%') { out += '%'; ++i; continue; }
            size_t j = i + 1;
            std::string spec = "%";
            while (j < t.size() && (isdigit(static_cast<unsigned char>(t[j])) || t[j] == '-')) spec += t[j++];
            if (j < t.size() && t[j] == 'd' && k < nums.size()) {
                char buf[32];
                std::snprintf(buf, sizeof buf, (spec + "d").c_str(), nums[k++]);
                out += buf;
                i = j;
                continue;
            }
        }
        out += t[i];
    }
    return out;
}
bool has_band_conversion(const std::string& t) {
    for (size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i] != '%') continue;
        if (t[i + 1] == '%') { ++i; continue; }
        size_t j = i + 1;
        while (j < t.size() && (isdigit(static_cast<unsigned char>(t[j])) || t[j] == '-')) ++j;
        if (j < t.size() && t[j] == 'd') return true;
    }
    return false;
}

const std::map<std::string, std::string> kKinds = {
    {"FloatWidget", "Float"}, {"FloatRevWidget", "FloatRev"}, {"FloatInvDispWidget", "FloatInvDisp"},
    {"FloatDbWidget", "FloatDb"}, {"IntWidget", "Int"}, {"BoolWidget", "Bool"}, {"EnumWidget", "Enum"},
    {"SubLevelWidget", "SubLevel"}, {"HrWidget", "Hr"}, {"PeqWidget", "Peq"}, {"MbBandsWidget", "MbBands"},
    {"GonioWidget", "Gonio"}, {"PhaseRotatorWidget", "PhaseRotator"}, {"BandpassMiniWidget", "BandpassMini"},
    {"ButtonWidget", "Button"}, {"DisplayTextWidget", "DisplayText"}, {"DisplayOneWidget", "DisplayOne"},
    {"DisplayTwoWidget", "DisplayTwo"}, {"DisplayDbsWidget", "DisplayDbs"}, {"BeginWidget", "Begin"}, {"-", "HookOnly"},
    {"SpectrumWidget", "Spectrum"}, {"StringWidget", "String"}, {"DcWaveWidget", "DcWave"},
    {"AzimuthWidget", "Azimuth"}, {"FmHissWidget", "FmHiss"},
    {"HexWidget", "Hex"}, {"DecWidget", "Dec"}, {"ListManagerWidget", "ListManager"},
    {"ActionEnumWidget", "ActionEnum"}, {"PresetsWidget", "Presets"}, {"WaveWidget", "Wave"},
    {"WarningWidget", "Warning"}, {"WarningMiniWidget", "WarningMini"}, {"QuestionWidget", "Question"},
    {"RfWidget", "Rf"}, {"MpxWidget", "Mpx"}, {"RdsWidget", "Rds"},
    {"Bs412Widget", "Bs412"}, {"ZorvikKoekErrorWidget", "MessageList"}};
const std::set<std::string> kSettingKinds = {"Float", "FloatRev", "FloatInvDisp", "FloatDb", "Int",
                                             "Bool", "Enum", "Peq", "ListManager"};
// Kinds that are settings when they have a key (texts and digit fields also
// serve as read-only displays without one).
const std::set<std::string> kOptionalSettingKinds = {"String", "Hex", "Dec", "Wave", "Bs412"};
const std::set<std::string> kValueFlags = {"p", "r", "c", "f", "ref", "inv", "dfactor", "low", "high", "opts",
                                           "w", "warn", "shown", "let", "viewmode", "depth", "title", "mode",
                                           "cap", "meter", "bands", "bandnum", "hook", "note", "views", "if", "limit", "flagbits", "digits", "hold",
                                           // pass rules
                                           "load", "store", "state", "status", "loadconst", "visible", "visibleA",
                                           "visibleB", "visibleC", "visibleD", "enabled", "hide", "hideoverride"};
const std::set<std::string> kPlainFlags = {"reverse", "ratio", "switch", "status", "inverted", "nosave",
                                           "nosave2", "deprecated", "hidewhendisabled", "bypass", "hidden",
                                           "takechanged", "noload", "nostore", "drop", "nodoc", "readonly", "notranslate", "translate", "translatetext", "fileonly", "keepunknown"};
// The pass-step flags, in pass order A B C D.
const char* const kPassHookFlags[4] = {"load", "store", "state", "status"};
const char* const kPassEnum[4] = {"PassKind::Load", "PassKind::Store", "PassKind::State", "PassKind::Status"};
const char* const kPassLetters[4] = {"A", "B", "C", "D"};
// The widget class a walk step expects per kind (plain Widget where the
// creator makes a plain widget in place of a display not wired yet).
const std::map<std::string, std::string> kWalkClass = {
    {"Float", "FloatWidget"}, {"FloatRev", "FloatRevWidget"}, {"FloatInvDisp", "FloatInvDispWidget"},
    {"FloatDb", "FloatDbWidget"}, {"Int", "IntWidget"}, {"Bool", "BoolWidget"}, {"Enum", "EnumWidget"},
    {"SubLevel", "SubLevelWidget"}, {"Hr", "HrWidget"}, {"Peq", "PeqWidget"}, {"PhaseRotator", "PhaseRotatorWidget"},
    {"BandpassMini", "BandpassMiniWidget"}, {"DisplayText", "DisplayTextWidget"}, {"String", "StringWidget"},
    {"Hex", "HexWidget"}, {"Dec", "DecWidget"}, {"ListManager", "ListManagerWidget"}, {"Button", "ButtonWidget"},
    {"Begin", "BeginWidget"}, {"ActionEnum", "EnumWidget"}, {"Presets", "PresetsWidget"}, {"Wave", "WaveWidget"},
    {"Warning", "WarningWidget"}, {"WarningMini", "WarningWidget"}, {"Question", "QuestionWidget"},
    {"Bs412", "Bs412Widget"}, {"MessageList", "ZorvikKoekErrorWidget"}};

struct Loop {
    std::string var;
    int count = 0, stride = 1, num = 1;
};

struct Globals {
    std::map<std::string, int> ids;
    std::map<std::string, std::string> sections;  // text -> settings name
    std::set<std::string> option_lists;
    std::map<int, std::string> id_made;            // identifier -> where
    std::map<std::string, std::string> keys;       // key -> where
    std::map<std::string, std::string> names;      // section settings name + long name -> where
    std::set<std::string> dup_ids, dup_names;
    std::vector<std::string> dup_id_list, dup_name_list;  // as declared, for the generated table
    std::map<std::string, std::string> outputs;           // path -> text, written only without errors
    // Locals shared across groups: the `let=` names some group reads with
    // @uses (found before any group is generated), their slot in the walk's
    // and the creator's shared table, and the groups that set them so far.
    std::map<std::string, int> shared_slots;
    std::map<std::string, std::string> shared_set;  // name -> where the let= is
};

// Slots of the shared table (PassWalk::shared_lets, PageContext::shared_lets).
constexpr int kSharedLetSlots = 8;

// A let= flag: `NAME` (the widget's value) or `NAME=EXPR` (the value of EXPR).
struct LetFlag {
    std::string name, expr;
};
LetFlag parse_let(const std::string& text) {
    const auto eq = text.find('=');
    if (eq == std::string::npos) return {text, ""};
    return {text.substr(0, eq), text.substr(eq + 1)};
}

struct Gen {
    std::string code;   // body of the create function
    std::string walk;   // body of the walk function (all four passes)
    std::string manifest;  // body of the field manifest function
    std::string rows;   // row initialisers
    std::string fields;  // the field sources' access functions (rows bound in S)
    std::string field_decls;  // their declarations in the group source
    int row_count = 0;
    int widgets = 0;    // running offset
    std::vector<Loop> loops;
    std::string indent = "    ";
};

std::string group_of(const std::string& path) {
    auto s = path.rfind('/');
    std::string f = path.substr(s + 1);
    return f.substr(0, f.size() - 4);
}


std::string g_src_dir;  // src/pages: a hooks_<group>.cpp there supplies find_<group>_hook

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A hook is registered as {"NAME", ...} in the group's hooks_<group>.cpp or in
// the shared hooks.cpp; a row naming another one would only fail when it runs.
// Pass steps likewise in pass_hooks_<group>.cpp or pass_hooks.cpp.
bool registered_in(const std::string& own_file, const std::string& shared_file, const std::string& name) {
    if (g_src_dir.empty()) return true;
    static std::map<std::string, std::string> texts;
    for (const std::string& file : {own_file, shared_file}) {
        if (!texts.count(file)) texts[file] = file_text(g_src_dir + "/" + file);
        if (texts[file].find("{\"" + name + "\",") != std::string::npos) return true;
    }
    return false;
}
bool hook_registered(const std::string& group, const std::string& name) {
    return registered_in("hooks_" + group + ".cpp", "hooks.cpp", name);
}
bool pass_hook_registered(const std::string& group, const std::string& name) {
    return registered_in("pass_hooks_" + group + ".cpp", "pass_hooks.cpp", name);
}
bool src_file_exists(const std::string& name) {
    return !g_src_dir.empty() && std::ifstream(g_src_dir + "/" + name).good();
}

// Rows inside a loop body are collected, then expanded for counting at @end.
struct PendingRow {
    std::string where;
    std::vector<std::string> c;
    int row_index;
};
// A loop body in creation order: rows and nested loops.
struct LoopBodyNode {
    bool is_loop = false;
    PendingRow p;
    Loop loop;
    std::vector<LoopBodyNode> kids;
};

// One group's data file (data/pages/<group>.tsv) as it is read: the generated
// code so far, the open loop bodies and the group's locals. Every directive and
// row is checked as it is read; the two generated sources go to Globals::outputs.
struct GroupFile {
    const std::string& path;
    Globals& g;
    std::string& group_name;
    int& stated;
    Gen gen;
    std::vector<std::vector<LoopBodyNode>> bodies;
    std::map<std::string, std::string> lets;
    std::set<std::string> uses;  // @uses: locals of earlier groups this group reads

    GroupFile(const std::string& file_path, Globals& globals, std::string& name, int& count)
        : path(file_path), g(globals), group_name(name), stated(count) {}
    void ReadDirective(const std::string& line, const std::string& where);
    void ReadDuplicate(const std::string& line, const std::string& where);
    void OpenLoop(const std::vector<std::string>& w, const std::string& where);
    void CloseLoop(const std::string& where);
    void CountLoopRows(const LoopBodyNode& n, std::vector<int>& idx, std::vector<Loop>& stack);
    void ReadRow(const std::string& line, const std::string& where);
    bool CountInstance(const PendingRow& p, const std::vector<int>& idx, const std::vector<Loop>& loops);
    void CheckTotals();
    std::string GroupSource();
    std::string FieldSource() const;
};

// Checks one instance of a row (every loop index of a row inside loops): its
// identifier, key and (section, long name) pair are each made once. False for
// an instance that makes no widget.
bool GroupFile::CountInstance(const PendingRow& p, const std::vector<int>& idx, const std::vector<Loop>& loops) {
    const auto& c = p.c;
    const std::string kind = kKinds.at(c[2]);
    std::map<std::string, std::string> fl;
    for (const auto& f : split(c[10], ';')) {
        auto eq = f.find('=');
        if (eq != std::string::npos) fl[f.substr(0, eq)] = f.substr(eq + 1);
    }
    if (fl.count("bands") && !idx.empty()) {
        auto ab = split(fl["bands"], '-');
        int a = std::atoi(ab[0].c_str()), b = std::atoi(ab.size() > 1 ? ab[1].c_str() : ab[0].c_str());
        if (idx.back() < a || idx.back() > b) return false;
    }
    if (kind == "HookOnly") return false;
    // Identifier of this instance.
    int id = 0;
    auto names = split(c[1], ',');
    if (names.size() > 1) {
        size_t k = idx.empty() ? 0 : static_cast<size_t>(idx.back());
        id = g.ids[names[k < names.size() ? k : 0]];
    } else {
        id = g.ids[c[1]];
        for (size_t d = 0; d < idx.size(); ++d) id += loops[d].stride * idx[d];
    }
    std::string where = p.where;
    if (!idx.empty()) {
        where += " (loop index";
        for (int v : idx) where += " " + std::to_string(v);
        where += ")";
    }
    if (g.id_made.count(id) && !g.dup_ids.count(names[0])) {
        fail(where, "identifier " + c[1] + " (" + std::to_string(id) + ") is created twice (also " +
                        g.id_made[id] + ")");
    }
    g.id_made[id] = where;
    std::vector<int> nums;
    int bandnum = fl.count("bandnum") ? std::atoi(fl["bandnum"].c_str()) : 0;
    for (size_t d = 0; d < idx.size(); ++d)
        nums.push_back(idx[d] + (fl.count("bandnum") && d + 1 == idx.size() ? bandnum : loops[d].num));
    if (c[3] != "-") {
        std::string key = idx.empty() ? c[3] : band_format(c[3], nums);
        if (key.size() > 8) fail(where, "key \"" + key + "\" is longer than 8 characters");
        if (g.keys.count(key)) fail(where, "key \"" + key + "\" is used twice (also " + g.keys[key] + ")");
        g.keys[key] = where;
    }
    // A setting with an empty key ("") is kept in the Model but not counted
    // among the (section, long name) pairs of the settings files.
    if (c[5] != "-" && c[3] != "\"\"" && (kSettingKinds.count(kind) || kOptionalSettingKinds.count(kind))) {
        std::string sec = c[4];
        std::string file_sec = g.sections.count(sec) ? g.sections[sec] : sec;
        std::string ln = idx.empty() ? c[5] : band_format(c[5], nums);
        auto bar = ln.find('|');
        if (bar != std::string::npos) ln = ln.substr(bar + 1);
        std::string pair = file_sec + "\x1f" + ln;
        if (g.names.count(pair) && !g.dup_names.count(pair))
            fail(where, "(section, long name) (\"" + file_sec + "\", \"" + ln + "\") is used twice (also " +
                            g.names[pair] + ")");
        g.names[pair] = where;
    }
    return true;
}

// One row of a group file on its way into the generated code: its flags, the
// values of its row initialiser and the pieces its walk, manifest and creation
// steps share.
struct RowEmitter {
    Globals& g;
    Gen& gen;
    const std::string& path;
    std::map<std::string, std::string>& lets;
    const std::set<std::string>& uses;
    const std::vector<std::string>& c;
    const std::string& where;
    const std::string kind;
    std::map<std::string, std::string> fl;  // NAME=VALUE flags
    std::set<std::string> plain;            // NAME flags
    // The values of the row initialiser.
    int pcode = 0;  // precision code
    bool has_range = false;
    double mn = 0, mx = 0;
    std::string dmode = "DefaultMode::FromField";
    double dval = 0;
    bool has_field = false;
    unsigned long long views = 0;
    std::string lt, ht;
    double lv = 0, hv = 0;
    int bfirst = 0, blast = 1 << 30;
    std::string sec = "nullptr", secname = "nullptr";
    std::string ln = "nullptr", lsn = "nullptr";
    std::vector<std::string> names;
    std::string idname;
    // Where the row stands in the generated code.
    int row_index = 0;
    std::string in, at, rowref, fname, loop_args;
    bool via = false;  // bound in S: reached through the row's access function
    std::string band_cond, manifest_cond;
    std::string idexpr;

    RowEmitter(GroupFile& file, const std::vector<std::string>& cells, const std::string& row_where)
        : g(file.g), gen(file.gen), path(file.path), lets(file.lets), uses(file.uses), c(cells), where(row_where),
          kind(kKinds.at(cells[2])) {}

    int Emit();
    void ReadFlags();
    double num(const char* name, double def);
    void endtext(const char* name, std::string& text, double& v);
    void ReadValues();
    void CheckFlags();
    void ReadTexts();
    void AppendRowInitialiser();
    void Place();
    void AppendFieldSource();
    void ReadConditions();
    void pass_hooks(const std::string& ind, const std::string& wexpr);
    int AppendHookOnly();
    void AppendWalkStep();
    void WalkLoadAndStore(const std::string& ind);
    void WalkVisibility(const std::string& ind);
    void WalkLet(const std::string& ind);
    void AppendManifestStep();
    void AppendCreateStep();
};

// Checks the row, appends its initialiser to the rows and its steps to the
// creation, walk and manifest bodies; returns the row's index.
int RowEmitter::Emit() {
    ReadFlags();
    ReadValues();
    CheckFlags();
    ReadTexts();
    AppendRowInitialiser();
    Place();
    AppendFieldSource();
    ReadConditions();
    if (kind == "HookOnly") return AppendHookOnly();
    AppendWalkStep();
    AppendCreateStep();
    return row_index;
}

void RowEmitter::ReadFlags() {
    if (c[10] != "-") {
        for (const auto& f : split(c[10], ';')) {
            auto eq = f.find('=');
            std::string name = eq == std::string::npos ? f : f.substr(0, eq);
            if (eq == std::string::npos) {
                if (!kPlainFlags.count(name)) fail(where, "unknown flag '" + f + "'");
                plain.insert(name);
            } else {
                if (!kValueFlags.count(name)) fail(where, "unknown flag '" + f + "'");
                fl[name] = f.substr(eq + 1);
            }
        }
    }
}

// A number flag, `def` without it.
double RowEmitter::num(const char* name, double def) {
    if (!fl.count(name)) return def;
    double v = def;
    if (!parse_num(fl[name], v)) fail(where, std::string("flag ") + name + " is not a number");
    return v;
}

// low=TEXT@VALUE / high=TEXT@VALUE: the text shown at a slider's end.
void RowEmitter::endtext(const char* name, std::string& text, double& v) {
    text = "nullptr";
    v = 0;
    if (!fl.count(name)) return;
    auto at_sign = fl[name].rfind('@');
    if (at_sign == std::string::npos || !parse_num(fl[name].substr(at_sign + 1), v))
        fail(where, std::string(name) + "= needs TEXT@VALUE");
    else text = cstr(fl[name].substr(0, at_sign));
}

// The precision code, the range and the default.
void RowEmitter::ReadValues() {
    // Precision code.
    if (fl.count("p")) {
        auto parts = split(fl["p"], '/');
        int e = std::atoi(parts[0].c_str());
        pcode = e;
        if (parts.size() > 1) {
            if (parts[1] == "halves") pcode = 0x10000000 + e;
            else if (parts[1] == "mag") pcode = 0x11000000 + e;
            else if (parts[1] == "3dig") pcode = 0x12000000 + e;
            else fail(where, "unknown rounding base '" + parts[1] + "'");
        }
    }
    has_range = c[7] != "-";
    if (has_range) {
        auto dd = c[7].find("..", 1);
        if (dd == std::string::npos || !parse_num(c[7].substr(0, dd), mn) || !parse_num(c[7].substr(dd + 2), mx))
            fail(where, "range '" + c[7] + "' is not MIN..MAX");
        else if (mn > mx) fail(where, "range minimum above maximum");
    }
    if (c[8] != "-") {
        std::string d = c[8];
        if (d[0] == '=') { dmode = "DefaultMode::Fixed"; d = d.substr(1); } else dmode = "DefaultMode::Explicit";
        if (!parse_num(d, dval)) fail(where, "default '" + c[8] + "' is not a number");
    }
}

// Flags that name something elsewhere (option lists, hooks, pass steps, a
// bound field) and flags that exclude or need each other.
void RowEmitter::CheckFlags() {
    if (fl.count("opts") && fl["opts"] != "none" && !g.option_lists.count(fl["opts"]))
        fail(where, "option list " + fl["opts"] + " is not in data/pages/options.tsv");
    if (kind == "Enum" && !fl.count("opts")) fail(where, "a choice needs opts= (opts=none: no list)");
    if (fl.count("hook") && !hook_registered(group_of(path), fl["hook"]))
        fail(where, "hook " + fl["hook"] + " is not registered in hooks_" + group_of(path) + ".cpp or hooks.cpp");
    for (const char* ph : kPassHookFlags)
        if (fl.count(ph) && !pass_hook_registered(group_of(path), fl[ph]))
            fail(where, std::string("pass step ") + ph + "=" + fl[ph] + " is not registered in pass_hooks_" +
                            group_of(path) + ".cpp or pass_hooks.cpp");
    has_field = c[11] != "-";
    if (has_field) {
        const std::string roots = field_roots(c[11]);
        if (roots.size() != 1)
            fail(where, "bound field '" + c[11] + "' must name a field of exactly one of S (DspSettings), P "
                        "(ProcessingFields, read by the processing) or C (ConfigFields, the pages' own values)");
    }
    // Only the group's field sources include the settings record: a rule,
    // condition or local reads S through a pass helper.
    static const std::regex kReadsS("(^|[^A-Za-z0-9_])S(\\.|\\(\\))");
    if (std::regex_search(c[10], kReadsS))
        fail(where, "a flag reads S (the settings record); read it in a pass helper (src/pages/*_pass_support.*)");
    if (plain.count("noload") && fl.count("loadconst")) fail(where, "noload and loadconst=V exclude each other");
    if (plain.count("drop") && plain.count("nostore")) fail(where, "drop and nostore exclude each other");
    if (fl.count("loadconst")) {
        double v;
        if (!parse_num(fl["loadconst"], v)) fail(where, "loadconst=V needs a number");
    }
    if (fl.count("hold")) {
        const std::string& h = fl["hold"];
        const auto dd = h.find("..", 1);
        double lo = 0.0, hi = 0.0;
        if (dd == std::string::npos || !parse_num(h.substr(0, dd), lo) || !parse_num(h.substr(dd + 2), hi) || lo > hi)
            fail(where, "hold=MIN..MAX needs two numbers, the first not above the second");
        if (kind.rfind("Float", 0) != 0) fail(where, "hold= is a float slider's flag");
    }
    if (fl.count("hideoverride") && !plain.count("deprecated") && !fl.count("hide"))
        fail(where, "hideoverride= needs a hide request to override (deprecated or hide=)");
    if (fl.count("let")) {
        const LetFlag let = parse_let(fl["let"]);
        bool ident = !let.name.empty() && !std::isdigit(static_cast<unsigned char>(let.name[0]));
        for (char ch : let.name) ident = ident && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_');
        if (!ident) fail(where, "let=NAME or let=NAME=EXPR: '" + let.name + "' is not a name");
        if (fl["let"].find('=') != std::string::npos && let.expr.empty()) fail(where, "let=NAME=EXPR without EXPR");
        if (uses.count(let.name)) fail(where, "let=" + let.name + " sets a local this group reads with @uses");
    }
    if ((plain.count("noload") || plain.count("nostore")) && !has_field && kind != "HookOnly")
        fail(where, "noload / nostore on a row without a bound field (there is no plain step to leave out)");
    if ((fl.count("loadconst") || plain.count("drop") || fl.count("visible") || fl.count("enabled") ||
         fl.count("hide") || fl.count("visibleA") || fl.count("visibleB") || fl.count("visibleC") ||
         fl.count("visibleD") || plain.count("noload") || plain.count("nostore")) && kind == "HookOnly")
        fail(where, "a row of kind - takes only hook flags");
    if (fl.count("views")) {
        char* end = nullptr;
        views = std::strtoull(fl["views"].c_str(), &end, 0);
        if (!end || *end || views == 0) fail(where, "views=MASK needs a non-zero number (0x... allowed)");
    }
    if (kind == "Begin" && (c[3] != "-" || c[5] != "-")) fail(where, "a marker has no key and no long name");
}

// The end texts, the band range, the section and the long name.
void RowEmitter::ReadTexts() {
    endtext("low", lt, lv);
    endtext("high", ht, hv);
    if (fl.count("bands")) {
        auto ab = split(fl["bands"], '-');
        bfirst = std::atoi(ab[0].c_str());
        blast = std::atoi(ab.size() > 1 ? ab[1].c_str() : ab[0].c_str());
    }
    if (c[4] != "-") {
        if (!g.sections.count(c[4])) fail(where, "section \"" + c[4] + "\" is not in data/pages/sections.tsv");
        // "Text|Settings name" picks one of several records sharing a text.
        const std::string text = c[4].substr(0, c[4].find('|'));
        sec = cstr(text);
        if (g.sections[c[4]] != text) secname = cstr(g.sections[c[4]]);
    }
    if (c[5] != "-") {
        auto bar = c[5].find('|');
        ln = cstr(c[5].substr(0, bar));
        if (bar != std::string::npos) lsn = cstr(c[5].substr(bar + 1));
    }
}

void RowEmitter::AppendRowInitialiser() {
    names = split(c[1], ',');
    idname = names[0];
    char buf[4096];
    std::snprintf(buf, sizeof buf,
                  "    {%s, %s, %d, PageKind::%s, %s, %s, %s, %s, %s, %s, %s, %.9g, %.9g, %s, %.9g, %s, %s, %s,\n"
                  "     %d, %.9g, %.9g, %.9g, %.9g, %.9g, %s, %s, %d, %s, %s, %d, %s, %s, %s, %s, %s, %s, %d, %d, %s, %d, %d,\n"
                  "     %s, %.9g, %s, %.9g, %.9g, %d, %d, %d, %lluull},\n",
                  c[0] == "." ? "-1" : c[0].c_str(), cstr(c[1]).c_str(), kind == "HookOnly" ? -1 : g.ids[idname],
                  kind.c_str(), opt_text(c[3]).c_str(), sec.c_str(), secname.c_str(), ln.c_str(), lsn.c_str(),
                  opt_text(c[6]).c_str(), has_range ? "true" : "false", mn, mx, dmode.c_str(), dval,
                  opt_text(c[9]).c_str(), cstr(c[10]).c_str(), cstr(c[11]).c_str(), pcode, num("r", 1.0),
                  num("c", 1.0), num("f", 1.0), num("ref", 1.0), num("inv", 0.0), plain.count("reverse") ? "true" : "false",
                  plain.count("ratio") ? "true" : "false", plain.count("status") ? 2 : plain.count("switch") ? 1 : 0,
                  plain.count("inverted") ? "true" : "false", fl.count("opts") ? cstr(fl["opts"]).c_str() : "nullptr",
                  static_cast<int>(num("w", 0)), plain.count("nosave") ? "true" : "false",
                  plain.count("nosave2") ? "true" : "false", plain.count("deprecated") ? "true" : "false",
                  plain.count("hidewhendisabled") ? "true" : "false", plain.count("bypass") ? "true" : "false",
                  plain.count("hidden") ? "true" : "false", static_cast<int>(num("viewmode", -1)),
                  static_cast<int>(num("depth", 0)), fl.count("title") ? cstr(fl["title"]).c_str() : "nullptr",
                  static_cast<int>(num("mode", 0)), static_cast<int>(num("cap", 0)), lt.c_str(), lv, ht.c_str(), hv,
                  num("dfactor", 0.0), static_cast<int>(num("bandnum", 0)), bfirst, blast, views);
    gen.rows += buf;
}

// The row's index, its position expression for the creator and the walk, and
// the name of its access function.
void RowEmitter::Place() {
    row_index = gen.row_count++;
    in = gen.indent;
    at = "RowPos{kGroupName, " + std::to_string(row_index) + ", " + std::to_string(gen.loops.size()) + ", {";
    for (size_t d = 0; d < 3; ++d) at += (d ? ", " : "") + (d < gen.loops.size() ? gen.loops[d].var : std::string("0"));
    at += "}, ";
    std::string offset = "0";
    for (const Loop& l : gen.loops) offset += " + " + std::to_string(l.stride) + " * " + l.var;
    at += offset + ", {";
    for (size_t d = 0; d < 3; ++d) at += (d ? ", " : "") + std::to_string(d < gen.loops.size() ? gen.loops[d].num : 1);
    at += "}}";
    rowref = "kRows[" + std::to_string(row_index) + "]";
    // A field bound in S is reached through the row's access function in
    // the group's field source, called with the loop indexes.
    via = has_field && kind != "HookOnly" && field_roots(c[11]) == "S";
    fname = "page_fields_" + group_of(path) + "::f" + std::to_string(row_index);
    for (size_t d = 0; d < 3; ++d) loop_args += ", " + (d < gen.loops.size() ? gen.loops[d].var : std::string("0"));
}

// The row's access function in the group's field source (a field bound in S).
void RowEmitter::AppendFieldSource() {
    if (via) {
        std::string f = "void f" + std::to_string(row_index) +
                        "(FieldStep step, DspSettings& S, FieldIo& io, int32_t l0, int32_t l1, int32_t l2) {\n"
                        "    (void)l0;\n    (void)l1;\n    (void)l2;\n";
        for (size_t d = 0; d < gen.loops.size(); ++d)
            f += "    [[maybe_unused]] const int " + gen.loops[d].var + " = l" + std::to_string(d) + ";\n";
        f += "    auto& field = " + c[11] + ";\n    switch (step) {\n"
             "        case FieldStep::Load: pass_fields::load(io.w, field); break;\n"
             "        case FieldStep::Store: pass_fields::store(io.w, field); break;\n";
        if (kind == "Peq") f += "        case FieldStep::Address: io.address = static_cast<void*>(&field); break;\n";
        else f += "        case FieldStep::Start: io.start = static_cast<double>(field); break;\n";
        f += "        case FieldStep::Manifest: io.entry = manifest_entry(io.id, *io.row, io.group, field); break;\n"
             "        default: break;\n    }\n}\n";
        gen.fields += f;
        gen.field_decls += "void f" + std::to_string(row_index) +
                           "(FieldStep step, DspSettings& S, FieldIo& io, int32_t l0, int32_t l1, int32_t l2);\n";
    }
}

// The band range and if= condition of the row's steps.
void RowEmitter::ReadConditions() {
    if (fl.count("bands") && !gen.loops.empty())
        band_cond = gen.loops.back().var + " >= " + std::to_string(bfirst) + " && " + gen.loops.back().var +
                    " <= " + std::to_string(blast);
    // if=EXPR: the row is made (and walked) only while EXPR holds; the
    // manifest lists its field whatever EXPR says.
    manifest_cond = band_cond;
    if (fl.count("if")) band_cond = band_cond.empty() ? "(" + fl["if"] + ")" : band_cond + " && (" + fl["if"] + ")";
}

// The pass steps of a row (hook flags) for pass k, called with `wexpr`.
void RowEmitter::pass_hooks(const std::string& ind, const std::string& wexpr) {
    for (int k = 0; k < 4; ++k)
        if (fl.count(kPassHookFlags[k]))
            // The hook is looked up by name once, not at every step.
            gen.walk += ind + "if constexpr (K == " + kPassEnum[k] + ") {\n" + ind +
                        "    static const PassHook hook = pass_hook_of(" + cstr(fl[kPassHookFlags[k]]) +
                        ");\n" + ind + "    hook(ctx, " + wexpr + ", " + rowref + ", " + at + ");\n" + ind +
                        "}\n";
}

// A row of kind -: a hook at creation and pass steps, no widget.
int RowEmitter::AppendHookOnly() {
    bool any_pass_hook = false;
    for (const char* ph : kPassHookFlags) any_pass_hook |= fl.count(ph) > 0;
    if (!fl.count("hook") && !any_pass_hook) fail(where, "a row of kind - needs hook= or a pass step");
    if (fl.count("hook"))
        gen.code += in + "hook_of(" + cstr(fl["hook"]) + ")(ctx, nullptr, kRows[" + std::to_string(row_index) +
                    "], " + at + ");\n";
    if (any_pass_hook) {
        std::string ind = in;
        if (!band_cond.empty()) { gen.walk += in + "if (" + band_cond + ") {\n"; ind += "    "; }
        pass_hooks(ind, "nullptr");
        if (!band_cond.empty()) gen.walk += in + "}\n";
    }
    return row_index;
}

// The walk step of the row (one body for the four passes).
void RowEmitter::AppendWalkStep() {
    if (names.size() > 1) {
        std::string list;
        for (const auto& n : names) list += (list.empty() ? "" : ", ") + std::to_string(g.ids[n]);
        idexpr = "std::array<int32_t, " + std::to_string(names.size()) + ">{" + list + "}[static_cast<size_t>(" +
                 (gen.loops.empty() ? std::string("0") : gen.loops.back().var) + ")]";
    } else {
        idexpr = std::to_string(g.ids[idname]) + " /* " + idname + " */";
        for (const Loop& l : gen.loops) idexpr += " + " + std::to_string(l.stride) + " * " + l.var;
    }
    const std::string cls = kWalkClass.count(kind) ? kWalkClass.at(kind) : "Widget";
    std::string ind = in;
    gen.walk += ind + "{\n";
    ind += "    ";
    if (!band_cond.empty()) { gen.walk += ind + "if (" + band_cond + ") {\n"; ind += "    "; }
    gen.walk += ind + "[[maybe_unused]] " + cls + "* w = walk.Take<" + cls + ">(" + idexpr + ");\n";
    WalkLoadAndStore(ind);
    WalkVisibility(ind);
    WalkLet(ind);
    pass_hooks(ind, "w");
    if (!band_cond.empty()) { ind.resize(ind.size() - 4); gen.walk += ind + "}\n"; }
    gen.walk += in + "}\n";
    AppendManifestStep();
}

void RowEmitter::WalkLoadAndStore(const std::string& ind) {
    // A: plain load (or the constant), then the not-saved repeat.
    std::string a;
    if (fl.count("loadconst")) a += "pass_fields::load_number(w, " + fl["loadconst"] + ");";
    else if (via && !plain.count("noload")) a += "pass_fields::load_via(" + fname + ", S, w" + loop_args + ");";
    else if (has_field && !plain.count("noload")) a += "pass_fields::load(w, " + c[11] + ");";
    if (plain.count("nosave")) a += std::string(a.empty() ? "" : " ") + "w->SetSaved(false);";
    if (!a.empty()) gen.walk += ind + "if constexpr (K == PassKind::Load) { " + a + " }\n";
    // B: plain store, or read and dropped.
    if (plain.count("drop"))
        gen.walk += ind + "if constexpr (K == PassKind::Store) (void)w->TakeChanged(kPassView);\n";
    else if (via && !plain.count("nostore"))
        gen.walk += ind + "if constexpr (K == PassKind::Store) pass_fields::store_via(" + fname + ", S, w" +
                    loop_args + ");\n";
    else if (has_field && !plain.count("nostore"))
        gen.walk += ind + "if constexpr (K == PassKind::Store) pass_fields::store(w, " + c[11] + ");\n";
}

// Visibility, enabled state and hide requests.
void RowEmitter::WalkVisibility(const std::string& ind) {
    // Visibility: visible= in every pass, visibleX= overrides pass X.
    for (int k = 0; k < 4; ++k) {
        const std::string vk = std::string("visible") + kPassLetters[k];
        const std::string expr = fl.count(vk) ? fl[vk] : fl.count("visible") ? fl["visible"] : "";
        if (!expr.empty())
            gen.walk += ind + "if constexpr (K == " + kPassEnum[k] + ") w->SetVisible(" + expr + ");\n";
    }
    if (fl.count("enabled"))
        gen.walk += ind + "if constexpr (K == PassKind::State) w->SetEnabled(" + fl["enabled"] + ");\n";
    // Deprecated hide in every pass; in C a hide= rule joins it. The
    // request's override is hideoverride= (none without it).
    const std::string ovr = fl.count("hideoverride") ? "(" + fl["hideoverride"] + ")" : "false";
    if (plain.count("deprecated") && fl.count("hide")) {
        gen.walk += ind + "if constexpr (K == PassKind::State) w->SetHideFlags((" + fl["hide"] +
                    ") || !deprecated_shown(), " + ovr + ");\n";
        gen.walk += ind + "else w->SetHideFlags(!deprecated_shown(), " + ovr + ");\n";
    } else if (plain.count("deprecated")) {
        gen.walk += ind + "w->SetHideFlags(!deprecated_shown(), " + ovr + ");\n";
    } else if (fl.count("hide")) {
        gen.walk += ind + "if constexpr (K == PassKind::State) w->SetHideFlags(" + fl["hide"] + ", " + ovr + ");\n";
    }
}

// let= locals: read in every pass right after the row's own step.
void RowEmitter::WalkLet(const std::string& ind) {
    if (!fl.count("let")) return;
    const LetFlag let = parse_let(fl["let"]);
    if (let.expr.empty())
        gen.walk += ind + let.name + " = static_cast<int32_t>(pass_fields::widget_number(w));\n";
    else
        gen.walk += ind + let.name + " = static_cast<int32_t>(" + let.expr + ");\n";
    if (g.shared_slots.count(let.name))
        gen.walk += ind + "walk.shared_lets[" + std::to_string(g.shared_slots[let.name]) + "] = " +
                    let.name + ";\n";
}

void RowEmitter::AppendManifestStep() {
    if (via) {
        gen.manifest += in + (manifest_cond.empty() ? "" : "if (" + manifest_cond + ") ") +
                        "out.push_back(pass_fields::manifest_via(" + fname + ", S, " + idexpr + ", " + rowref +
                        ", kGroupName" + loop_args + "));\n";
    } else if (has_field) {
        gen.manifest += in + (manifest_cond.empty() ? "" : "if (" + manifest_cond + ") ") +
                        "out.push_back(manifest_entry(" + idexpr + ", " + rowref + ", kGroupName, " + c[11] +
                        "));\n";
    }
}

// The creation step of the row.
void RowEmitter::AppendCreateStep() {
    gen.code += in + "{\n";
    std::string in2 = in + "    ";
    if (!band_cond.empty()) { gen.code += in2 + "if (" + band_cond + ") {\n"; in2 += "    "; }
    std::string start = "0.0", bound = "nullptr";
    if (via) {
        if (kind == "Peq") bound = "pass_fields::address_via(" + fname + ", S" + loop_args + ")";
        else start = "pass_fields::start_via(" + fname + ", S" + loop_args + ")";
    } else if (c[11] != "-") {
        if (kind == "Peq") bound = "static_cast<void*>(&(" + c[11] + "))";
        else start = "static_cast<double>(" + c[11] + ")";
    }
    // A let with an expression of its own reads no widget (unless the
    // expression names it): the generated code then declares none.
    bool let_uses_w = false;
    if (fl.count("let")) {
        const std::string expr = parse_let(fl["let"]).expr;
        let_uses_w = expr.empty() || std::regex_search(expr, std::regex("\\bw\\b"));
    }
    const bool uses_w = fl.count("shown") || plain.count("takechanged") || fl.count("hook") || let_uses_w;
    gen.code += in2 + (uses_w ? "Widget* w = " : "") + "ctx.Create(kRows[" + std::to_string(row_index) + "], " + at +
                ", " + start + ", " + bound + ");\n";
    if (fl.count("shown")) gen.code += in2 + "w->SetVisible(" + fl["shown"] + ");\n";
    if (plain.count("takechanged")) gen.code += in2 + "ctx.taken_any |= w->TakeChanged(kPassView);\n";
    if (fl.count("hook"))
        gen.code += in2 + "hook_of(" + cstr(fl["hook"]) + ")(ctx, w, kRows[" + std::to_string(row_index) +
                    "], " + at + ");\n";
    if (fl.count("let")) {
        const LetFlag let = parse_let(fl["let"]);
        if (let.expr.empty()) gen.code += in2 + let.name + " = ctx.ValueInt(w);\n";
        else gen.code += in2 + let.name + " = static_cast<int>(" + let.expr + ");\n";
        if (g.shared_slots.count(let.name)) {
            gen.code += in2 + "ctx.shared_lets[" + std::to_string(g.shared_slots[let.name]) + "] = " + let.name + ";\n";
            g.shared_set[let.name] = where;
        }
        lets[let.name] = where;
    }
    if (!band_cond.empty()) gen.code += in + "    }\n";
    gen.code += in + "}\n";
}

void GroupFile::ReadDirective(const std::string& line, const std::string& where) {
    auto w = split(line, ' ');
    if (w[0] == "@group") {
        group_name = w.size() > 1 ? w[1] : "";
        if (group_name != group_of(path)) fail(where, "@group must name the file (" + group_of(path) + ")");
    } else if (w[0] == "@uses") {
        // @uses NAME ...: reads the let= locals NAME of earlier groups.
        if (w.size() < 2) fail(where, "@uses NAME ...");
        for (size_t k = 1; k < w.size(); ++k) {
            if (!g.shared_set.count(w[k]))
                fail(where, "@uses " + w[k] + ": no earlier group sets " + w[k] + " with let=");
            uses.insert(w[k]);
        }
    } else if (w[0] == "@count") {
        stated = w.size() > 1 ? std::atoi(w[1].c_str()) : -1;
    } else if (w[0] == "@dup") {
        ReadDuplicate(line, where);
    } else if (w[0] == "@loop") {
        OpenLoop(w, where);
    } else if (w[0] == "@end") {
        CloseLoop(where);
    } else {
        fail(where, "unknown directive " + w[0]);
    }
}

void GroupFile::ReadDuplicate(const std::string& line, const std::string& where) {
    std::string rest = line.substr(5);
    if (rest.size() && rest[0] == '"') {
        auto parts = split(rest, '"');  // "", sec, " ", name, ""
        if (parts.size() >= 4) {
            if (!g.sections.count(parts[1]))
                fail(where, "section \"" + parts[1] + "\" is not in data/pages/sections.tsv");
            std::string s = g.sections.count(parts[1]) ? g.sections[parts[1]] : parts[1];
            if (g.dup_names.insert(s + "\x1f" + parts[3]).second)
                g.dup_name_list.push_back(s + "|" + parts[3]);
        } else fail(where, "@dup \"Section\" \"Long name\"");
    } else {
        if (!g.ids.count(rest)) fail(where, "identifier " + rest + " is not in data/identifiers.tsv");
        if (g.dup_ids.insert(rest).second) g.dup_id_list.push_back(rest);
    }
}

void GroupFile::OpenLoop(const std::vector<std::string>& w, const std::string& where) {
    Loop l;
    if (w.size() < 3) { fail(where, "@loop VAR COUNT"); return; }
    l.var = w[1];
    l.count = std::atoi(w[2].c_str());
    for (size_t k = 3; k < w.size(); ++k) {
        if (w[k].rfind("stride=", 0) == 0) l.stride = std::atoi(w[k].c_str() + 7);
        else if (w[k].rfind("num=", 0) == 0) l.num = std::atoi(w[k].c_str() + 4);
        else fail(where, "unknown @loop option " + w[k]);
    }
    if (l.count <= 0 || gen.loops.size() >= 3) fail(where, "bad loop");
    gen.code += gen.indent + "for (int " + l.var + " = 0; " + l.var + " < " + std::to_string(l.count) +
                "; ++" + l.var + ") {\n";
    gen.walk += gen.indent + "for (int " + l.var + " = 0; " + l.var + " < " + std::to_string(l.count) +
                "; ++" + l.var + ") {\n";
    gen.manifest += gen.indent + "for (int " + l.var + " = 0; " + l.var + " < " + std::to_string(l.count) +
                    "; ++" + l.var + ") {\n";
    gen.indent += "    ";
    gen.loops.push_back(l);
    bodies.emplace_back();
}

void GroupFile::CloseLoop(const std::string& where) {
    if (gen.loops.empty()) { fail(where, "@end without @loop"); return; }
    // A nested loop joins its parent's body; the outermost one is
    // expanded in creation order (every index of every loop),
    // counting and checking every instance.
    LoopBodyNode node;
    node.is_loop = true;
    node.loop = gen.loops.back();
    node.kids = std::move(bodies.back());
    bodies.pop_back();
    if (bodies.empty()) {
        std::vector<int> idx;
        std::vector<Loop> stack;
        CountLoopRows(node, idx, stack);
    } else {
        bodies.back().push_back(std::move(node));
    }
    gen.loops.pop_back();
    gen.indent.resize(gen.indent.size() - 4);
    gen.code += gen.indent + "}\n";
    gen.walk += gen.indent + "}\n";
    gen.manifest += gen.indent + "}\n";
}

// Every instance of a loop's rows in creation order, each index of each loop.
void GroupFile::CountLoopRows(const LoopBodyNode& n, std::vector<int>& idx, std::vector<Loop>& stack) {
    stack.push_back(n.loop);
    for (int v = 0; v < n.loop.count; ++v) {
        idx.push_back(v);
        for (const LoopBodyNode& k : n.kids) {
            if (k.is_loop) { CountLoopRows(k, idx, stack); continue; }
            const bool first = std::all_of(idx.begin(), idx.end(), [](int x) { return x == 0; });
            if (first && k.p.c[0] != "." && std::atoi(k.p.c[0].c_str()) != gen.widgets)
                fail(k.p.where, "stated position " + k.p.c[0] + " but the row is made at " +
                                    std::to_string(gen.widgets));
            if (CountInstance(k.p, idx, stack)) ++gen.widgets;
        }
        idx.pop_back();
    }
    stack.pop_back();
}

void GroupFile::ReadRow(const std::string& line, const std::string& where) {
    auto c = split(line, '\t');
    if (c.size() != 12) { fail(where, "a row has 12 TAB-separated columns, this one " + std::to_string(c.size())); return; }
    if (!kKinds.count(c[2])) { fail(where, "unknown kind " + c[2]); return; }
    const std::string kind = kKinds.at(c[2]);
    if (kind != "HookOnly") {
        for (const auto& n : split(c[1], ','))
            if (!g.ids.count(n)) fail(where, "identifier " + n + " is not in data/identifiers.tsv");
    }
    // A status-style or read-only switch without a long name is a display
    // (never in a settings file), with or without a key.
    const bool bool_display = kind == "Bool" && c[5] == "-" &&
                              (fl_has(c[10], "status") || fl_has(c[10], "readonly"));
    if (kSettingKinds.count(kind) && !bool_display && (c[3] == "-" || c[5] == "-"))
        fail(where, "a setting needs a key and a long name");
    if (!kSettingKinds.count(kind) && !kOptionalSettingKinds.count(kind) && c[3] != "-")
        fail(where, "only settings have keys");
    if (kOptionalSettingKinds.count(kind) && (c[3] == "-") != (c[5] == "-"))
        fail(where, "a text or digit setting needs both a key and a long name (a display neither)");
    if ((kind == "Hex" || kind == "Dec") && !fl_has(c[10], "digits"))
        fail(where, "HexWidget and DecWidget need digits=N");
    if (gen.loops.empty() && (has_band_conversion(c[3]) || has_band_conversion(c[5])))
        fail(where, "band conversion outside a loop");
    if (c[0] != "." ) {
        double v;
        if (!parse_num(c[0], v)) fail(where, "position '" + c[0] + "' is not a number");
    }
    int row_index = RowEmitter(*this, c, where).Emit();
    PendingRow p{where, c, row_index};
    if (!bodies.empty()) {
        LoopBodyNode n;
        n.p = p;
        bodies.back().push_back(std::move(n));
    } else {
        if (c[0] != "." && kind != "HookOnly" && std::atoi(c[0].c_str()) != gen.widgets)
            fail(where, "stated position " + c[0] + " but the row is made at " + std::to_string(gen.widgets));
        if (CountInstance(p, {}, {})) ++gen.widgets;
    }
}

void GroupFile::CheckTotals() {
    if (!gen.loops.empty()) fail(path, "@loop without @end");
    if (group_name.empty()) fail(path, "no @group");
    if (stated < 0) fail(path, "no @count");
    else if (stated != gen.widgets)
        fail(path, "@count " + std::to_string(stated) + " but the rows make " + std::to_string(gen.widgets) + " widgets");
}

std::string GroupFile::GroupSource() {
    std::string lets_decl, let_names, let_ptrs;
    for (const auto& l : lets) {
        lets_decl += "    [[maybe_unused]] int " + l.first + " = 0;\n";
        let_names += cstr(l.first) + ", ";
        let_ptrs += "&" + l.first + ", ";
    }
    // Locals of earlier groups (@uses): read from the shared table, which
    // the setting group filled earlier in the same creation or pass run.
    std::string uses_create, uses_walk, uses_manifest;
    for (const auto& u : uses) {
        const std::string slot = std::to_string(g.shared_slots[u]);
        uses_create += "    [[maybe_unused]] int " + u + " = ctx.shared_lets[" + slot + "];\n";
        uses_walk += "    [[maybe_unused]] int " + u + " = walk.shared_lets[" + slot + "];\n";
        uses_manifest += "    [[maybe_unused]] int " + u + " = 0;\n";
    }
    const bool own_hooks = src_file_exists("hooks_" + group_name + ".cpp");
    const bool own_pass_hooks = src_file_exists("pass_hooks_" + group_name + ".cpp");
    const bool own_locals = src_file_exists("pass_support_" + group_name + ".h");
    const std::string ns = "page_group_" + group_name;
    std::ostringstream o;
    o << "// Generated from data/pages/" << group_name << ".tsv by src/pages/gen/pages_gen.cpp; do not edit.\n"
      << "#include <array>\n#include <cstddef>\n#include \"model/widgets/waveform_widget.h\"\n#include \"model/widgets/message_list.h\"\n"
      << "#include \"dsp/filters/peq_state.h\"\n"
      << "#include \"model/widget.h\"\n#include \"pages/page_creator.h\"\n#include \"pages/pass_api.h\"\n"
      << (own_locals ? "#include \"pages/pass_support_" + group_name + ".h\"\n" : std::string())
      << "\n"
      << (own_hooks ? "PageHook find_" + group_name + "_hook(const char* name);\n" : std::string())
      << (own_pass_hooks ? "PassHook find_" + group_name + "_pass_hook(const char* name);\n" : std::string())
      << "\n// The access functions of the fields bound in S (" << group_name << "_fields.cpp).\n"
      << "namespace page_fields_" << group_name << " {\n" << gen.field_decls << "}  // namespace page_fields_"
      << group_name << "\n"
      << "\n// The group's rows, hooks and passes live in a namespace of their own, so\n"
      << "// several generated groups can be compiled as one translation unit.\n"
      << "namespace " << ns << " {\n\n"
      << "constexpr const char* kGroupName = " << cstr(group_name) << ";\n"
      << "constexpr PageRow kRows[] = {\n" << gen.rows << "};\n\n"
      << "[[maybe_unused]] static PageHook hook_of(const char* name) {\n"
      << (own_hooks ? "    if (PageHook h = find_" + group_name + "_hook(name)) return h;\n" : std::string())
      << "    return find_page_hook(name);\n}\n\n"
      << "static void create_widgets(PageContext& ctx) {\n"
      << "    [[maybe_unused]] DspSettings& S = ctx.S();\n    [[maybe_unused]] ProcessingFields& P = ctx.P();\n"
      << "    [[maybe_unused]] ConfigFields& C = ctx.C();\n"
      << "    [[maybe_unused]] auto on = [&ctx](int32_t id) { return ctx.On(id); };\n"
      << "    [[maybe_unused]] auto val = [&ctx](int32_t id) { return ctx.Value(id); };\n"
      << "    [[maybe_unused]] auto deprecated_shown = [&ctx]() { return ctx.sources.show_deprecated; };\n"
      << "    [[maybe_unused]] auto primary = [&ctx]() { return ctx.sources.primary_instance; };\n"
      << "    [[maybe_unused]] auto edition = [&ctx](int mask) { return (ctx.sources.editions & mask) != 0; };\n"
      << lets_decl << uses_create << gen.code << "}\n\n"
      << "[[maybe_unused]] static PassHook pass_hook_of(const char* name) {\n"
      << (own_pass_hooks ? "    if (PassHook h = find_" + group_name + "_pass_hook(name)) return h;\n" : std::string())
      << "    return find_pass_hook(name);\n}\n\n"
      << "// The four passes over the group's widgets, one step per widget made.\n"
      << "template <PassKind K>\nstatic void walk_widgets(PassWalk& walk) {\n"
      << "    PassContext ctx(walk);\n"
      << "    [[maybe_unused]] DspSettings& S = ctx.S;\n    [[maybe_unused]] ProcessingFields& P = ctx.P;\n"
      << "    [[maybe_unused]] ConfigFields& C = ctx.C;\n"
      << "    [[maybe_unused]] auto val = [&ctx](int32_t id) { return ctx.val(id); };\n"
      << "    [[maybe_unused]] auto on = [&ctx](int32_t id) { return ctx.on(id); };\n"
      << "    [[maybe_unused]] auto eff = [&ctx](int32_t id) { return ctx.eff(id); };\n"
      << "    [[maybe_unused]] auto hear_gate = [&ctx](int32_t stage) { return ctx.hear_gate(stage); };\n"
      << "    [[maybe_unused]] auto block_size = [&ctx]() { return ctx.block_size(); };\n"
      << "    [[maybe_unused]] auto deprecated_shown = [&ctx]() { return ctx.deprecated_shown(); };\n"
      << "    [[maybe_unused]] auto primary = [&walk]() { return !walk.sources || walk.sources->primary_instance; };\n"
      << "    [[maybe_unused]] auto edition = [&walk](int mask) { return walk.sources && (walk.sources->editions & mask) != 0; };\n"
      << (own_locals ? "    " + group_name + "_pass_locals L{};\n    ctx.locals = &L;\n" : std::string())
      << lets_decl << uses_walk
      << (lets.empty() ? std::string()
                       : "    static const char* const kLetNames[] = {" + let_names + "};\n" +
                             "    int32_t* const let_values[] = {" + let_ptrs + "};\n" +
                             "    ctx.BindLets(kLetNames, let_values, " + std::to_string(lets.size()) + ");\n")
      << gen.walk << "}\n\n"
      << "static void manifest_fields(DspSettings& S, ProcessingFields& P, ConfigFields& C,\n"
      << "                            std::vector<FieldManifestEntry>& out) {\n"
      << "    (void)S;\n    (void)P;\n    (void)C;\n" << lets_decl << uses_manifest << gen.manifest << "}\n\n"
      << "}  // namespace " << ns << "\n\n"
      << "const PageRow* pages_rows_" << group_name << "(int32_t& count) {\n    count = "
      << gen.row_count << ";\n    return " << ns << "::kRows;\n}\n\n"
      << "void pages_create_" << group_name << "(PageContext& ctx) { " << ns << "::create_widgets(ctx); }\n\n"
      << "void pages_manifest_" << group_name
      << "(DspSettings& S, ProcessingFields& P, ConfigFields& C, std::vector<FieldManifestEntry>& out) {\n"
      << "    " << ns << "::manifest_fields(S, P, C, out);\n}\n\n"
      << "extern const PageGroup pages_passes_" << group_name << ";\n"
      << "const PageGroup pages_passes_" << group_name << "{" << ns << "::kGroupName, {" << ns
      << "::walk_widgets<PassKind::Load>, " << ns << "::walk_widgets<PassKind::Store>, " << ns
      << "::walk_widgets<PassKind::State>, " << ns << "::walk_widgets<PassKind::Status>}};\n";
    return o.str();
}

// The group's field source: the only generated source that includes the
// settings record, so a module header edit rebuilds these and not the walks.
std::string GroupFile::FieldSource() const {
    std::ostringstream fo;
    fo << "// Generated from data/pages/" << group_name << ".tsv by src/pages/gen/pages_gen.cpp; do not edit.\n"
       << "#include \"chain/settings_record.h\"\n#include \"dsp/filters/peq_state.h\"\n#include \"pages/pass_api.h\"\n\n"
       << "namespace page_fields_" << group_name << " {\n\n" << gen.fields << "\n}  // namespace page_fields_"
       << group_name << "\n";
    return fo.str();
}

bool process_file(const std::string& path, Globals& g, const std::string& out_dir, std::string& group_name,
                  int& stated) {
    std::ifstream in(path);
    if (!in) { fail(path, "cannot be read"); return false; }
    stated = -1;
    group_name.clear();
    GroupFile file(path, g, group_name, stated);
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        const std::string where = path + ":" + std::to_string(line_no);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '@') file.ReadDirective(line, where);
        else file.ReadRow(line, where);
    }
    file.CheckTotals();
    g.outputs[out_dir + "/" + group_of(path) + ".cpp"] = file.GroupSource();
    g.outputs[out_dir + "/" + group_of(path) + "_fields.cpp"] = file.FieldSource();
    return true;
}


std::vector<std::string> data_lines(const std::string& path) {
    std::ifstream in(path);
    if (!in) fail(path, "cannot be read");
    std::vector<std::string> out;
    std::string l;
    while (std::getline(in, l)) {
        if (l.empty() || l[0] == '#') { out.push_back(""); continue; }
        out.push_back(l);
    }
    return out;
}

// data/identifiers.tsv: NUMBER<TAB>NAME per line.
void read_identifiers(const std::string& path, Globals& g) {
    for (const auto& l : data_lines(path)) {
        if (l.empty()) continue;
        auto c = split(l, '\t');
        if (c.size() == 2) g.ids[c[1]] = std::atoi(c[0].c_str());
    }
}

// sections.tsv: each section text and its name in the settings files ("-":
// the text itself).
void read_sections(const std::string& dir, Globals& g) {
    int n = 0;
    for (const auto& l : data_lines(dir + "/sections.tsv")) {
        ++n;
        if (l.empty()) continue;
        auto c = split(l, '\t');
        if (c.size() != 2) { fail(dir + "/sections.tsv:" + std::to_string(n), "text<TAB>settings name"); continue; }
        g.sections[c[0]] = c[1] == "-" ? c[0] : c[1];
    }
}

// The fixed option lists of the program (data/option_lists.tsv next to the
// identifiers) may be named too; find_page_option_list finds them by name.
void read_fixed_option_lists(const std::string& ids_path, Globals& g) {
    const std::string fixed = ids_path.substr(0, ids_path.rfind('/') + 1) + "option_lists.tsv";
    for (const auto& l : std::ifstream(fixed).good() ? data_lines(fixed) : std::vector<std::string>{}) {
        auto c = split(l, '\t');
        if (c.size() == 3 && c[0] == "list") g.option_lists.insert(c[1]);
    }
}

// options.tsv: the option lists, generated as static lists. Each list is made
// on its first request; the lookup is a binary search over the names in
// sorted order (the creators ask for a list by name for every choice row).
std::string option_lists_source(const std::string& dir, Globals& g) {
    std::ostringstream opts;
    opts << "// Generated from data/pages/options.tsv by src/pages/gen/pages_gen.cpp; do not edit.\n"
         << "#include <algorithm>\n#include <cstring>\n#include <iterator>\n"
         << "#include \"model/option_lists.h\"\n#include \"pages/page_creator.h\"\n\n"
         << "namespace {\n\n";
    int n = 0;
    int left = 0;
    std::string list, items;
    int count = 0;
    std::map<std::string, int> made;  // list name -> its function's number
    auto flush = [&]() {
        if (list.empty()) return;
        const int number = static_cast<int>(made.size());
        made[list] = number;
        opts << "OptionList* option_list_" << number << "() {  // " << list << "\n"
             << "    static OptionItem items[] = {\n"
             << items << "    };\n    static StaticOptionList l(items, " << count
             << ");\n    return &l;\n}\n\n";
    };
    for (const auto& l : data_lines(dir + "/options.tsv")) {
        ++n;
        if (l.empty()) continue;
        auto c = split(l, '\t');
        const std::string where = dir + "/options.tsv:" + std::to_string(n);
        if (c.size() == 3 && c[0] == "list") {
            if (left) fail(where, "the previous list has fewer rows than stated");
            flush();
            list = c[1];
            left = count = std::atoi(c[2].c_str());
            items.clear();
            if (g.option_lists.count(list)) fail(where, "list " + list + " is defined twice");
            g.option_lists.insert(list);
        } else if (c.size() == 3 && left > 0) {
            items += "        OptionItem(" + c[0] + ", " + cstr(c[1]) + ", " + cstr(c[2]) + "),\n";
            --left;
        } else {
            fail(where, "expected 'list<TAB>name<TAB>rows' or 'value<TAB>short<TAB>long'");
        }
    }
    if (left) fail(dir + "/options.tsv", "the last list has fewer rows than stated");
    flush();
    // std::map orders the names as std::strcmp does (byte by byte).
    opts << "struct NamedPageList {\n    const char* name;\n    OptionList* (*make)();\n};\n\n";
    if (!made.empty()) {
        opts << "constexpr NamedPageList kPageLists[] = {\n";
        for (const auto& [name, number] : made)
            opts << "    {" << cstr(name) << ", &option_list_" << number << "},\n";
        opts << "};\n\n";
    }
    opts << "}  // namespace\n\n"
         << "OptionList* find_page_option_list(const char* name) {\n";
    if (!made.empty()) {
        opts << "    const auto at = std::lower_bound(std::begin(kPageLists), std::end(kPageLists), name,\n"
             << "        [](const NamedPageList& e, const char* n) { return std::strcmp(e.name, n) < 0; });\n"
             << "    if (at != std::end(kPageLists) && std::strcmp(at->name, name) == 0) return at->make();\n";
    }
    opts << "    return find_fixed_option_list(name);\n}\n";
    return opts.str();
}

// groups.txt: the page list. Group names, and the frame lines between them
// (markers, the end of the total settings range, language reloads).
struct PageList {
    std::vector<std::string> groups;
    std::string steps, marker_code;
};
PageList read_page_list(const std::string& dir, Globals& g) {
    PageList list;
    std::vector<std::string>& groups = list.groups;
    std::string& steps = list.steps;
    std::string& marker_code = list.marker_code;
    int line_no = 0, markers = 0;
    std::set<std::string> marker_names;
    for (const auto& l : data_lines(dir + "/groups.txt")) {
        ++line_no;
        if (l.empty()) continue;
        const std::string where = dir + "/groups.txt:" + std::to_string(line_no);
        if (l[0] != '@') {
            steps += "    {PageListStep::Group, " + std::to_string(groups.size()) + ", nullptr, nullptr},\n";
            groups.push_back(l);
            continue;
        }
        const size_t sp = l.find(' ');
        const std::string word = l.substr(0, sp);
        if (word == "@settings_end" && sp == std::string::npos) {
            steps += "    {PageListStep::SettingsEnd, -1, nullptr, nullptr},\n";
        } else if (word == "@language" && sp == std::string::npos) {
            steps += "    {PageListStep::Language, -1, nullptr, nullptr},\n";
        } else if ((word == "@marker" || word == "@endmarker") && sp != std::string::npos) {
            const std::string rest = l.substr(sp + 1);
            const size_t sp2 = rest.find(' ');
            const std::string name = rest.substr(0, sp2);
            const std::string text = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
            if (!g.ids.count(name)) { fail(where, "identifier " + name + " is not in data/identifiers.tsv"); continue; }
            if (text.empty()) fail(where, word + " ID_NAME TEXT: the marker needs its text");
            if (!marker_names.insert(name).second) fail(where, "marker " + name + " is placed twice");
            const int id = g.ids[name];
            if (g.id_made.count(id)) fail(where, "identifier " + name + " is created twice (also " + g.id_made[id] + ")");
            g.id_made[id] = where;
            const std::string k = std::to_string(markers++), ids = std::to_string(id);
            const std::string state = word == "@endmarker" ? "marker_enable<" + ids + ">" : "marker_skip<" + ids + ">";
            marker_code += "const PageRow kMarkerRow" + k + "{.pos = 0, .id_name = " + cstr(name) + ", .id = " + ids +
                           ", .kind = PageKind::Begin, .label = " + cstr(text) + ", .view_mode = -1, .views = kMarkerViews};\n" +
                           "const PageGroup kMarkerWalks" + k + "{" + cstr("marker " + name) + ", {marker_skip<" + ids +
                           ">, marker_skip<" + ids + ">, " + state + ", marker_skip<" + ids + ">}};\n";
            steps += "    {PageListStep::Marker, -1, &kMarkerRow" + k + ", &kMarkerWalks" + k + "},\n";
        } else {
            fail(where, "a line of groups.txt is a group name, @marker ID TEXT, @endmarker ID TEXT, @settings_end or @language");
        }
    }
    return list;
}

    // The locals read across groups (@uses lines), each given a slot of the
    // shared table before any group is generated, so the setting group (an
    // earlier one) writes it there.
void assign_shared_slots(const std::string& dir, const std::vector<std::string>& groups, Globals& g) {
    for (const auto& grp : groups) {
        int line_no = 0;
        for (const auto& l : data_lines(dir + "/" + grp + ".tsv")) {
            ++line_no;
            if (l.rfind("@uses ", 0) != 0) continue;
            for (const auto& name : split(l.substr(6), ' ')) {
                if (name.empty() || g.shared_slots.count(name)) continue;
                if (static_cast<int>(g.shared_slots.size()) == kSharedLetSlots) {
                    fail(dir + "/" + grp + ".tsv:" + std::to_string(line_no),
                         "more than " + std::to_string(kSharedLetSlots) + " locals are read across groups");
                    break;
                }
                const int slot = static_cast<int>(g.shared_slots.size());
                g.shared_slots[name] = slot;
            }
        }
    }
}

// Every group's two sources (into Globals::outputs), and the index of the
// groups with the page list and the declared duplicates.
std::string groups_source(const std::string& dir, const std::string& out, const PageList& list, Globals& g) {
    const std::vector<std::string>& groups = list.groups;
    const std::string& steps = list.steps;
    const std::string& marker_code = list.marker_code;
    std::ostringstream index;
    index << "// Generated from data/pages/groups.txt by src/pages/gen/pages_gen.cpp; do not edit.\n"
          << "#include \"model/widget.h\"\n#include \"pages/page_creator.h\"\n\n";
    std::string table;
    for (const auto& grp : groups) {
        std::string name;
        int stated = 0;
        process_file(dir + "/" + grp + ".tsv", g, out, name, stated);
        index << "const PageRow* pages_rows_" << grp << "(int32_t& count);\nvoid pages_create_" << grp
              << "(PageContext& ctx);\nextern const PageGroup pages_passes_" << grp << ";\nvoid pages_manifest_" << grp
              << "(DspSettings& S, ProcessingFields& P, ConfigFields& C, std::vector<FieldManifestEntry>& out);\n";
        table += "        {" + cstr(grp) + ", pages_rows_" + grp + "(n), n, " + std::to_string(stated) +
                 ", pages_create_" + grp + ", &pages_passes_" + grp + ", pages_manifest_" + grp + "},\n";
    }
    index << "\nnamespace {\nint32_t n = 0;\nconst GeneratedGroup kGroups[] = {\n" << table << "};\n}  // namespace\n"
          << "// Every entry reads its row count through n right after the rows call.\n"
          << "const GeneratedGroup* generated_groups() { return kGroups; }\n"
          << "int32_t generated_group_count() { return " << groups.size() << "; }\n";
    index << "\n// The page list: groups, section markers and the frame steps, in creation order.\n"
          << "namespace {\n"
          << "template <int32_t Id>\nvoid marker_skip(PassWalk& walk) { walk.Skip(Id); }\n"
          << "template <int32_t Id>\nvoid marker_enable(PassWalk& walk) { walk.Take(Id)->SetEnabled(true); }\n"
          << "#pragma GCC diagnostic push\n#pragma GCC diagnostic ignored \"-Wmissing-field-initializers\"\n"
          << marker_code << "#pragma GCC diagnostic pop\n" << "const PageListStep kPageList[] = {\n" << steps
          << "    {PageListStep::Group, -1, nullptr, nullptr},\n};\n}  // namespace\n"
          << "const PageListStep* generated_page_list() { return kPageList; }\n"
          << "int32_t generated_page_list_count() { return static_cast<int32_t>(sizeof kPageList / sizeof kPageList[0]) - 1; }\n";
    index << "\n// Intended duplicates the data files declare with @dup.\n"
          << "namespace {\nconst char* const kDupIdentifiers[] = {";
    for (const auto& d : g.dup_id_list) index << cstr(d) << ", ";
    index << "nullptr};\nconst char* const kDupNames[] = {";
    for (const auto& d : g.dup_name_list) index << cstr(d) << ", ";
    index << "nullptr};\n}  // namespace\n"
          << "DeclaredDuplicates declared_duplicates() {\n    return {kDupIdentifiers, " << g.dup_id_list.size()
          << ", kDupNames, " << g.dup_name_list.size() << "};\n}\n";
    return index.str();
}

// A generated file is written only when its text changed, so an unchanged
// source is not rebuilt.
void write_if_changed(const std::string& p, const std::string& t) {
    std::ifstream old(p);
    std::stringstream s;
    s << old.rdbuf();
    if (s.str() != t) { std::ofstream f(p); f << t; }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: pages_gen <identifiers.tsv> <data/pages> <output dir> [src/pages]\n");
        return 2;
    }
    if (argc == 5) g_src_dir = argv[4];
    const std::string dir = argv[2], out = argv[3];
    Globals g;
    read_identifiers(argv[1], g);
    read_sections(dir, g);
    read_fixed_option_lists(argv[1], g);
    const std::string options = option_lists_source(dir, g);
    const PageList list = read_page_list(dir, g);
    assign_shared_slots(dir, list.groups, g);
    const std::string index = groups_source(dir, out, list, g);
    if (g_errors) {
        std::fprintf(stderr, "pages_gen: %d error(s); nothing generated\n", g_errors);
        return 1;
    }
    for (const auto& [path, text] : g.outputs) write_if_changed(path, text);
    write_if_changed(out + "/pages_options.cpp", options);
    write_if_changed(out + "/pages_groups.cpp", index);
    return 0;
}
