// The RDS side of a parameter set in its least form: the RDS encoder with its
// two dynamic texts, and the FM pilot and RDS object that owns it. The
// parameter set owns the FmRds; the instance build makes it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t kRdsTextSize = 8193;  // 8,192 characters and a terminator

class RdsEncoder {
public:
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;
    // Text buffers and group generators in their initial state (no threads).
    void Init();
    void SetStereo(bool stereo);
    // Takes a dynamic text (template form) for item `index` (0 or 1).
    void SetDynamicText(int32_t index, const char* text);

    bool initialised = false;
    bool stereo = false;
    char dynamic_text[2][kRdsTextSize] = {};
};

class FmRds {
public:
    FmRds();
    ~FmRds();
    FmRds(const FmRds&) = delete;
    FmRds& operator=(const FmRds&) = delete;

    // PI 0xFFFF, stereo on, empty texts.
    void SetDefaults();

    RdsEncoder* encoder = nullptr;  // owned
    uint16_t pi = 0;
    bool stereo = false;
    char dynamic_text[2][kRdsTextSize] = {};  // the two default dynamic texts
};
