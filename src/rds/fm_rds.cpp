// The RDS encoder and the FM pilot and RDS object (see fm_rds.h).
#include "rds/fm_rds.h"

#include <cstdio>

#include "runtime/aligned_alloc.h"

void* RdsEncoder::operator new(size_t bytes) noexcept { return aligned_malloc(bytes, 64, "CLASS"); }
void RdsEncoder::operator delete(void* block) noexcept { aligned_free(block); }

void RdsEncoder::Init() {
    stereo = false;
    dynamic_text[0][0] = ' ';
    dynamic_text[0][1] = '\0';
    dynamic_text[1][0] = ' ';
    dynamic_text[1][1] = '\0';
    initialised = true;
}

void RdsEncoder::SetStereo(bool on) { stereo = on; }

void RdsEncoder::SetDynamicText(int32_t index, const char* text) {
    if (index < 0 || index > 1) return;
    std::snprintf(dynamic_text[index], kRdsTextSize, "%s", text ? text : "");
}

FmRds::FmRds() {
    encoder = new RdsEncoder();
    if (encoder) encoder->Init();
}

FmRds::~FmRds() { delete encoder; }

void FmRds::SetDefaults() {
    pi = 0xFFFF;
    stereo = true;
    dynamic_text[0][0] = '\0';
    dynamic_text[1][0] = '\0';
    if (encoder) encoder->SetStereo(true);
}
