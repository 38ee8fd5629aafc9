// Fuzz target: an uploaded preset file as the preset store lists it. The
// input is the file as the upload stored it; as the upload does, it is read
// as a settings file, its "[Preset info]" read (name, author, date, the
// sub-levels it contains), written back under a name of the preset folder,
// and the store's rescan lists it. The listed entry must show what was read;
// the browser's load selection is prepared for its contents and the JSON
// channel lists the file names, as one valid JSON object.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "fuzz_instance.h"
#include "fuzz_json_check.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/user_rights.h"
#include "model/web_forms.h"
#include "settings/preset_metadata.h"
#include "settings/preset_store.h"
#include "settings/safe_save.h"
#include "settings/settings_document.h"

namespace {

// Entries of files that are gone stay in the store as missing ones; a run of
// many inputs drops them so that every input meets the same store.
void drop_missing(PresetStore& store) {
    store.Rescan(nullptr);
    if (!store.Lock()) return;
    std::erase_if(store.allEntries, [](const std::unique_ptr<PresetEntry>& e) { return !e->builtIn && e->missing; });
    store.Unlock();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Instance& instance = kvfuzz::built_instance();
    PresetStore& store = *instance.preset_store;
    const std::string folder = store.folder;
    const std::string upload = folder + ".upload-fuzz";
    const std::string listed = folder + "Uploaded preset.kvs";
    {
        std::ofstream out(upload, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        check(static_cast<bool>(out));
    }
    SettingsDoc doc;
    if (load_settings_file(upload.c_str(), doc)) {
        PresetEntry info;
        read_preset_info(store.rights, "Uploaded preset.kvs", doc, info, false);
        doc.SetValue("Preset info", "Name", info.name, true);
        doc.SetValue("Preset info", "Author", info.author, true);
        doc.SetValue("Preset info", "Date", std::to_string(info.date), true);
        std::string text;
        doc.ToText(text);
        check(safe_write_file(listed, text));

        PresetEntry* entry = store.Rescan(listed.c_str());
        check(entry != nullptr);
        check(std::strcmp(entry->GetName(), info.name) == 0);
        check(std::strcmp(entry->GetAuthor(), info.author) == 0);
        check(entry->date == info.date);
        check(std::strcmp(entry->DisplayName(), "Uploaded preset.kvs") == 0);
        for (const auto& [node, state] : entry->contents) check(state >= -1 && state <= 1);

        // What a client of the browser sees of it.
        const int32_t view = static_cast<int32_t>(size % kViewCount);
        if (store.Lock()) {
            instance.user_rights->PrepareLoadSelection(view, &entry->contents);
            store.Unlock();
        }
        Model& model = *instance.GetModel();
        if (Widget* browser = model.GetWidget(ID_ENUMACTION_PRESETBREVAN)) {
            static std::unique_ptr<char[]> reply(new char[kJsonReplySize]);
            WebRequest request;
            request.view = view;
            reply[0] = '\0';
            append_json_for_identifier(reply.get(), request, browser->id, browser, "enumerate");
            const size_t n = strnlen(reply.get(), kJsonReplySize);
            check(n < static_cast<size_t>(kJsonReplySize));
            check(kvfuzz::JsonCheck::Valid("{" + std::string(reply.get(), n) + "}"));
        }
    }
    unlink(listed.c_str());
    unlink(upload.c_str());
    drop_missing(store);
    return 0;
}
