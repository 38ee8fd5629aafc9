// Fuzz target: the update-word and JSON-member readers. The input is a list
// of 32-bit little-endian numbers: the first picks the widget and the path,
// the rest form the update command handed to Widget::ApplyUpdate (numbers[0]
// the command word, then the data) and the CommandReader. For the JSON path
// the bytes after the first number are the value text of the member.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_widgets.h"
#include "model/web_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t head = 0;
    std::memcpy(&head, data, 4);
    std::vector<int32_t> numbers((size - 4) / 4);
    if (!numbers.empty()) std::memcpy(numbers.data(), data + 4, numbers.size() * 4);

    // One model for the whole run: building it costs more than the parse.
    static kvfuzz::WidgetSet& set = *new kvfuzz::WidgetSet;
    const int32_t index = static_cast<int32_t>(head % kvfuzz::kWidgetCount);
    Widget* w = set.widgets[index];
    WebRequest request;
    request.view = static_cast<int32_t>((head >> 8) % 12);
    request.full_reply = (head & 0x10000u) != 0;

    if (head & 0x20000u) {
        // JSON channel: value text for the member, reply into the fixed buffer.
        const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
        static char reply[kJsonReplySize];
        reply[0] = '\0';
        const int32_t id = (head & 0x40000u) ? static_cast<int32_t>(head >> 19) : kvfuzz::kFirstId + index;
        append_json_for_identifier(reply, request, id, set.model->GetWidget(id), text.c_str());
        return 0;
    }

    const int32_t count = numbers.empty() ? 0 : static_cast<int32_t>(numbers.size()) - 1;
    if (!numbers.empty()) w->ApplyUpdate(request, numbers.data(), count);

    // The reader on its own, its cursor driven by the numbers themselves.
    CommandReader reader(numbers.empty() ? nullptr : numbers.data(), count);
    std::string text;
    for (int32_t step = 0; step < 64 && reader.Remaining() > 0; ++step) {
        int32_t v = 0;
        switch (reader.At(reader.Position()) & 3) {
            case 0: reader.Take(v); break;
            case 1: reader.TakePair(v); break;
            default:
                if (!reader.TakeText(text, 300)) reader.Take(v);
                break;
        }
    }

    // The reply the update produced.
    static uint16_t words[16384];
    UpdateWords out{words, static_cast<int32_t>(sizeof words / sizeof words[0]), 0, false};
    w->WriteUpdateIfChanged(request, out);
    return 0;
}
