// The codec stream output holder of a parameter set in its least form: the
// codec stream settings it sends with and the codec handle (none yet). Made
// by the instance build when the codec side is asked for and allowed.
#pragma once

#include <cstdint>

class NimbrelOutput {
public:
    explicit NimbrelOutput(void* stream_settings);
    // Network interfaces of the codec sender (none without a codec context).
    int32_t RefreshInterfaces();

    void* stream_settings;    // the codec stream settings of the settings record (not owned)
    void* handle = nullptr;   // the codec handle (none yet)
};
