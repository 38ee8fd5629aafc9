/*
 * Offers a base-only module reset and constant, empty network-interface answers.
 */
#include "dsp/core/module_resets.h"

#include <cstring>

#include "runtime/aligned_alloc.h"

// The qualified call bypasses virtual dispatch, so a derived override does not run.
void reset_module_fields(DspModule* module) { module->DspModule::Reset(); }

int32_t no_network_interfaces() { return 0; }

NetworkInterfaceRecord empty_interface_record() { return NetworkInterfaceRecord{"", "", "", -1}; }
