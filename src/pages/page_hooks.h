// Hooks of the processing pages. A group's hand-written steps live in
// src/pages/hooks_<group>.cpp, which defines
//     PageHook find_<group>_hook(const char* name);   // null: not one of this group's
// The generated code of the group asks it first, then the shared hooks
// (find_page_hook). A hook's signature is PageHook (page_creator.h).
#pragma once

#include "pages/page_creator.h"
