// Moved to chain/processing_fields_bass.h (DspSettings::page_fields); kept so the pages include it as before.
#pragma once

#include "chain/processing_fields_bass.h"
