# Compiler flags shared by every target.
#
# Several processing steps fix their single-precision arithmetic, so the compiler
# must never contract a*b+c on its own (-ffp-contract=off) or reorder float maths
# (no -ffast-math). Explicit std::fma calls are wanted, so on x86-64 machines with
# hardware FMA we build for x86-64-v3, where std::fma is one instruction.

set(KV_COMMON_FLAGS -ffp-contract=off -fno-strict-aliasing -Wall -Wextra -Wno-unused-parameter)
# With g++ (the release and sanitizer builds) a warning stops the build, so that
# one is fixed where it arises instead of drowning among others. The fuzzing
# build uses clang, which warns about other things; it keeps its warnings as
# warnings. -DKV_WERROR=OFF lets a newer compiler's new warnings through.
if(KV_WERROR AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KV_COMMON_FLAGS -Werror)
endif()
# The FFT's eight-float rows are inline functions of one header, so how a
# target without 256-bit registers would pass them between objects never
# arises; g++ still warns about that calling convention on such builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KV_COMMON_FLAGS -Wno-psabi)
endif()
# g++ collects its own garbage once its heap passes 128 MB and again each time
# it doubles; the large units (the test batches, the kernel member groups) go
# through several collections that find little to free. Starting at 512 MB
# takes 7 to 9 % off their processor time for about 100 MB more memory at the
# peak of the largest unit (some 700 MB). The compiler's memory tuning does not
# change the code it generates.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KV_COMMON_FLAGS --param=ggc-min-heapsize=524288)
endif()
# Release keeps line tables only (-g1): stack traces and sanitizer reports still
# name file and line, at half the compile time of full debug information. Build
# RelWithDebInfo to see local variables in a debugger.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -g1")
set(CMAKE_C_FLAGS_RELEASE "-O2 -g1")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g")
set(CMAKE_CXX_FLAGS_DEBUG "-O0 -g")

set(KV_ARCH_FLAGS "")
if(KV_ARCH STREQUAL "auto")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    set(_kv_has_fma OFF)
    if(EXISTS "/proc/cpuinfo")
      file(READ "/proc/cpuinfo" _kv_cpuinfo LIMIT 8192)
      if(_kv_cpuinfo MATCHES " fma " AND _kv_cpuinfo MATCHES " avx2 " AND _kv_cpuinfo MATCHES " bmi2 ")
        set(_kv_has_fma ON)
      endif()
    endif()
    if(_kv_has_fma)
      set(KV_ARCH_FLAGS -march=x86-64-v3)
    endif()
  endif()
  # aarch64 has fused multiply-add in its base instruction set.
elseif(NOT KV_ARCH STREQUAL "portable")
  message(FATAL_ERROR "KV_ARCH must be auto or portable")
endif()
message(STATUS "Instruction set flags: ${KV_ARCH_FLAGS}")

set(KV_SAN_FLAGS "")
if(KV_SANITIZE STREQUAL "address")
  set(KV_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # With the instrumentation g++ 12 takes the std::function members inside the
  # standard library's regular expressions for possibly uninitialised (the page
  # generator uses them). The note stays visible but does not stop the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND KV_SAN_FLAGS -Wno-error=maybe-uninitialized)
  endif()
elseif(KV_SANITIZE STREQUAL "thread")
  set(KV_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  # g++ notes every std::atomic_thread_fence (the seqlocks of the shared
  # switches and the BS.412 controller) as a point ThreadSanitizer cannot
  # follow. The note stays visible but does not stop the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND KV_SAN_FLAGS -Wno-error=tsan)
  endif()
  # -O1: the instrumented build compiles markedly faster than at -O2 and its
  # runs stay fast enough; races are found on the accesses either level keeps.
  set(CMAKE_CXX_FLAGS_RELEASE "-O1 -g1")
  set(CMAKE_C_FLAGS_RELEASE "-O1 -g1")
elseif(NOT KV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KV_SANITIZE must be empty, address or thread")
endif()

add_compile_options(${KV_COMMON_FLAGS} ${KV_ARCH_FLAGS} ${KV_SAN_FLAGS})
add_link_options(${KV_SAN_FLAGS})

# Linking: the gold linker links a test program in about 60% of the CPU time of
# the default one (half a second less each, over a hundred programs). Taken
# where the compiler accepts it, and not for the sanitizer builds, which keep
# the default linker their runtimes are tested with.
if(KV_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=gold" KV_HAVE_GOLD_LINKER)
  if(KV_HAVE_GOLD_LINKER)
    add_link_options(-fuse-ld=gold)
  endif()
  # The test programs (tests/CMakeLists.txt) link with lld where there is one,
  # on one thread: in 60% of gold's CPU time again. The programs keep gold.
  check_linker_flag(CXX "-fuse-ld=lld" KV_HAVE_LLD_LINKER)
  # The programs are linked at a fixed address: the dynamic loader then has no
  # relocations of their own pointer tables to apply and no pages of them to
  # copy at every start (about 4 ms of each run of the file processor).
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
endif()

# kv_library(name folder sources...): one static library per source folder.
function(kv_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()
