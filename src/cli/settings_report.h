// The settings file of a run (-s): the checks before it is applied, and the
// report of what in it was not applied as written.
//
// A file that cannot be used at all (missing, unreadable, a folder, binary
// data) is an error of the run. A file that is used is reported line by line
// on standard error: unknown sections and keys, values the setting refused
// or limited, one line each, the first ten of them with a count of the rest;
// a quiet run gets the count alone.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class SettingsDoc;


struct SettingsFileText {
    std::string read_path;     // the file read: the one given, or its backup
    bool from_backup = false;  // the given file could not be opened; its ".bak" was
    std::string open_error;    // why the given file could not be opened (from_backup)
    std::string text;
};

// Reads the settings file as the loader will: `path`, or `path` + ".bak" when
// `path` cannot be opened. False, with `error` saying why, when neither can
// be opened, when it is a folder, or when it holds binary data (a NUL byte).
bool ReadSettingsFileText(const std::string& path, SettingsFileText* file, std::string* error);

// One thing in the file that was not applied as written.
struct SettingsReportLine {
    int64_t line = 0;  // line number in the file (1 = first); 0 when unknown
    std::string text;
    bool operator==(const SettingsReportLine&) const = default;
};

// Compares the settings text of a file with the text of the settings the
// program holds after loading it (as an export would write them): sections
// and keys the program does not have, values that read back different
// (refused, or limited to the setting's range), keys outside any section and
// lines that are no setting (blank lines and ";" or "#" comments aside). The
// lines come in file order;
// the section the file holds for information only ("[Preset info]") is left
// out.
std::vector<SettingsReportLine> CompareSettingsTexts(const std::string& file_text, const std::string& applied_text);
// The same with the file's text already read into `file` (read_settings_text
// of file_text): of the applied text only the sections of `file` are read.
// `known_settings`, when given, receives the number of the file's settings
// that the program has (whether or not their values were taken).
std::vector<SettingsReportLine> CompareSettingsTexts(const std::string& file_text, const SettingsDoc& file,
                                                     const std::string& applied_text,
                                                     int64_t* known_settings = nullptr);

// Prints the report for the file `shown_path`: the first ten lines and a
// count of the rest, or with `quiet` the count alone. Nothing when empty.
void PrintSettingsReport(std::FILE* console, const std::string& shown_path,
                         const std::vector<SettingsReportLine>& lines, bool quiet);
