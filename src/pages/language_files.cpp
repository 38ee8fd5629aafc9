// Language files of the interface texts (see language_files.h).
#include "pages/language_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "model/builtin_languages.h"
#include "model/model.h"
#include "model/translation.h"
#include "model/widget.h"
#include "model/widgets/dialog.h"
#include "model/widgets/enum_widget.h"

namespace {

// Adds a separator only where the folder does not already end in one: "lang" and "lang/" both give
// "lang/Export.kvl". An empty folder gives the bare name, so both callers test for that first.
std::string file_in(const std::string& folder, const std::string& name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
}

// Every widget in creation order, then every dialog button's caption (always
// translated, whatever its dialog's flag).
void retranslate_all(Model& model) {
    for (Widget* w : model.widgets) w->Translate();
    const TranslationTable& table = model.Translations();
    // The caption is made anew from english_caption, not from the caption shown, so that switching
    // languages repeatedly does not translate a translation.
    for (DialogButton* b : model.dialog_buttons)
        table.Translate(b->caption, kDialogCaptionSize, b->english_caption, kKeyNumbers, 1);
}

}  // namespace

bool language_name_allowed(const char* name) {
    if (!name || !*name) return false;
    // The scan stops at 201 bytes, enough to tell an accepted name of 200 bytes from a longer one.
    const size_t n = strnlen(name, 201);
    if (n > 200) return false;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 letters, do not count as negative and
        // fall below 0x20.
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    }
    return std::strstr(name, "..") == nullptr;
}

int32_t read_language_file(const std::string& path, TranslationTable& table) {
    // Emptied before the file is opened, so a failed open leaves no entries of the previous
    // language.
    table.Clear();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return -1;
    std::string content;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, n);
    std::fclose(file);
    return read_language_text(content, table);
}

bool load_language(Model& model, const std::string& folder, const char* name,
                   const BuiltinLanguages& builtins) {
    // Without a name the emptied table is the wanted result, which counts as success.
    bool loaded = true;
    model.Translations().Clear();
    if (name && *name) {
        loaded = false;
        // A built-in language of that exact name comes first; one whose text
        // is still empty gives way to a file of the same name.
        const int32_t builtin = builtins.Find(std::string(name) + ".kvl");
        // A built-in text needs at least one entry to be taken, while a file that opens but holds
        // none still counts as loaded.
        if (builtin >= 0 && read_language_text(builtins.Text(builtin), model.Translations()) > 0) {
            loaded = true;
        } else if (!folder.empty() && language_name_allowed(name)) {
            const std::string path = file_in(folder, std::string(name) + ".kvl");
            loaded = read_language_file(path, model.Translations()) >= 0;
            if (!loaded) std::fprintf(stderr, "Could not load language file %s\n", path.c_str());
        }
    }
    // Needed after a failed load too: the previous language has left the table, and the shown
    // texts must follow.
    retranslate_all(model);
    return loaded;
}

bool export_translations(Model& model, const std::string& folder) {
    if (folder.empty()) {
        std::fprintf(stderr, "Export of the language: no language folder\n");
        return false;
    }
    // The folder is made when it is missing (one level, owner and group only).
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) mkdir(folder.c_str(), 0750);
    const std::string path = file_in(folder, kExportLanguageFile);
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // replaces the old export in one step.
    const std::string temp = path + ".tmp";
    std::FILE* file = std::fopen(temp.c_str(), "wb");
    if (!file) {
        std::fprintf(stderr, "Export of the language: cannot write %s\n", temp.c_str());
        return false;
    }
    ExportedKeys exported;
    for (Widget* w : model.widgets) w->ExportTexts(file, exported);
    for (const DialogButton* b : model.dialog_buttons)
        model.Translations().ExportLine(file, exported, b->english_caption, kKeyNumbers);
    // The buffered bytes must reach the file before fsync can force them to disk, and both come
    // before the rename.
    const bool written = std::fflush(file) == 0 && !std::ferror(file) && fsync(fileno(file)) == 0;
    // Kept apart from the test above so that the file is closed even when writing failed.
    const bool closed = std::fclose(file) == 0;
    const bool kept = written && closed && std::rename(temp.c_str(), path.c_str()) == 0;
    retranslate_all(model);
    if (!kept) {
        std::remove(temp.c_str());
        std::fprintf(stderr, "Export of the language: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

bool load_chosen_language(Model& model, const EnumWidget& choice) {
    const int32_t index = choice.value;
    if (index < 0) return false;
    const std::string folder = model.instance ? model.instance->LanguageFolder() : std::string();
    // A null name selects the untranslated texts. With a list of 3, indexes 1 and 2 name a
    // language; 0, 3 and above do not.
    if (index == 0 || index >= model.language_list.Count()) return load_language(model, folder, nullptr);
    return load_language(model, folder, model.language_list.Item(index).ShortText());
}

int32_t OnExportLanguage(void* context, int32_t) {
    auto* model = static_cast<Model*>(context);
    if (!model) return 0;
    const std::string folder = model->instance ? model->instance->LanguageFolder() : std::string();
    return export_translations(*model, folder) ? 1 : 0;
}
