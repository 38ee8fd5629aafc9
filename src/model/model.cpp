#include "model/model.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "model/widget_types.h"
#include "model/widgets/message_list.h"
#include "runtime/cpu_presets.h"

namespace {

// True when the name is longer than four characters and ends in ".kvl" in any
// letter case.
bool has_language_extension(const std::string& name) {
    return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".kvl") == 0;
}

}  // namespace

Model::Model(ModelHost* instance_, const ModelBuildSteps& steps_) : instance(instance_), steps(steps_) {
    // A clear Model.
    std::fill(std::begin(index_by_id), std::end(index_by_id), -1);
    std::fill(std::begin(widget_by_id), std::end(widget_by_id), nullptr);
    std::memset(view_text, 0, sizeof(view_text));
    std::memset(scratch_text, 0, sizeof(scratch_text));
    last_page_ids[0] = ID_SUBLEVEL_TOP2;
    last_page_ids[1] = ID_SUBLEVEL_INSTANCES_BLOCKS;
    rds_pages_flag = 1;

    // The Model's recursive mutex.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&model_mutex, &attr);
    pthread_mutexattr_destroy(&attr);

    // Every view may show and edit every kind of widget.
    std::fill(std::begin(view_show_mask), std::end(view_show_mask), -1);
    std::fill(std::begin(view_value_mask), std::end(view_value_mask), -1);

    // CPU preset lists and the core choices.
    if (steps.build_cpu_preset_lists) steps.build_cpu_preset_lists(*this);
    FillCpuCoreList();

    // Network interfaces of the codec stream destinations.
    FillInterfaceList();

    // Languages.
    FillLanguageList();

    // Set before the pages are made: the page creators read it.
    stream_page_flag = 1;

    // Pages and widgets, in their fixed order.
    if (steps.create_all_pages) steps.create_all_pages(*this);

    // Reset menu.
    if (steps.build_reset_menu) steps.build_reset_menu(*this);

    // Band layouts with their default crossover frequencies.
    if (steps.refresh_band_layouts) steps.refresh_band_layouts(*this, true);

    // Every widget's per-view flags follow the view masks and pages just made.
    UpdateAllViewFlags();
}

Model::~Model() {
    for (Widget*& slot : widgets) {
        Widget* widget = slot;
        slot = nullptr;
        delete widget;
    }
    std::fill(std::begin(widget_by_id), std::end(widget_by_id), nullptr);
    pthread_mutex_destroy(&model_mutex);
}

void Model::AddWidget(Widget* widget, int32_t creation_index) {
    widgets.push_back(widget);
    if (!widget) return;
    const int32_t wid = widget->id;
    if (static_cast<uint32_t>(wid) < static_cast<uint32_t>(ID_IDCOUNT) && !widget_by_id[wid]) {
        widget_by_id[wid] = widget;
        index_by_id[wid] = creation_index;
    }
}

namespace {

// The text of a format whose only conversion is one plain "%d" (any "%%"
// printing one percent sign), as printf makes it; false for any other format
// or one too long for the fast way, which printf then makes.
bool print_plain_decimal(char* out, size_t capacity, const char* format, int32_t value) {
    size_t k = 0;
    bool converted = false;
    for (const char* s = format; *s; ++s) {
        if (k + 16 >= capacity) return false;
        if (*s != '%') {
            out[k++] = *s;
            continue;
        }
        if (s[1] == '%') {
            out[k++] = '%';
            ++s;
            continue;
        }
        if (s[1] != 'd' || converted) return false;
        converted = true;
        ++s;
        // The room check above leaves 16 bytes: an int32 takes at most 11.
        k = static_cast<size_t>(std::to_chars(out + k, out + capacity, value).ptr - out);
    }
    out[k] = '\0';
    return true;
}

}  // namespace

const char* Model::ScratchPrintf(const char* format, const int32_t* value) {
    char* text = scratch_text[scratch_next];
    scratch_next = (scratch_next + 1) & (kScratchTextCount - 1);
    if (!print_plain_decimal(text, kModelTextMax + 1, format, *value)) std::snprintf(text, kModelTextMax + 1, format, *value);
    return text;
}

const char* Model::ScratchPrintfFloat(const char* format, const float* value) {
    char* text = scratch_text[scratch_next];
    scratch_next = (scratch_next + 1) & (kScratchTextCount - 1);
    std::snprintf(text, kModelTextMax + 1, format, static_cast<double>(*value));
    return text;
}

const char* Model::ScratchPrintfText(const char* format, const char* const* value) {
    char* text = scratch_text[scratch_next];
    scratch_next = (scratch_next + 1) & (kScratchTextCount - 1);
    std::snprintf(text, kModelTextMax, format, *value);
    return text;
}

void Model::UpdateAllViewFlags() {
    for (Widget* widget : widgets) {
        if (widget) widget->UpdateViewFlags();
    }
}

void Model::InitWidgetViews() {
    if (!steps.init_list_manager_rows) return;
    for (Widget* widget : widgets) {
        if (widget && widget->type == TYPE_LISTMANAGER) steps.init_list_manager_rows(*widget);
    }
}

void Model::FillCpuCoreList() {
    OptionVector& list = cpu_lists[3];
    list.Clear();
    list.Append(1022, "Any", "Any");
    const int32_t cores = std::min<int32_t>(online_processor_count, 32);
    for (int32_t i = 0; i < cores; ++i) {
        const std::string text = std::to_string(i);
        list.Append(i, text, text);
    }
    list.Append(1023, "Use mask", "Use mask");
}

void Model::FillInterfaceList() {
    // Every choice goes to the end; a full list ignores further ones.
    auto add = [this](int32_t value, const char* name) {
        interface_list.Insert(interface_list.Count(), value, name, name);
    };
    interface_list.Clear();
    add(0, "Automatic");
    if (!instance) return;
    const int32_t count = instance->NetworkInterfaceCount();
    const bool dulm = instance->IsDulmEdition();
    for (int32_t i = 0; i < count; ++i) {
        std::string name, address, other;
        if (!instance->NetworkInterfaceAddress(i, name, address, other)) continue;
        if (address.empty()) continue;
        in_addr parsed{};
        // An address text that is not dotted IPv4 has no value to offer.
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;
        const int32_t value = static_cast<int32_t>(ntohl(parsed.s_addr));
        const char* shown_name = name.c_str();
        if (dulm) {
            if (name == "bond0") shown_name = "ETH 1/2";
            else if (name == "enp5s0") shown_name = "ETH 4";
            else continue;
        }
        add(value, shown_name);
    }
}

void Model::FillLanguageList() {
    language_list.Clear();
    auto add = [this](const std::string& name) {
        language_list.Append(language_list.Count(), name, name);
    };
    add("Standard (English)");
    for (int32_t i = 0; i < steps.builtin_language_count; ++i) {
        const char* file = steps.builtin_language_names ? steps.builtin_language_names[i] : nullptr;
        if (!file) continue;
        std::string name = file;
        if (has_language_extension(name)) name.resize(name.size() - 4);
        add(name);
    }
    if (!instance) return;
    const std::string folder = instance->LanguageFolder();
    if (folder.empty()) return;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (!has_language_extension(name)) continue;
        name.resize(name.size() - 4);
        add(name);
    }
    closedir(dir);
}

const char* check_key8(const char* key) {
    if (strnlen(key, 9) >= 9) std::fprintf(stderr, "%s\n", key);
    return key;
}
