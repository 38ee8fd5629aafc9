// The codec stream output holder (see nimbrel_output.h).
#include "codec/nimbrel_output.h"

NimbrelOutput::NimbrelOutput(void* stream_settings_) : stream_settings(stream_settings_) {}

int32_t NimbrelOutput::RefreshInterfaces() { return 0; }
