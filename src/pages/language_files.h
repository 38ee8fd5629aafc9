// Language files of the interface texts (".kvl"): loading a language into the
// Model's translation table and exporting every text for translators.
//
// A language file holds one line per text: the text's translation key (with
// "\\", "\n" and "\=" escaped), padded with blanks, then "= " and the
// translation; an empty translation leaves the text in English. Files are
// only ever named by a plain name inside the language folder (the instance
// keeps it beside its settings and presets): a name holding a path
// separator, "..", or a control byte is never opened.
#pragma once

#include <cstdint>
#include <string>

#include "model/builtin_languages.h"

class Model;
class EnumWidget;
class TranslationTable;

// The name of the file that the export writes into the language folder.
constexpr const char* kExportLanguageFile = "Export.kvl";

// True for a language name that may name a file "<name>.kvl" in the folder:
// not empty, at most 200 bytes, no "/", "\", "..", and no byte below 0x20 or
// 0x7F.
bool language_name_allowed(const char* name);

// Reads the lines of a language file into the table (which it empties first),
// as read_language_text does. Returns the number of entries read, -1 when the
// file cannot be opened.
int32_t read_language_file(const std::string& path, TranslationTable& table);

// Model::LoadLanguage: empties the translation table, then, for a non-empty
// name, loads the built-in language whose file name is "<name>.kvl" (letter
// case counts) or, when there is none or its text holds no line,
// "<folder>/<name>.kvl" (an allowed name in a non-empty folder only). Then
// every widget translates its texts again, and every dialog button its
// caption. Returns false when a named language could not be loaded (the
// texts are then English).
bool load_language(Model& model, const std::string& folder, const char* name,
                   const BuiltinLanguages& builtins = builtin_languages());

// Model::ExportTranslations: writes every text of every widget, then the
// caption of every dialog button not written before, with the
// translation the table holds now, to "Export.kvl" in the folder; written
// to a temporary file first and renamed, so a failed export leaves an older
// file as it was. A missing folder is made (one level). False (with a message on standard error) when the folder
// is empty or the file could not be written.
bool export_translations(Model& model, const std::string& folder);

// The language rule's load: the chosen option's language from the Model's
// language folder (the first option is the untranslated one).
bool load_chosen_language(Model& model, const EnumWidget& choice);

// "Export selected language to file": the button's function; its context is
// the Model.
int32_t OnExportLanguage(void* model, int32_t view);
