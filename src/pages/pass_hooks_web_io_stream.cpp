// The four walks of the web interface, I/O and codec stream pages, written by
// hand (pages/stream_pages.cpp) and run from the group's step row.
#include <cstring>

#include "pages/pass_api.h"
#include "pages/stream_pages.h"

namespace {

void web_io_stream_walk(PassContext& ctx, Widget*, const PageRow&, const RowPos&) {
    walk_web_io_stream_pages(ctx.walk);
}

constexpr PassHookEntry kWebIoStreamPassHooks[] = {
    {"web_io_stream_walk", web_io_stream_walk},
};

}  // namespace

PassHook find_web_io_stream_pass_hook(const char* name) {
    for (const PassHookEntry& e : kWebIoStreamPassHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
