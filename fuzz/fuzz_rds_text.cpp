// Fuzz target: the RDS texts of the settings. The input is used whole as
// each of: a PS and a RadioText template (expanded segment by segment and
// cut into display items until the template is used up), a frequency list
// (FmRds::ParseAfList), a group sequence with and without '/' separators
// (FmRds::ParseGroupSequence), an EON frequency text and a method-B list.
// Every result must stay within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "fuzz_rds_walk.h"
#include "rds/fm_rds.h"
#include "rds/rds_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* s = text.c_str();   // stops at the first zero byte, as a setting text does

    static auto buffer = std::make_unique<RdsTextBuffer>();
    static auto expander = std::make_unique<RdsTemplate>();
    for (const bool ps : {true, false}) {
        expander->rt_plus = !ps;
        expander->encoding = static_cast<int32_t>(size % 3);
        expander->Set(s);
        buffer->Init(ps ? 8 : 64, ps);
        // Without files a template is used up in no more segments than it has bytes.
        check(kvfuzz::walk_template(*expander, *buffer, ps, kRdsTemplateChars + 1) <= kRdsTemplateChars);
    }

    int32_t codes[64];
    for (int32_t capacity : {1, 8, 64}) {
        const int32_t n = FmRds::ParseAfList(s, codes, capacity);
        check(n <= capacity && (n >= 0 || ~n <= static_cast<int32_t>(std::strlen(s))));
        for (const bool separators : {false, true}) {
            const int32_t g = FmRds::ParseGroupSequence(s, codes, capacity, separators);
            check(g <= capacity && (g >= 0 || ~g <= static_cast<int32_t>(std::strlen(s))));
            for (int32_t i = 0; i < g; ++i) check(codes[i] >= -1 && codes[i] <= 31 && (separators || codes[i] >= 0));
        }
    }

    static auto rds = [] {
        auto r = std::make_unique<FmRds>();
        r->SetDefaults();
        return r;
    }();
    const int32_t eon = rds->SetEonAfText(static_cast<int32_t>(size % 10), s);
    check(eon >= 0 || eon == -3073 || eon == -3074 || eon == -3075 || ~eon <= static_cast<int32_t>(std::strlen(s)));
    const int32_t list = rds->SetAfMethodBList(static_cast<int32_t>(size % 5), static_cast<int32_t>(size % 3), s);
    check(list >= 0 && list < 4 * 1024);
    return 0;
}
