// The text fields of the scheduler page: which field a text widget edits.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pages/system_page_fields.h"
#include "model/identifiers.h"
#include "model/widgets/text_widget.h"
#include "pages/page_row.h"

namespace scheduler_support {

// The field of a text widget (poll file, schedule time i or file i) and its size.
inline char* text_field(SystemSchedulerFields& f, const Widget* w, const RowPos& at, size_t* size) {
    const int32_t i = at.loop_depth ? at.loop[0] : 0;
    if (w && w->id == NOSAVEPARAM_PollStsFileName) {
        *size = sizeof f.poll_file;
        return f.poll_file;
    }
    if (w && w->id == NOSAVEPARAM_PollStsTimeScheduleTime_0 + i) {
        *size = sizeof f.time[0];
        return f.time[i];
    }
    if (w && w->id == NOSAVEPARAM_PollStsTimeScheduleFile_0 + i) {
        *size = sizeof f.file[0];
        return f.file[i];
    }
    std::fprintf(stderr, "scheduler text step runs at %d\n", w ? w->id : -1);
    std::abort();
}

inline void load_text(SystemSchedulerFields& f, Widget* w, const RowPos& at) {
    size_t size = 0;
    const char* field = text_field(f, w, at, &size);
    char text[sizeof f.file[0]];
    std::memcpy(text, field, size);
    text[size - 1] = 0;
    static_cast<StringWidget*>(w)->SetTextResetChildren(text);
}

}  // namespace scheduler_support
