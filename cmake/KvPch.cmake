# Precompiled headers. Most of what an upper-layer source (model, pages,
# settings, instance, web, command line, tools) costs to compile is reading the
# standard library headers that the model's headers pull in; those libraries
# read them once, into one precompiled header made with kv_model that all of
# their sources load (the page sources have their own, which also holds the
# Model's headers). The test programs share one precompiled header (GoogleTest and the same
# standard headers), made with kv_test_support (tests/CMakeLists.txt).
# The processing libraries (runtime, dsp, modules, chain, engine, codec, rds)
# take none: their sources see exactly the headers they include. The one
# exception, the adaptive kernel member groups, precompile the single header
# each of them includes (src/CMakeLists.txt), so they too see exactly that.
# -DKV_PCH=OFF compiles every source from its own includes, which also shows an
# include that a source relies on without naming it.
option(KV_PCH "Precompile the standard headers of the upper libraries and the test programs" ON)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KV_PCH OFF)
endif()

set(KV_PCH_STD_HEADERS <algorithm> <array> <atomic> <cmath> <cstdint> <cstdio> <cstdlib> <cstring>
    <functional> <map> <memory> <ostream> <set> <span> <string> <string_view> <unordered_map> <vector>)

# kv_precompile_std(<target>... [REUSE_FROM <from>]): the standard headers
# above, precompiled once per target; with REUSE_FROM the targets load <from>'s
# copy instead (the upper libraries and tools share one set of flags, so one
# copy serves all; each copy took as long to make as three or four of their
# sources).
function(kv_precompile_std)
  cmake_parse_arguments(KP "" "REUSE_FROM" "" ${ARGN})
  if(KV_PCH)
    foreach(t ${KP_UNPARSED_ARGUMENTS})
      if(KP_REUSE_FROM)
        target_precompile_headers(${t} REUSE_FROM ${KP_REUSE_FROM})
      else()
        target_precompile_headers(${t} PRIVATE ${KV_PCH_STD_HEADERS})
      endif()
    endforeach()
  endif()
endfunction()
