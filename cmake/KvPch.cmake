# Precompiled headers. Most of what a source costs to compile outside its own
# code is reading the standard library headers (in C++20 <memory>, <string>,
# <algorithm> or <thread> each take a tenth to half a second) and, on x86-64,
# the intrinsics header that runtime/simd4.h includes (half a second by itself,
# in every source that uses the four-lane vectors). The libraries and programs
# read them once, into one precompiled header made with kv_runtime that all of
# their sources load (the page sources have their own, which also holds the
# Model's headers). The test programs share one precompiled header (GoogleTest
# and the same headers), made with kv_test_support (tests/CMakeLists.txt).
# The dynamics kernels take the shared one not: their compile time is their own
# templates. The one exception there, the adaptive kernel member groups,
# precompile the single header each of them includes (src/CMakeLists.txt).
# A precompiled header only saves reading: a source compiles to the same code
# with or without it.
# -DKV_PCH=OFF compiles every source from its own includes, which also shows an
# include that a source relies on without naming it. Even the ThreadSanitizer
# programs that `make test` builds (a few dozen units) take 1.6 times the
# processor time without the two precompiled headers.
option(KV_PCH "Precompile the standard headers of the libraries, programs and test programs" ON)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KV_PCH OFF)
endif()

set(KV_PCH_STD_HEADERS <algorithm> <array> <atomic> <cmath> <cstdint> <cstdio> <cstdlib> <cstring>
    <functional> <map> <memory> <ostream> <set> <span> <string> <string_view> <unordered_map> <vector>)
# The libraries' and the test programs' copy also holds the threading headers
# and the intrinsics header. The page sources use neither: their copy keeps
# to the list above (a larger header costs every source that loads it a few
# hundredths of a second more).
set(KV_PCH_LIB_HEADERS ${KV_PCH_STD_HEADERS} <chrono> <condition_variable> <mutex> <thread>)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND KV_PCH_LIB_HEADERS <immintrin.h>)
endif()

# kv_precompile_std(<target>... [REUSE_FROM <from>]): KV_PCH_LIB_HEADERS,
# precompiled once per target; with REUSE_FROM the targets load <from>'s
# copy instead (the libraries and programs share one set of flags, so one
# copy serves all; each copy takes as long to make as three or four of their
# sources).
function(kv_precompile_std)
  cmake_parse_arguments(KP "" "REUSE_FROM" "" ${ARGN})
  if(KV_PCH)
    foreach(t ${KP_UNPARSED_ARGUMENTS})
      if(KP_REUSE_FROM)
        target_precompile_headers(${t} REUSE_FROM ${KP_REUSE_FROM})
      else()
        target_precompile_headers(${t} PRIVATE ${KV_PCH_LIB_HEADERS})
      endif()
    endforeach()
  endif()
endfunction()
