// Creator step of the web interface, I/O and codec stream pages: the whole
// group is made by hand (pages/stream_pages.cpp).
#include <cstring>

#include "pages/page_creator.h"
#include "pages/stream_pages.h"

namespace {

void web_io_stream_pages(PageContext& ctx, Widget*, const PageRow&, const RowPos&) { create_web_io_stream_pages(ctx); }

constexpr PageHookEntry kWebIoStreamHooks[] = {
    {"web_io_stream_pages", web_io_stream_pages},
};

}  // namespace

PageHook find_web_io_stream_hook(const char* name) {
    for (const PageHookEntry& e : kWebIoStreamHooks)
        if (std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
