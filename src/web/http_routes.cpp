// What the web server answers on each route: the update and JSON channels of
// the settings model, objects.js with its session, the page, preset
// downloads and uploads.
#include <dirent.h>
#include <sodium.h>
#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "instance/instance.h"
#include "instance/instance_on_air.h"
#include "instance/instance_pages.h"
#include "instance/instance_settings.h"
#include "model/help_texts.h"
#include "model/identifiers.h"
#include "model/model.h"
#include "model/web_forms.h"
#include "model/widget.h"
#include "model/widget_types.h"
#include "model/widgets/canvas.h"
#include "model/widgets/dialog.h"
#include "runtime/assert_handler.h"
#include "settings/builtin_presets.h"
#include "settings/preset_metadata.h"
#include "settings/preset_store.h"
#include "settings/safe_save.h"
#include "settings/settings_document.h"
#include "settings/settings_sections.h"
#include "web/channels.h"
#include "web/http_server.h"
#include "web/multipart.h"
#include "web/page_texts.h"
#include "web/web_files.h"

namespace {

constexpr int32_t kWordLimit = 0x20000;      // words per reply message
constexpr int32_t kUploadLimit = 524287;     // bytes of a preset upload
// What uploads may fill the preset folder up to: its preset files, counted
// with the new one, and their sizes together. An upload past either is
// refused, so that clients cannot fill the disk one upload at a time.
constexpr int32_t kStoredPresetLimit = 256;
constexpr int64_t kStoredPresetBytesLimit = 64LL << 20;
constexpr int32_t kMediaUploadLimit = 1 << 30;

const char kSessionGone[] =
    "Session is no longer active. If you are trying to remotely control Zorvik Kelvora, use (fake) session ID "
    "-1, so /update-1/...";

// The instance of the server with the registry lock held, or null (the lock
// then is not held).
Instance* take_instance(int32_t index) { return get_instance_locked(index); }
void release_instance(Instance* instance) {
    if (instance) pthread_mutex_unlock(&instance_registry_mutex);
}

// Reads a decimal number with an optional sign; moves the cursor past it.
int32_t read_session_number(char*& cursor) {
    char* end = nullptr;
    const long n = std::strtol(cursor, &end, 10);
    if (end == cursor) return INT32_MIN;
    cursor = end;
    return n < INT32_MIN ? INT32_MIN : n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// Brings the instance's status into the view before a channel reads it.
void prepare_view(Instance& instance, int32_t view) {
    try {
        instance.UpdateStatusTexts();
        web_control_tick(instance, view);
        instance.UpdateWarnings(view);
        instance.UpdateStatusSnapshot();
        // The stream statistics run on between the passes; every channel
        // (the browser's and the remote control's alike) reads them fresh.
        if (instance.model) instance_pages_refresh_statistics(*instance.model);
        const ParSetUpdatePasses passes = parset_update_passes();
        if (passes.update_enable_states && instance.model) passes.update_enable_states(*instance.model);
        if (instance.model_changed.load()) instance.UpdateParSetFromModel();
    } catch (const std::exception&) {
        record_error("Preparing ParSet for redraw (Model::updateModel)");
    }
}

void finish_view(Instance& instance) {
    try {
        if (instance.model_changed.load()) {
            instance.UpdateParSetFromModel();
        } else {
            const ParSetUpdatePasses passes = parset_update_passes();
            if (passes.update_enable_states && instance.model) passes.update_enable_states(*instance.model);
        }
    } catch (const std::exception&) {
        record_error("Preparing ParSet for redraw (Model::updateModel)");
    }
}

// The longest note text a record carries (a note names its conditions).
constexpr int32_t kNoteWordsLimit = 2048;

// The update channel: one record of 16-bit words per widget that has
// something new for the view, each followed by the word 9999.
class UpdateWriter : public web::UpdateCommandSink {
public:
    UpdateWriter(ServerWorker& worker, Model* model, int32_t view, DisplayScratch* scratch, bool may_change,
                 effect_notes::Notes* notes)
        : worker_(worker), model_(model), view_(view), scratch_(scratch), may_change_(may_change), notes_(notes) {
        words_.words = reinterpret_cast<uint16_t*>(worker.output.get());
        words_.capacity = web::kOutputSize / 2;
        words_.position = web::kOutputReserve / 2 + 9;  // byte 36 on
        start_ = words_.position;
    }

    void Command(const int32_t* numbers, int32_t count) override {
        const int32_t id = numbers[0] & 0xFFFF;
        if (!model_) {
            std::fputs("Request without model ignored\n", stderr);
            return;
        }
        Widget* w = model_->GetWidget(id);
        if (!w) {
            char text[160];
            std::snprintf(text, sizeof text, "HttpServer: Got unknown widget ID %d (%s)", id, identifier_name(id));
            record_error(text);
            return;
        }
        const bool initial = (numbers[0] & 0x10000) != 0 || view_ == web::SessionTable::kRemoteView;
        const bool help = (numbers[0] & 0x20000) != 0;
        if (help) {
            // The help box shows the widget's label and its help text (empty
            // when it has none; the box is shown all the same).
            if (auto* box = dynamic_cast<DialogWidget*>(model_->GetWidget(ID_KvHelpBox))) {
                box->SetTitle(w->GetLabel());
                std::string text = get_help_text(id);
                const std::string note = notes_ ? notes_->Text(id, &model_->Translations()) : std::string();
                if (!note.empty()) text += (text.empty() ? "" : "\n\n") + note + ".";
                box->SetMessage(text.c_str());
                box->SetShownInViews(view_, true);
            }
        }
        WebRequest request;
        request.view = view_;
        request.full_reply = initial;
        // Graph widgets: the drawing canvases the command declares (count in
        // the bits above the help bit, then one triple per canvas) and the
        // server's drawing scratch; the registry lock makes the scratch ours.
        CanvasList canvases;
        canvases.SetFromCommand(numbers[0], view_ == web::SessionTable::kRemoteView);
        if (canvases.count > 0) canvases.Parse(numbers, count, kCanvasMaxWidth, kCanvasMaxHeight);
        request.canvases = &canvases;
        request.scratch = scratch_;
        // Numbers past the canvases' change the widget: without the password
        // the change is not made, and the record shows the value in force.
        // Closing a warning or the help box in one's own view changes no setting.
        const bool closing = w->type == TYPE_WARNING || id == ID_KvHelpBox;
        if (may_change_ || closing || count <= 3 * canvases.count) {
            w->ApplyUpdate(request, numbers, count);
        } else {
            request.text_refused = true;
            if (view_ >= 0 && view_ < kViewCount) w->changed[view_] = true;
        }
        const bool shown = w->IsShownInView(view_);
        if (shown) w->RefreshDisplay(view_);
        const bool label_due = shown && (initial || w->label_changed[view_]);
        const bool appearance = w->TakeValueChanged(view_);
        const bool redraw = w->redraw[view_];
        w->redraw[view_] = false;
        // A changed structure (option list, curve taps, band layout) is only
        // looked at here: the widget's own words take the flag and say what
        // changed; whatever a class leaves set is cleared after its words.
        const bool view_change = w->TakeEditableChanged(view_) | w->IsLayoutChanged(view_);

        const int32_t record = words_.position;
        UpdateWords& out = words_;
        out.Put(static_cast<uint16_t>(w->GetWebType()));
        out.Put(0);
        out.Put(0);
        out.Put(static_cast<uint16_t>(id));
        uint16_t flags = 0;
        if (shown) flags |= 1;
        if (view_ >= 0 && view_ < kViewCount && w->shown[view_]) {
            if (w->IsEffectivelyEnabled()) flags |= 2;
            if (w->IsEditable(view_)) flags |= 4;
        }
        if (initial) flags |= 8;
        if (help) flags |= 16;
        if (label_due) flags |= 32;
        // Bit 6: the text typed with this command was refused (it holds no
        // value the setting takes); the record shows the value in force.
        if (request.text_refused) flags |= 64;
        // Bit 7: the text of the setting's note follows the label (empty once
        // the note clears); sent when it is new to the view.
        const bool note_changed = shown && notes_ && notes_->TakeChanged(id, view_);
        const bool note_due = shown && notes_ && notes_->Of(id) && (initial || label_due || note_changed);
        if (note_due) flags |= 128;
        out.Put(flags);
        const int32_t payload = out.position;
        if (initial) {
            out.Put(has_help_text(id) || (notes_ && notes_->Of(id)) ? 1 : 0);
            w->WriteUpdate(out);
        }
        if (label_due) {
            out.PutText(w->GetLabel(), kLabelWordsLimit);
            w->label_changed[view_] = false;
        }
        if (note_due) out.PutText(notes_->Text(id, &model_->Translations()).c_str(), kNoteWordsLimit);
        const int32_t before_data = out.position;
        // A changed widget is due a record even when its class has no words
        // for the change (the new-data displays say only that new data came).
        const bool changed_due = shown && w->changed[view_];
        if (shown) w->WriteUpdateIfChanged(request, out);
        if (changed_due) w->changed[view_] = false;
        w->TakeLayoutChanged(view_);
        const bool data = out.position != before_data || changed_due;
        if (!(initial || help || view_change || appearance || redraw || data || label_due || note_due ||
              request.text_refused) ||
            out.overflow) {
            out.position = record;  // nothing new (or no room): no record
            out.overflow = false;
            return;
        }
        const uint32_t length = static_cast<uint32_t>(out.position - payload);
        out.words[record + 1] = static_cast<uint16_t>(length & 0xFFFF);
        out.words[record + 2] = static_cast<uint16_t>(length >> 16);
        out.Put(9999);
        if (out.position > kWordLimit) Flush(false);
    }

    void BadCharacter(const char* rest) override { std::fprintf(stderr, "Bad character in string - %s\n", rest); }

    void UnknownIdentifier(std::string_view command) override {
        char text[160];
        std::snprintf(text, sizeof text, "HttpServer: Got unknown widget ID %.*s (Unknown ID)",
                      static_cast<int>(command.size() < 40 ? command.size() : 40), command.data());
        record_error(text);
    }

    void Flush(bool final) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(words_.words + start_);
        worker_.Send(bytes, static_cast<size_t>(words_.position - start_) * 2, final, 0);
        words_.position = start_;
    }

private:
    ServerWorker& worker_;
    Model* model_;
    int32_t view_;
    DisplayScratch* scratch_;
    bool may_change_;
    effect_notes::Notes* notes_;
    UpdateWords words_;
    int32_t start_ = 0;
};

// The JSON channel: every text that enters the reply is escaped.
class JsonWriter : public web::JsonChannelSink {
public:
    JsonWriter(ServerWorker& worker, Model* model, int32_t view, bool may_change,
               Instance* instance = nullptr)
        : worker_(worker), model_(model), view_(view), may_change_(may_change), instance_(instance) {}

    void Error(const char* key) override {
        std::string item = Separator();
        item += "\"error " + std::to_string(errors_++) + "\": \"";
        append_json_escaped(item, key);
        item += "\"";
        Append(item);
    }

    bool Object(const char* id_text, const web::JsonPair* pairs, int32_t count) override {
        // The preset on air and whether the settings changed since it was
        // loaded or saved: {"on_air": {}}.
        if (instance_ && std::strcmp(id_text, "on_air") == 0) {
            const OnAirView on_air = on_air_state(*instance_);
            std::string item = Separator();
            item += "\"on_air\": {\"preset\": \"";
            append_json_escaped(item, on_air.preset.c_str());
            item += "\", \"changed\": ";
            item += on_air.changed ? "true" : "false";
            item += ", \"since\": " + std::to_string(on_air.since);
            if (model_) item += ", \"page_texts\": \"" + page_texts_mark(page_texts_object(*model_)) + "\"";
            item += "}";
            Append(item);
            return true;
        }
        // The page's own texts in the language in use: {"page_texts": {}}.
        if (model_ && std::strcmp(id_text, "page_texts") == 0) {
            const std::string texts = page_texts_object(*model_);
            std::string item = Separator();
            item += "\"page_texts\": " + texts + ", \"page_texts_mark\": \"" + page_texts_mark(texts) + "\"";
            Append(item);
            return true;
        }
        // Only a decimal number of the identifier range names a widget; any
        // other text (a sign, letters, digits that would wrap) gets the
        // unknown-identifier item under the text it was sent as.
        int32_t id = -1;
        const bool id_valid = web::parse_json_identifier(id_text, ID_IDCOUNT, &id);
        const char* unknown = nullptr;
        const char* value = web::choose_json_value(pairs, count, id == ID_ENUMACTION_PRESETBREVAN, &unknown);
        // A value that is no quoted text (a bare number, an array) sets
        // nothing and is refused.
        bool not_text = false;
        for (int32_t i = 0; i < count; ++i) not_text = not_text || pairs[i].not_text;
        if (not_text) value = nullptr;
        if (unknown) {
            std::string item = Separator();
            item += "\"error " + std::to_string(errors_++) + "\": {\"UNKNOWN_KEY_RECEIVED\": \"";
            append_json_escaped(item, unknown);
            item += "\"}";
            Append(item);
        }
        if (model_) {
            char* reply = worker_.reply.get();
            reply[0] = '\0';
            bounded_append(reply, Separator(), kJsonReplySize);
            bool taken = true;
            // A value other than the list request changes the widget: without
            // the password only the value in force is read.
            const bool locked = value && std::strcmp(value, "enumerate") != 0 && !may_change_;
            if (id_valid) {
                WebRequest request;
                request.view = view_;
                taken = append_json_for_identifier(reply, request, id, model_->GetWidget(id), locked ? nullptr : value);
            } else {
                std::string item = "\"";
                append_json_escaped(item, id_text);
                item += "\": \"ERROR_UNKNOWN_ID\"";
                bounded_append(reply, item.c_str(), kJsonReplySize);
            }
            worker_.AppendOutput(reply, std::strlen(reply));
            first_ = false;
            // A value the widget refused (no number, or one its validity test
            // rejects) changed nothing; the item above shows the value in force.
            if (!taken || not_text) Error("ERROR_INVALID_VALUE");
            if (locked && id_valid) Error("ERROR_PASSWORD_REQUIRED");
        }
        return unknown == nullptr;
    }

private:
    const char* Separator() const { return first_ ? "" : ", "; }
    void Append(const std::string& item) {
        worker_.AppendOutput(item.data(), item.size());
        first_ = false;
    }
    ServerWorker& worker_;
    Model* model_;
    int32_t view_;
    bool may_change_;
    Instance* instance_;
    int32_t errors_ = 0;
    bool first_ = true;
};

// Collects the error items without a model; they are dropped from the reply.
class JsonDiscard : public web::JsonChannelSink {
public:
    void Error(const char*) override {}
    bool Object(const char*, const web::JsonPair*, int32_t) override { return true; }
};

// Decodes %XX escapes of a URL path in place ("+" stays itself).
void decode_path_in_place(char* text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    char* out = text;
    for (const char* p = text; *p; ++p) {
        if (*p == '%' && hex(p[1]) >= 0 && hex(p[2]) >= 0) {
            const int byte = hex(p[1]) * 16 + hex(p[2]);
            *out++ = byte == 0 ? '?' : static_cast<char>(byte);
            p += 2;
        } else {
            *out++ = *p;
        }
    }
    *out = '\0';
}

// The preset files directly in the folder (".kvs", any case) and their
// sizes together; other files and subfolders do not count.
void preset_folder_use(const char* folder, int32_t& files, int64_t& bytes) {
    files = 0;
    bytes = 0;
    DIR* dir = opendir(folder);
    if (!dir) return;
    while (const dirent* entry = readdir(dir)) {
        const size_t n = std::strlen(entry->d_name);
        if (n <= 4 || strcasecmp(entry->d_name + n - 4, ".kvs") != 0) continue;
        struct stat st{};
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        ++files;
        bytes += st.st_size;
    }
    closedir(dir);
}

bool ends_with_nocase(const char* text, size_t n, const char* suffix) {
    const size_t m = std::strlen(suffix);
    return n > m && strncasecmp(text + n - m, suffix, m) == 0;
}

// A new file name in the preset folder from the preset's name and date:
// "<name> <YYYY-MM-DD hh.mm.ss>.kvs", with the name cut to plain characters
// and a number added while such a file exists.
std::string timestamped_preset_name(const char* folder, const char* name, int64_t date) {
    std::string plain;
    for (const char* p = name; *p && plain.size() < 48; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) || c == ' ' || c == '-' || c == '_') plain += static_cast<char>(c);
    }
    while (!plain.empty() && plain.back() == ' ') plain.pop_back();
    if (plain.empty()) plain = "Preset";
    const time_t seconds = static_cast<time_t>(date > 0 ? date : std::time(nullptr));
    tm parts{};
    gmtime_r(&seconds, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &parts);
    const std::string stem = std::string(folder) + plain + " " + stamp;
    for (int i = 0; i < 100; ++i) {
        const std::string path = stem + (i ? " (" + std::to_string(i) + ")" : std::string()) + ".kvs";
        if (path.size() > static_cast<size_t>(kPresetPathMax)) return std::string();
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
    }
    return std::string();
}

// Whether an upload is a settings file: text without zero bytes with at
// least one section header that settings files have ("[Preset info]",
// "[AGC]", ...). Random bytes, an image or an empty file are not; `why` gets
// the reason.
bool is_settings_text(const char* data, size_t size, std::string& why) {
    if (size == 0) {
        why = "the file is empty";
        return false;
    }
    if (std::memchr(data, '\0', size)) {
        why = "the file is not text";
        return false;
    }
    SettingsDoc doc;
    read_settings_text(data, size, doc, false);
    const TextRecord* records = section_records();
    for (const auto& section : doc.sections)
        for (int32_t i = 0; i < kSectionRecordCount; ++i)
            if (section.first == records[i].SettingsFileName()) return true;
    why = "the file holds no section of settings";
    return false;
}

// Whether `password` is the one whose Argon2 hash (encoded form) is `hash`.
// libsodium compares in constant time and takes the hash's own costs.
bool password_matches(const std::string& hash, const std::string& password) {
    if (hash.empty() || sodium_init() < 0) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// The password of an "Authorization: Basic <base64 of user:password>" field
// (the user name is not looked at); false without one.
bool basic_password(std::string_view header_block, std::string& password) {
    std::string_view field;
    if (!web::find_header(header_block, "Authorization", field) || field.size() < 6 ||
        strncasecmp(field.data(), "Basic ", 6) != 0)
        return false;
    const std::string_view coded = field.substr(6);
    std::string plain(coded.size(), '\0');
    size_t n = 0;
    if (sodium_init() < 0 || sodium_base642bin(reinterpret_cast<unsigned char*>(plain.data()), plain.size(),
                                               coded.data(), coded.size(), " ", &n, nullptr,
                                               sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    plain.resize(n);
    const size_t colon = plain.find(':');
    password = colon == std::string::npos ? plain : plain.substr(colon + 1);
    sodium_memzero(plain.data(), plain.size());
    return true;
}

constexpr char kLocked[] = "Changes need the password: unlock the page first (or send it as HTTP Basic authorisation).";

}  // namespace

bool ServerWorker::MayChange(int32_t view) {
    std::string hash;
    {
        Instance* instance = take_instance(server->instance_index);
        if (instance) hash = instance->web_password_hash;
        release_instance(instance);
    }
    if (hash.empty()) return true;
    if (view >= 0 && view < web::SessionTable::kRemoteView &&
        server->unlocked_views[view].load(std::memory_order_acquire))
        return true;
    // A WebSocket's messages come after its handshake: only the view's
    // unlock counts there.
    if (websocket || emulated) return false;
    std::string password;
    if (!basic_password(std::string_view(request.get(), static_cast<size_t>(body_offset)), password)) return false;
    const bool ok = password_matches(hash, password);
    sodium_memzero(password.data(), password.size());
    return ok;
}

void ServerWorker::HandleModelRequest(char* text, bool update) {
    const int32_t number = read_session_number(text);
    const int32_t view = number == INT32_MIN ? -1 : server->sessions.Lookup(number);
    if (view < 0) {
        SendError(409, "SESSION ERROR", kSessionGone);
        return;
    }
    if (!emulated) server->PaceView(view);
    const bool may_change = MayChange(view);
    Instance* instance = take_instance(server->instance_index);
    Model* model = instance ? instance->model : nullptr;
    if (instance && !model) {
        release_instance(instance);
        instance = nullptr;
    }
    if (instance) prepare_view(*instance, view);

    const bool plain = !websocket && !emulated;
    if (update) {
        if (plain) SendText("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n\r\n");
        if (model && !server->effect_notes.BuiltFor(model)) server->effect_notes.Build(*model);
        UpdateWriter writer(*this, model, view, model ? &server->display_scratch : nullptr, may_change,
                            model ? &server->effect_notes : nullptr);
        web::parse_update_commands(text, values.get(), writer);
        if (instance) finish_view(*instance);
        release_instance(instance);
        writer.Flush(true);
        return;
    }

    if (plain) SendText("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n\r\n");
    fill = web::kOutputReserve;
    output_started = false;
    char* body = std::strchr(text, '/');
    body = body ? body + 1 : text + std::strlen(text);
    web::url_decode_in_place(body);
    if (!model) {
        // Without the model the reply is the JSON string alone: error items
        // after it would not be JSON.
        JsonDiscard discard;
        web::parse_json_channel(body, discard);
        AppendOutput("\"DATA NOT AVAILABLE\"", 20);
    } else {
        AppendOutput("{ ", 2);
        JsonWriter writer(*this, model, view, may_change, instance);
        web::parse_json_channel(body, writer);
        AppendOutput(" }", 2);
        finish_view(*instance);
    }
    release_instance(instance);
    FlushOutput(true);
}

void ServerWorker::HandleObjects(char* text) {
    // A page asks with "?<session>" to keep its session; otherwise it gets a
    // new one. The reply is never cached: a second tab must not share it.
    if (server->stopping.load()) {
        SendError(404, "NOT FOUND", "Server is stopping");
        return;
    }
    int32_t requested = 0;
    if (text[0] == '?') {
        char* cursor = text + 1;
        requested = read_session_number(cursor);
        if (requested == INT32_MIN) requested = 0;
    }
    if (requested == -1) {
        SendError(409, "SERVER ERROR", "Invalid session ID");
        return;
    }
    Instance* instance = take_instance(server->instance_index);
    Model* model = instance ? instance->model : nullptr;
    if (!model) {
        // The page waits and asks again: no session is made without a model.
        release_instance(instance);
        SendError(503, "SERVICE UNAVAILABLE", "The settings model is not available yet, try again");
        return;
    }
    int32_t view = 0;
    const int32_t session = server->sessions.Open(requested, &view);
    if (view > 9) {
        release_instance(instance);
        SendError(409, "SERVER ERROR", "Invalid session ID");
        return;
    }
    // A new session starts locked, whatever its view's last session gave.
    if (session != requested) server->unlocked_views[view].store(0, std::memory_order_release);
    const bool password = !instance->web_password_hash.empty();

    std::string script;
    script.reserve(256 * 1024);
    char line[512];
    script += "let WEBSOCKETS_SUPPORTED = true;\n";
    script += "const APPLICATION_NAME = \"Zorvik Kelvora\";\n";
    script += "const MULTI_INSTANCE = false;\n";
    // One instance per program: the page never starts in an overview.
    script += "const START_IN_OVERVIEW = false;\n";
    script += "const STRUCTURE_FILE = \"SA.json\";\n";
    script += password ? "const PASSWORD_REQUIRED = true;\n" : "const PASSWORD_REQUIRED = false;\n";
    std::snprintf(line, sizeof line, "const GUI_INDEX = \"%d\";\n", session);
    script += line;
    script += web_type_declaration();
    script += "const SCALETYPE = {None: 0,   Decibel: 1,   Percent: 2,   Hertz: 3,   Integer: 4};\n";
    // Warnings and questions first, then the small warning signs, each in
    // creation order.
    std::string popups;
    for (int pass = 0; pass < 2; ++pass) {
        for (const Widget* w : model->widgets) {
            if (!w || w->id < 0) continue;
            const bool wanted = pass == 0 ? (w->type == TYPE_WARNING || w->type == TYPE_QUESTION)
                                          : w->type == TYPE_WARNINGMINI;
            if (wanted) popups += std::to_string(w->id) + ",";
        }
    }
    if (!popups.empty()) popups.pop_back();
    script += "const POPUP_IDS = [" + popups + "];\n";
    std::snprintf(line, sizeof line,
                  "const PDISPLAYONE_CPU_COLOR_ORANGE_THRESHOLD = %f;\nconst PDISPLAYONE_CPU_COLOR_RED_THRESHOLD = %f;\n",
                  0.5, 0.8);
    script += line;
    script += page_texts_declaration(*model);
    script += "let WIDGETS = {};\nlet T = {};\n";
    const struct {
        const char* name;
        int32_t value;
    } limits[] = {
        {"MAX_SIZE_X_WAVE =        ", 8192}, {"MAX_SIZE_Y_WAVE =        ", 4096},
        {"MAX_SIZE_X_NBRXRECEIVER =", 8192}, {"MAX_SIZE_Y_NBRXRECEIVER =", 4096},
        {"MAX_SIZE_X_MBBANDS =     ", 8192}, {"MAX_SIZE_Y_MBBANDS =     ", 4096},
        {"MAX_SIZE_X_PEQ =         ", 8192}, {"MAX_SIZE_Y_PEQ =         ", 4096},
        {"MAX_SIZE_X_RF =          ", 8192}, {"MAX_SIZE_Y_RF =          ", 4096},
        {"MAX_SIZE_X_SPECTRUM =    ", 512},  {"MAX_SIZE_Y_SPECTRUM =    ", 256},
        {"MAX_SIZE_X_MPX =         ", 8192}, {"MAX_SIZE_Y_MPX =         ", 4096},
        {"MAX_SIZE_X_AZIMUTH =     ", 256},  {"MAX_SIZE_Y_AZIMUTH =     ", 512},
        {"MAX_KOEK_ERRORS =        ", 64},   {"ID_IDCOUNT =             ", ID_IDCOUNT},
    };
    for (const auto& l : limits) {
        std::snprintf(line, sizeof line, "const %s %d;\n", l.name, l.value);
        script += line;
    }
    for (const Widget* w : model->widgets) {
        if (!w || w->id < 0) continue;
        std::snprintf(line, sizeof line, "T[%d]=%d;", w->id, w->GetWebType());
        script += line;
    }
    script += "\n";
    release_instance(instance);
    SendText("HTTP/1.0 200 OK\r\nContent-Type: application/javascript; charset=UTF-8\r\nCache-Control: no-store\r\n\r\n");
    SendRaw(script.data(), script.size());
}

void ServerWorker::HandleWebFile(const char* url) {
    char path[128];
    std::snprintf(path, sizeof path, "%s", url + 1);
    // Anything after "?" is the page's own (a reload marker), not the file.
    if (char* query = std::strchr(path, '?')) *query = '\0';
    const char* type = web::web_content_type(path);
    if (!type) {
        if (std::strchr(path, '.')) {
            SendError(403, "FORBIDDEN", "No access to this URL!");
            return;
        }
        // Paths without a dot ("/", "/top") are the page itself.
        std::snprintf(path, sizeof path, "index.html");
        type = "text/html; charset=UTF-8";
    }
    if (!SendEmbeddedFile(path, type)) {
        SendError(404, "NOT FOUND", "Requested file not found inside Zorvik Kelvora binary!");
    }
}

bool ServerWorker::SendEmbeddedFile(const char* requested, const char* type) {
    const char* path = web::edition_file_path(requested, server->vek_edition);
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: ";
    head += type;
    head += "\r\nCache-Control: no-store\r\n";
    if (server->web_folder) {
        const int fd = web::open_override_file(".web", path);
        if (fd >= 0) {
            head += "\r\n";
            SendRaw(head.data(), head.size());
            SendFileAndClose(fd);
            return true;
        }
    }
    const web::EmbeddedWebFile* file = web::find_embedded_file(path);
    if (!file) return false;
    const uint8_t* member = web::kEmbeddedWebBlob + file->offset;
    // The files are kept compressed; a client that does not take gzip gets
    // them unpacked (a caching proxy must keep the two forms apart).
    head += "Vary: Accept-Encoding\r\n";
    if (web::accepts_gzip(std::string_view(request.get(), static_cast<size_t>(body_offset)))) {
        head += "Content-Encoding: gzip\r\n\r\n";
        SendRaw(head.data(), head.size());
        SendRaw(member, file->size);
        return true;
    }
    std::string plain;
    if (!web::gunzip_member(member, file->size, plain)) {
        SendError(500, "SERVER ERROR", "Built-in file could not be unpacked");
        return true;
    }
    head += "\r\n";
    SendRaw(head.data(), head.size());
    SendRaw(plain.data(), plain.size());
    return true;
}

void ServerWorker::HandleDownload(char* text) {
    read_session_number(text);  // downloads need no live session
    Instance* instance = take_instance(server->instance_index);
    if (std::strncmp(text, "/preset", 7) == 0) {
        // Browsers send the name percent-encoded (a space as %20); the name
        // is then checked as it is meant.
        decode_path_in_place(text + 7);
        HandlePresetDownload(instance, text + 7);
    } else {
        SendError(501, "INTERNAL SERVER ERROR", "Bad download request");
    }
    release_instance(instance);
}

void ServerWorker::HandlePresetDownload(Instance* instance, const char* text) {
    const size_t n = std::strlen(text);
    // A preset file by its file name, or a built-in preset by the name the
    // list shows (compared whole, so no path can be named this way).
    const bool file_name =
        ends_with_nocase(text, n, ".kvz") || ends_with_nocase(text, n, ".kvs") || ends_with_nocase(text, n, ".kvx");
    const char* shown = text[0] == '/' ? text + 1 : text;  // the name after "/preset/"
    const bool listed_name = !file_name && shown[0] != '\0' && !std::strpbrk(shown, "/\\:");
    if (!file_name && !listed_name) {
        SendError(403, "FORBIDDEN", "No access to this URL!");
        return;
    }
    const char* base = text;
    for (const char* p = text; *p; ++p) {
        if (*p == '/' || *p == ':' || *p == '\\') base = p + 1;
    }
    if (listed_name) base = shown;
    static const char kHead[] =
        "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n\r\n";
    PresetStore* store = instance ? instance->preset_store : nullptr;
    if (!store) {
        SendError(503, "SERVICE UNAVAILABLE", "Presets are not available");
        return;
    }
    if (!store->Lock()) {
        SendError(503, "SERVICE UNAVAILABLE", "Presets are busy, try again");
        return;
    }
    int32_t builtin = -1;
    std::string path;
    bool listed = false;
    for (const PresetEntry* e : store->sortedList) {
        const char* name = e->path;
        const char* cut = std::strrchr(name, '/');
        const bool same = listed_name ? std::strcmp(e->name, base) == 0
                                      : strncasecmp(cut ? cut + 1 : name, base, kPresetPathMax) == 0;
        if (e->builtIn && same) {
            builtin = e->builtInIndex;
            break;
        }
    }
    if (builtin < 0 && file_name && store->PathForName(base, path)) {
        for (const PresetEntry* e : store->sortedList) {
            if (!e->builtIn && path == e->path) listed = true;
        }
    }
    store->Unlock();
    if (listed_name && builtin < 0) {
        // Not a built-in preset's name: refused like any other name that is not a preset file's.
        SendError(403, "FORBIDDEN", "No access to this URL!");
        return;
    }
    const char* data = nullptr;
    size_t size = 0;
    if (builtin >= 0 && builtin_preset_text_of(builtin, &data, &size)) {
        SendText(kHead);
        SendRaw(data, size);
        return;
    }
    const int fd = listed ? open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        SendError(404, "NOT FOUND", "Preset does not exist!");
        return;
    }
    // A settings file that holds the stream key is its owner's alone: a
    // download would hand the key to whoever the web interface admits.
    std::string content;
    char chunk[4096];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) content.append(chunk, size_t(got));
    close(fd);
    if (settings_text_holds_stream_key(content.data(), content.size())) {
        SendError(403, "FORBIDDEN", "This file holds the stream key and is not served");
        return;
    }
    SendText(kHead);
    SendRaw(content.data(), content.size());
}

void ServerWorker::SendFileAndClose(int fd) {
    char chunk[1024];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) break;
        SendRaw(chunk, static_cast<size_t>(got));
    }
    close(fd);
}

bool ServerWorker::ReadBody(size_t length, std::string& body) {
    body.assign(request.get() + carry, static_cast<size_t>(request_length - carry));
    carry = request_length;
    if (body.size() > length) body.resize(length);
    const int64_t deadline = web::now_ms() + web::kUploadLimitMs;
    while (body.size() < length) {
        char chunk[16384];
        const size_t got = ReceiveSome(chunk, std::min(sizeof chunk, length - body.size()), deadline);
        if (got == 0) break;
        body.append(chunk, got);
    }
    body_unread = body.size() < length;
    return !body_unread;
}

void ServerWorker::HandleUpload(char* text) {
    static const char kNotSaved[] = "File was not saved";
    const int32_t session = read_session_number(text);
    bool media = false;
    bool preset = false;
    if (std::strncmp(text, "/media", 6) == 0) {
        media = true;
        text += 6;
    }
    if (std::strncmp(text, "/update", 7) == 0) {
        media = true;
        text += 7;
    }
    if (std::strncmp(text, "/preset.kvz", 11) == 0 || std::strncmp(text, "/preset.kvs", 11) == 0) {
        preset = true;
        text += 11;
    }
    if (*text) {
        SendError(404, "NOT FOUND", "Bad formatted request");
        return;
    }
    // Only presets have a place to go: other targets are refused before any
    // of their data is read.
    if (media || !preset) {
        record_error("Error uploading or storing file.");
        SendError(501, "UPLOAD ERROR", kNotSaved);
        return;
    }
    const std::string_view header(request.get(), static_cast<size_t>(body_offset));
    long long length = 0;
    for (size_t at = header.find("Content-Length: "); at != std::string_view::npos;
         at = header.find("Content-Length: ", at + 1)) {
        length = std::strtoll(header.data() + at + 16, nullptr, 10);
    }
    if (length <= 0) {
        SendError(501, "INTERNAL SERVER ERROR", "No data received!");
        return;
    }
    if (length >= kUploadLimit) {
        SendError(501, "INTERNAL SERVER ERROR", "Unexpectedly large amount of data received!");
        return;
    }
    // The whole body fits the frame buffer's size twice over; it is read
    // before the instance is taken, so a slow client holds no lock.
    std::string body;
    if (!ReadBody(static_cast<size_t>(length), body) || length <= 65) {
        SendError(501, "INTERNAL SERVER ERROR", "Not all data arrived!");
        return;
    }
    web::MultipartHead head;
    if (!web::read_multipart_head(body, head)) {
        SendError(501, "UPLOAD ERROR", kNotSaved);
        return;
    }
    const std::string marker = web::closing_marker(head);
    const size_t end = body.find(marker, head.data_start);
    if (end == std::string::npos) {
        record_error("Error uploading or storing file.");
        SendError(501, "UPLOAD ERROR", kNotSaved);
        return;
    }

    if (!MayChange(session == INT32_MIN ? -1 : server->sessions.Lookup(session))) {
        SendError(401, "UNAUTHORIZED", kLocked);
        return;
    }
    // Only a settings file is stored: anything else (random bytes, an image)
    // would stand in the list as a preset that sets nothing when loaded.
    std::string why;
    if (!is_settings_text(body.data() + head.data_start, end - head.data_start, why)) {
        const std::string text = "Preset upload refused: " + why + ", not a settings file.";
        Instance* listed = take_instance(server->instance_index);
        if (listed && listed->model) listed->model->AddMessage(text.c_str(), 0);
        release_instance(listed);
        SendError(400, "BAD REQUEST", text.c_str());
        return;
    }

    Instance* instance = take_instance(server->instance_index);
    PresetStore* store = instance ? instance->preset_store : nullptr;
    if (!store || !instance->model || store->folder[0] == '\0') {
        release_instance(instance);
        record_error("Error uploading or storing file.");
        SendError(501, "UPLOAD ERROR", kNotSaved);
        return;
    }
    // The folder's bound: past it the upload is refused and the message
    // list says why (the sender may not see the reply page).
    int32_t files = 0;
    int64_t bytes = 0;
    preset_folder_use(store->folder, files, bytes);
    const int64_t size = static_cast<int64_t>(end - head.data_start);
    if (files + 1 > kStoredPresetLimit || bytes + size > kStoredPresetBytesLimit) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "Preset upload refused: the preset folder may hold %d presets of %lld MB together. "
                      "Delete presets to make room.",
                      kStoredPresetLimit, static_cast<long long>(kStoredPresetBytesLimit >> 20));
        instance->model->AddMessage(text, 0);
        release_instance(instance);
        SendError(501, "UPLOAD ERROR", kNotSaved);
        return;
    }
    // The file goes to a new file of a random name first (created
    // exclusively, so it can replace nothing), is read back by the settings
    // reader and only then stored under a name of its own.
    std::string temporary = std::string(store->folder) + ".upload-XXXXXX";
    const int fd = mkstemp(temporary.data());
    bool written = fd >= 0;
    if (written) {
        const char* p = body.data() + head.data_start;
        size_t left = end - head.data_start;
        while (left > 0 && written) {
            const ssize_t n = write(fd, p, left);
            if (n <= 0) written = false;
            else {
                p += n;
                left -= static_cast<size_t>(n);
            }
        }
        if (close(fd) != 0) written = false;
    }
    if (!written) {
        if (fd >= 0) unlink(temporary.c_str());
        release_instance(instance);
        record_error("Error uploading or storing file.");
        SendError(501, "UPLOAD ERROR", kNotSaved);
        return;
    }
    SettingsDoc doc;
    if (!load_settings_file(temporary.c_str(), doc)) {
        std::fputs("Could not parse preset file\n", stderr);
    } else {
        PresetEntry info;
        read_preset_info(store->rights, head.base_name.c_str(), doc, info, false);
        const std::string name = timestamped_preset_name(store->folder, info.name, info.date);
        doc.SetValue("Preset info", "Name", info.name, true);
        doc.SetValue("Preset info", "Author", info.author, true);
        doc.SetValue("Preset info", "Date", std::to_string(info.date), true);
        std::string text;
        doc.ToText(text);
        if (name.empty() || !safe_write_file(name, text) || !store->Rescan(name.c_str())) {
            std::fputs("Could not export new preset\n", stderr);
        } else if (Widget* list = instance->model->GetWidget(ID_ENUMACTION_PRESETBREVAN)) {
            list->MarkChangedAll(false);
        }
    }
    if (unlink(temporary.c_str()) != 0) std::fprintf(stderr, "Deleting %s failed\n", temporary.c_str());
    release_instance(instance);
    SendText("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-store\r\n\r\n"
             "<script language=\"JavaScript\">document.location=\"../../../top/\";</script>\n");
}

void ServerWorker::HandleSaveSettings(char* text) {
    const int32_t session = read_session_number(text);
    if (std::strcmp(text, "/settings") != 0) {
        SendError(404, "NOT FOUND", "Bad formatted request");
        return;
    }
    if (!MayChange(session == INT32_MIN ? -1 : server->sessions.Lookup(session))) {
        SendError(401, "UNAUTHORIZED", kLocked);
        return;
    }
    Instance* instance = take_instance(server->instance_index);
    if (!instance || !instance->model) {
        release_instance(instance);
        SendError(503, "SERVICE UNAVAILABLE", "The settings model is not available yet, try again");
        return;
    }
    std::string message;
    bool saved = false;
    if (instance->settings_save_path.empty()) {
        message = "Settings not saved: the program was started without a settings file (-s FILE) to save them "
                  "into. Save them as a preset instead.";
    } else {
        const std::string& path = instance->settings_save_path;
        const char* cut = std::strrchr(path.c_str(), '/');
        const std::string shown = cut ? cut + 1 : path;
        std::string reason;
        // The file as it was (its comments, its order) stays beside it as
        // "<file>.bak"; the new one is written beside it and renamed over
        // it, so it is complete or left as it was.
        std::string before;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char chunk[16384];
            for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) before.append(chunk, size_t(got));
            close(fd);
        }
        if (!before.empty() && !safe_write_file(path + ".bak", before)) {
            reason = "its backup " + shown + ".bak could not be written";
        } else if (parset_save_settings(*instance, path.c_str(), false, &reason)) {
            saved = true;
            instance->settings_dirty.store(false);
            // The saved settings are the reference of the "unsaved changes" mark.
            on_air_kept(*instance, "");
        }
        if (saved) {
            message = "Settings saved to " + shown + " (the file before is " + shown + ".bak).";
        } else {
            if (reason.empty()) reason = "the file could not be written";
            message = "Settings not saved to " + shown + ": " + reason + ".";
        }
    }
    instance->model->AddMessage(message.c_str(), 0);
    release_instance(instance);
    if (saved) {
        SendText("HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-store\r\n\r\n");
        SendText(message.c_str());
    } else {
        SendError(409, "CONFLICT", message.c_str());
    }
}

void ServerWorker::HandleLogin(char* text) {
    const int32_t session = read_session_number(text);
    const int32_t view = session == INT32_MIN ? -1 : server->sessions.Lookup(session);
    if (*text || view < 0 || view >= web::SessionTable::kRemoteView) {
        SendError(409, "SESSION ERROR", kSessionGone);
        return;
    }
    std::string hash;
    {
        Instance* instance = take_instance(server->instance_index);
        if (instance) hash = instance->web_password_hash;
        release_instance(instance);
    }
    if (hash.empty()) {
        SendText("HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-store\r\n\r\n"
                 "No password is set: every view may change settings.");
        return;
    }
    // The body is the password; it is read whole (a password is short) and
    // never logged.
    const std::string_view header(request.get(), static_cast<size_t>(body_offset));
    std::string_view declared;
    long long length = -1;
    if (web::find_header(header, "Content-Length", declared)) length = std::strtoll(std::string(declared).c_str(), nullptr, 10);
    if (length < 0 || length > 1024) {
        SendError(400, "BAD REQUEST", "The password goes in the body of the request (at most 1024 bytes).");
        return;
    }
    std::string password;
    const bool ok = ReadBody(static_cast<size_t>(length), password) && password_matches(hash, password);
    sodium_memzero(password.data(), password.size());
    if (!ok) {
        SendError(401, "UNAUTHORIZED", "Wrong password: the view stays locked.");
        return;
    }
    server->unlocked_views[view].store(1, std::memory_order_release);
    SendText("HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-store\r\n\r\n"
             "Unlocked: this view may change settings.");
}
