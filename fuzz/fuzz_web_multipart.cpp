// Fuzz target: the body of a preset upload: the multipart head, the file
// name's base name and the closing marker's search.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    web::MultipartHead head;
    if (!web::read_multipart_head(body, head)) return 0;
    if (head.data_start > body.size()) __builtin_trap();
    if (head.base_name.empty() || head.base_name.find('/') != std::string::npos) __builtin_trap();
    const size_t end = body.find(web::closing_marker(head), head.data_start);
    (void)end;
    return 0;
}
