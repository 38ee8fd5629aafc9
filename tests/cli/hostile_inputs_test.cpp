// Hostile inputs through the real program, one row each: the web whitelist
// read whole on every road, bounded settings reads, owners kept, terminal
// texts escaped, quiet runs, short or damaged RIFF heads, and the status of
// failed writes. Every row that ends in an error leaves the old output as it
// was.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_test_support.h"
#include "support/test_support.h"

namespace hostile_inputs_test {

using clitest::contains;

// Text put into keep.wav and keep.kvs before each run. It is no RIFF data and no settings text, so
// a run that wrote anything to a guarded file shows up as a difference from this string.
const std::string kOld = "the old output, which a failed run must leave as it is\n";

// Makes one shell word of any text: it stays inside single quotes, and a quote in it closes them,
// adds an escaped quote and opens them again, so a'b becomes 'a'\''b'. run_bash needs this because
// whole command lines, with quotes of their own, are passed through an outer shell.
std::string shq(const std::string& s) {
    std::string q = "'";
    for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Appends the value low byte first, as RIFF wants it, whatever the byte order of the host: 44100
// (0xAC44) becomes 44 AC 00 00.
void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A 44.1 kHz 16-bit stereo WAV of noise, `frames` long.
std::string noise_wav(int frames) {
    std::string body;
    // The fixed seed makes the noise the same in every run, so a failure can be repeated.
    uint32_t x = 12345;
    for (int i = 0; i < frames * 2; ++i) {
        x = x * 1664525u + 1013904223u;
        // Takes 14 bits from the upper half of the state, 0 to 16383, and centres them: samples
        // lie between -8192 and 8191, a quarter of full scale.
        const int16_t v = static_cast<int16_t>((x >> 16) & 0x3FFF) - 0x2000;
        body.push_back(static_cast<char>(v & 0xFF));
        body.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    std::string w = "RIFF";
    // The RIFF size leaves out its own 8-byte head: 4 bytes for WAVE, 24 for the format chunk and
    // 8 for the data head make 36. For 22050 frames the body is 88200 bytes, the field 88236 and
    // the file 88244.
    put_u32(w, static_cast<uint32_t>(36 + body.size()));
    w += "WAVEfmt ";
    put_u32(w, 16);
    // The explicit length matters here and below: a string built from the bare literal would end
    // at its first zero byte and shift the rest of the header.
    w += std::string("\x01\x00\x02\x00", 4);
    put_u32(w, 44100);
    put_u32(w, 44100 * 4);
    w += std::string("\x04\x00\x10\x00", 4);
    w += "data";
    put_u32(w, static_cast<uint32_t>(body.size()));
    return w + body;
}

// A whitelist of `entries` padding entries and 127.0.0.2/32 last.
std::string long_whitelist(int entries) {
    std::string list;
    // Each entry is 8 characters and the closing one 12, so the length is 8 * entries + 12: 1100
    // for 136 entries, 1020 for 126. The rows on the 1024 limit depend on these widths.
    for (int i = 0; i < entries; ++i) list += "1.1.1.1 ";
    return list + "127.0.0.2/32";
}

// What run_bash learned of one command line. The status stays -1 when the outer shell did not exit
// normally, a value no row expects.
struct Outcome {
    int status = -1;
    std::string err;
};

// Runs a bash command line in `dir`, $K being the program; the status is
// 128 + n for a program ended by signal n, as the shell gives it.
Outcome run_bash(const std::string& dir, const std::string& command) {
    // The capture file has a folder of its own, so it can't appear in the case's folder, which the
    // test lists for leftovers.
    kvtest::TempDir capture;
    const std::string err = capture.file("err");
    // The command is quoted, so $K is expanded by the inner bash and not by the outer shell. HOME
    // and TMPDIR point into the case's folder: presets come from there, and temporary files land
    // where the test looks for them. The outer shell opens the capture file, so a command that
    // switches to another user can still write its messages through the inherited descriptor.
    const std::string line = "cd " + shq(dir) + " && K=" + shq(KELVORA_BINARY) + " HOME=" + shq(dir) +
                             " TMPDIR=" + shq(dir + "/tmp") + " bash -c " + shq(command) + " 2>" + shq(err);
    const int wstatus = std::system(line.c_str());
    Outcome o;
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    o.err = kvtest::read_file(err);
    return o;
}

// Used as a row's `available`: the reason is set only when the answer is false, and the test shows
// it as the skip text.
bool running_as_root(std::string* why) {
    if (geteuid() == 0) return true;
    *why = "the case needs the superuser (another user's file, or a run as user 65534)";
    return false;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test sits in an #if of its own because a preprocessor without __has_feature could
// not parse the call, even behind a defined() check on the same line.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

bool without_sanitizer(std::string* why) {
    if (!kSanitized) return true;
    *why = "the sanitizer runtimes reserve more address space than the limit gives";
    return false;
}

// One row of the table. The test runs prepare, then command, then compares status, said, not_said
// and kept, and calls check last. A nullptr function is skipped, and a row without `available`
// runs everywhere.
struct Case {
    // Becomes part of the GoogleTest name, so it must be unique among the rows and made of letters
    // and digits. Only the pointer is stored, hence string literals.
    const char* name;
    // Writes the case's files into the folder (in.wav, keep.wav and keep.kvs are there).
    std::function<void(const std::string& dir)> prepare;
    std::string command;
    // The status of the whole command line, which may differ from the program's own when the line
    // ends in another command.
    int status;
    std::vector<std::string> said;      // texts standard error holds
    std::vector<std::string> not_said;  // texts it must not hold
    std::string kept;                   // a file the run must leave as it was ("" none)
    std::function<void(const std::string& dir, const Outcome& o)> check;
    std::function<bool(std::string* why)> available;
};

void write(const std::string& path, const std::string& text) { kvtest::write_file(path, text); }

// Finds the first line that starts with the key, in whatever section; a key on the very first line
// is not found, because the search needs the newline before it. The + 2 steps over that newline
// and the equals sign. On a last line without a newline the count is huge and substr stops at the
// end. A missing key gives "(missing)", which can't be confused with an empty value.
std::string settings_value(const std::string& text, const std::string& key) {
    const size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "(missing)";
    const size_t from = at + key.size() + 2;
    return text.substr(from, text.find('\n', from) - from);
}

std::vector<Case> cases() {
    std::vector<Case> c;
    // 1. The whitelist is read whole on every road.
    c.push_back({"WhitelistOver1024CharactersOnTheCommandLine",
                 [](const std::string& d) { write(d + "/w.txt", long_whitelist(136)); },
                 "$K -q in.wav keep.wav -W \"$(cat w.txt)\"",
                 1,
                 {"The web interface whitelist is 1100 characters long; it may hold at most 1024."},
                 {},
                 "keep.wav",
                 nullptr,
                 nullptr});
    // 4 + 126 * 8 + 12 is exactly 1024 characters. The last entry ends at the limit, so losing one
    // character would turn /32 into the far wider /3. The export is read back to see what was
    // kept, not just what was said.
    c.push_back({"WhitelistOf1024CharactersIsTakenWholeNotCutAfterItsSlash",
                 [](const std::string& d) { write(d + "/w.txt", "1.1 " + long_whitelist(126)); },
                 "$K -q -W \"$(cat w.txt)\" -X x.kvs",
                 0,
                 {"admits clients other than this machine", ", 127.0.0.2)"},
                 {},
                 "",
                 [](const std::string& d, const Outcome&) {
                     const std::string list = settings_value(kvtest::read_file(d + "/x.kvs"), "Whitelist");
                     EXPECT_EQ(list.size(), 1024u);
                     EXPECT_EQ(list.substr(list.size() - 13), " 127.0.0.2/32");
                 },
                 nullptr});
    // The same 1100 characters as on the command line, but from a settings file: here the run goes
    // on with status 0 and only the entry is refused.
    c.push_back({"WhitelistOver1024CharactersInASettingsFileIsRefusedNotCut",
                 [](const std::string& d) {
                     write(d + "/w.kvs", "[Kelvora Configuration]\nWhitelist=" + long_whitelist(136) + "\n");
                 },
                 "$K -q -s w.kvs -X x.kvs",
                 0,
                 {"The web interface whitelist was not changed: the list is longer than the 1024 characters the "
                  "whitelist holds.",
                  "1 entry was not applied as written"},
                 {},
                 "",
                 [](const std::string& d, const Outcome&) {
                     EXPECT_EQ(settings_value(kvtest::read_file(d + "/x.kvs"), "Whitelist"), "");
                 },
                 nullptr});
    // A /0 mask covers every IPv4 address. The list is valid, so the run succeeds, yet the notice
    // must appear even with -q.
    c.push_back({"WideWhitelistInASettingsFileIsSaid",
                 [](const std::string& d) {
                     write(d + "/w.kvs", "[Kelvora Configuration]\nWhitelist=0.0.0.0/0\n");
                 },
                 "$K -q -s w.kvs in.wav out.wav",
                 0,
                 {"The web interface whitelist admits clients other than this machine "
                  "(0.0.0.0-255.255.255.255)"},
                 {},
                 "",
                 nullptr,
                 nullptr});
    c.push_back({"InvalidWhitelistEntryInASettingsFileIsNamed",
                 [](const std::string& d) {
                     write(d + "/w.kvs", "[Kelvora Configuration]\nWhitelist=127.0.0.2 1.2.3.4/-1\n");
                 },
                 "$K -q -s w.kvs -X x.kvs",
                 0,
                 {"The web interface whitelist was not changed: invalid whitelist entry (1.2.3.4/-1)."},
                 {"admits clients"},
                 "",
                 [](const std::string& d, const Outcome&) {
                     EXPECT_EQ(settings_value(kvtest::read_file(d + "/x.kvs"), "Whitelist"), "");
                 },
                 nullptr});
    // 2. Bounded reads.
    c.push_back({"TwentyMegabyteSettingsStreamIsRefused",
                 nullptr,
                 "yes \";comment\" | head -c 20000000 | $K -q -s /dev/stdin -x keep.kvs",
                 1,
                 {"cannot be used: it is larger than 16 MiB"},
                 {},
                 "keep.kvs",
                 nullptr,
                 nullptr});
    c.push_back({"FortyThousandCharacterSectionLineIsReported",
                 [](const std::string& d) {
                     write(d + "/l.kvs", "[Pre Compressor]\nEnabled=1\n[" + std::string(40000, 'S') + "]\nDrive=4\n");
                 },
                 "$K -s l.kvs -x x.kvs",
                 0,
                 {"l.kvs, line 3: line of 40002 characters is longer than the 32767 a settings line may hold",
                  "l.kvs, line 4: key outside any section"},
                 {},
                 "",
                 nullptr,
                 nullptr});
    // 3. A root run over a user's files leaves them the user's.
    c.push_back({"RootRunKeepsTheOwnerOfAUsersFiles",
                 [](const std::string& d) {
                     // The grep in the check runs as user 65534, who needs search permission on
                     // this folder to reach u.kvs.
                     ASSERT_EQ(chmod(d.c_str(), 0755), 0);
                     write(d + "/u.kvs", "[Pre Compressor]\nDrive=4\n");
                     write(d + "/u.wav", kOld);
                     ASSERT_EQ(chown((d + "/u.kvs").c_str(), 65534, 65534), 0);
                     ASSERT_EQ(chown((d + "/u.wav").c_str(), 65534, 65534), 0);
                     // Sets both starting modes whatever the umask is, since the check compares
                     // the modes after the run exactly.
                     ASSERT_EQ(chmod((d + "/u.kvs").c_str(), 0644), 0);
                     ASSERT_EQ(chmod((d + "/u.wav").c_str(), 0644), 0);
                 },
                 "$K -q -x u.kvs in.wav u.wav",
                 0,
                 {},
                 {},
                 "",
                 [](const std::string& d, const Outcome&) {
                     for (const char* name : {"/u.kvs", "/u.wav"}) {
                         struct stat st {};
                         ASSERT_EQ(stat((d + name).c_str(), &st), 0);
                         EXPECT_EQ(st.st_uid, 65534u) << name;
                         EXPECT_EQ(st.st_gid, 65534u) << name;
                         // The export keeps the settings files' own mode (0600),
                         // the audio the mode it had.
                         EXPECT_EQ(st.st_mode & 07777, std::string(name) == "/u.kvs" ? 0600u : 0644u) << name;
                     }
                     // With mode 0600 only the owner can read the export, so this grep as user
                     // 65534 proves that the user can still open the file.
                     EXPECT_TRUE(clitest::shell("cd " + shq(d) +
                                                " && setpriv --reuid=65534 --regid=65534 --clear-groups "
                                                "grep -q \"^\\[Pre Compressor\\]$\" u.kvs"));
                 },
                 running_as_root});
    // 4. Control characters from files and options are shown escaped.
    c.push_back({"ControlCharactersInKeysSectionsAndOptionsAreEscaped",
                 [](const std::string& d) {
                     // Three runs share one standard error, and the closing `true` makes the
                     // status 0 whatever they return. Bash turns \e and \a inside $'...' into the
                     // real control bytes, so not_said can look for the raw ones.
                     write(d + "/e.kvs", "[Pre Compressor]\nDr\x1b[31mive=5\nDrive=4\n[Sec\x1b]0;t\x07]\nA=1\n");
                 },
                 "$K -s e.kvs -x x.kvs; $K -q in.wav out.wav -p $'all/x\\e[31m\\a'; "
                 "$K -q in.wav out.wav -W $'1.2.3.4\\e[31m'; true",
                 0,
                 {"unknown key \"Dr\\x1B[31mive\"", "unknown section [Sec\\x1B]", "No preset found matching x\\x1B[31m\\x07.",
                  "Invalid web interface whitelist entry (1.2.3.4\\x1B[31m)"},
                 {"\x1b", "\x07"},
                 "",
                 nullptr,
                 nullptr});
    // 5. Quiet means quiet; memory runs out in one line.
    c.push_back({"QuietRunWithAnUnreadablePresetFilePrintsNothing",
                 [](const std::string& d) {
                     ASSERT_EQ(mkdir((d + "/.kelvora.presets").c_str(), 0755), 0);
                     write(d + "/.kelvora.presets/secret.kvs", "[Pre Compressor]\nDrive=4\n");
                     // Mode 0 shuts out the owner too, but not the superuser, which is why the
                     // program runs as user 65534 here.
                     ASSERT_EQ(chmod((d + "/.kelvora.presets/secret.kvs").c_str(), 0), 0);
                     // Comes last so that it covers the files made above as well; the run also has
                     // to create out.wav in this folder.
                     ASSERT_TRUE(clitest::shell("chown -R 65534:65534 " + shq(d) + " && chmod 755 " + shq(d)));
                 },
                 "setpriv --reuid=65534 --regid=65534 --clear-groups $K -q in.wav out.wav "
                 "-p \"process/FM rock (Europe)\"",
                 0,
                 {},
                 {"Couldn't find sublevel"},
                 "",
                 [](const std::string&, const Outcome& o) { EXPECT_EQ(o.err, ""); },
                 running_as_root});
    c.push_back({"OutOfMemoryWithTheAudioOnStandardOutputSaysSoOnce",
                 nullptr,
                 "ulimit -v 450000; $K -q in.wav - > so.wav",
                 1,
                 {"Error: Out of memory"},
                 {"the output is not written"},
                 "",
                 [](const std::string&, const Outcome& o) {
                     size_t lines = 0;
                     // Stepping one past each match keeps the search from finding the same text
                     // forever.
                     for (size_t at = 0; (at = o.err.find("Memory allocation of size", at)) != std::string::npos; ++at)
                         ++lines;
                     EXPECT_LE(lines, 1u);
                     EXPECT_LE(std::count(o.err.begin(), o.err.end(), '\n'), 3);
                 },
                 without_sanitizer});
    // 6. No file is taken for raw PCM by accident.
    for (const int bytes : {4, 8, 11}) {
        // The cuts fall after the magic (4), after the size field (8) and one byte short of the
        // full header (11). `bytes` is captured by value because prepare runs long after this loop
        // has ended.
        c.push_back({bytes == 4 ? "WavCutToFourBytes" : bytes == 8 ? "WavCutToEightBytes" : "WavCutToElevenBytes",
                     [bytes](const std::string& d) {
                         write(d + "/t.wav", kvtest::read_file(d + "/in.wav").substr(0, size_t(bytes)));
                     },
                     "$K -q t.wav keep.wav",
                     1,
                     {"Error: The input is " + std::to_string(bytes) +
                      " bytes long and begins with \"RIFF\": too short to hold the 12-byte header"},
                     {},
                     "keep.wav",
                     nullptr,
                     nullptr});
    }
    // The program's status is saved before `test` replaces it. A piped.wav that holds anything
    // gives 97 instead, so the row also fails if audio was written before the refusal.
    c.push_back({"LowerCaseRiffMagicThroughAPipe",
                 [](const std::string& d) { write(d + "/t.wav", "riff" + kvtest::read_file(d + "/in.wav").substr(4)); },
                 "cat t.wav | $K -q - - > piped.wav; status=$?; test -s piped.wav && exit 97; exit $status",
                 1,
                 {"Error: The input begins with \"riff\", a damaged RIFF header"},
                 {},
                 "",
                 nullptr,
                 nullptr});
    // 7. Statuses as documented.
    c.push_back({"ExportOnAReadOnlyFileSystemGivesThatReason",
                 [](const std::string& d) { ASSERT_EQ(mkdir((d + "/ro").c_str(), 0755), 0); },
                 "mount -t tmpfs -o size=1m tmpfs ro || exit 99; echo old > ro/x.kvs; chmod 600 ro/x.kvs; "
                 "mount -o remount,ro ro; $K -q -x ro/x.kvs; status=$?; "
                 "test \"$(cat ro/x.kvs)\" = old || status=98; umount ro; exit $status",
                 1,
                 {"Reason: Read-only file system"},
                 {"the file is read-only"},
                 "",
                 nullptr,
                 [](std::string* why) {
                     // Tries a real mount, because a superuser in a container may lack the
                     // privilege. The row's command gives 99 for a failed mount and 98 for changed
                     // contents, so neither passes for the expected 1. It compares x.kvs itself,
                     // as the file is gone after the umount.
                     kvtest::TempDir probe;
                     const std::string at = probe.file("m");
                     if (mkdir(at.c_str(), 0755) == 0 &&
                         clitest::shell("mount -t tmpfs -o size=64k tmpfs " + shq(at) + " && umount " + shq(at)))
                         return true;
                     *why = "no tmpfs can be mounted here (no privilege to mount)";
                     return false;
                 }});
    // Bash counts this limit in 1024-byte blocks, so 204800 bytes, while long.wav holds 529200
    // bytes of samples: the write fails midway. By default SIGXFSZ would end the process at the
    // limit; status 2 with a reason requires the program to see the failed write itself.
    c.push_back({"R128UnderAFileSizeLimitEndsWithStatusTwo",
                 nullptr,
                 "ulimit -f 200; $K -q long.wav keep.wav -1",
                 2,
                 {"Reason: File too large"},
                 {},
                 "keep.wav",
                 nullptr,
                 nullptr});
    c.push_back({"StandardOutputUnderAFileSizeLimitEndsWithStatusTwo",
                 nullptr,
                 "ulimit -f 200; $K -q long.wav - > so.wav",
                 2,
                 {"Reason: File too large"},
                 {},
                 "",
                 nullptr,
                 nullptr});
    return c;
}

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HostileInputs : public ::testing::TestWithParam<Case> {};

// Each row gets a fresh folder with the standard files, then its own preparation, one run through
// run_bash and the comparisons. The closing listing applies to all rows: tmp must be empty and no
// .kelvora- file may remain.
TEST_P(HostileInputs, EndAsTheirRuleSaysAndKeepTheOldOutput) {
    const Case& k = GetParam();
    std::string why;
    // Asked before anything is created, so a skipped row leaves nothing to undo.
    if (k.available && !k.available(&why)) {
        GTEST_SKIP() << why;
    }
    kvtest::TempDir dir;
    const std::string d = dir.path();
    ASSERT_EQ(mkdir((d + "/tmp").c_str(), 0777), 0);
    // The standard files must exist before prepare runs: some rows cut up in.wav or give the whole
    // folder to another user.
    write(d + "/in.wav", noise_wav(22050));
    write(d + "/long.wav", noise_wav(44100 * 3));
    write(d + "/keep.wav", kOld);
    write(d + "/keep.kvs", kOld);
    if (k.prepare) k.prepare(d);
    // An ASSERT inside prepare leaves only that lambda, so without this check the command would
    // run on a half-built folder.
    if (HasFatalFailure()) return;
    const Outcome o = run_bash(d, k.command);
    EXPECT_EQ(o.status, k.status) << o.err;
    for (const std::string& text : k.said) EXPECT_TRUE(contains(o.err, text)) << text << "\n" << o.err;
    for (const std::string& text : k.not_said) EXPECT_FALSE(contains(o.err, text)) << text << "\n" << o.err;
    if (!k.kept.empty()) {
        EXPECT_EQ(kvtest::read_file(d + "/" + k.kept), kOld) << k.kept;
    }
    if (k.check) k.check(d, o);
    // Nothing of the run is left beside the outputs or in its temporary folder.
    EXPECT_EQ(clitest::shell_output("cd " + shq(d) + " && ls -A tmp; ls -A | grep '^\\.kelvora-' || true"), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileInputs, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace hostile_inputs_test
