# Running the build's own programs on the build machine.
#
# In a native build a program runs as it is. In a cross build (the toolchain
# file sets CMAKE_CROSSCOMPILING_EMULATOR) CMake itself puts the emulator in
# front of a custom command or test whose COMMAND names a program target; a
# path that a test or a script hands to another program (the file processor
# that a Python test starts, the receiver that a test program runs) has no
# such prefix. kv_run_path(<var> <target>) gives that path: the program itself
# in a native build, and in a cross build a shell script beside it,
# run/<target>, that starts it under the emulator with its arguments. The
# machine then needs no handler that starts foreign programs by itself
# (binfmt_misc), and the emulated programs start the scripts as they would
# the programs. The program's argv[0] is its name, as a caller that starts
# it by name gives it (the kernel hands a script its own path instead of the
# caller's argv[0]; the command line's usage text shows that name).
#
# A test program that starts itself again (GoogleTest's "threadsafe" death
# tests run their child by the program's argv[0]) would find an aarch64
# program that this machine cannot start: kv_self_start_emulator(<var>
# <target> <emulator>) gives the emulator command with the target's script
# as its argv[0], so that the new start goes through the emulator too.
set(KV_EMULATOR "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " KV_EMULATOR)
endif()

function(kv_run_path var target)
  if(KV_EMULATOR STREQUAL "")
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(script ${PROJECT_BINARY_DIR}/run/${target})
  get_property(done GLOBAL PROPERTY KV_RUN_SCRIPT_${target})
  if(NOT done)
    file(GENERATE OUTPUT ${script}
         CONTENT "#!/bin/sh\nexec ${KV_EMULATOR} -0 ${target} \"$<TARGET_FILE:${target}>\" \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set_property(GLOBAL PROPERTY KV_RUN_SCRIPT_${target} TRUE)
  endif()
  set(${var} ${script} PARENT_SCOPE)
endfunction()

function(kv_self_start_emulator var target emulator)
  kv_run_path(script ${target})
  set(${var} ${emulator} -0 ${script} PARENT_SCOPE)
endfunction()

# All threads of an emulated program on one processor of the machine.
# qemu-user keeps the order of a store-release and a later load-acquire of
# another address (AArch64's STLR then LDAR, what g++ makes of a sequentially
# consistent store and load) only between threads on one host processor: it
# puts the host's barrier before the store and after the load, none between
# them, so on an x86-64 host the store can wait in one processor's store
# buffer while the load reads memory. A pair of threads that each store a flag
# and read the other's (the stage hand-off's pass and wait) can then both read
# the old value, and a waiter sleeps on a stage that was passed. On one host
# processor every thread sees the others' stores in order.
# kv_one_processor_emulator(<var>) gives the emulator command that runs a
# program so (kv_test's EMULATE_ON_ONE_PROCESSOR sets it as the program's
# CROSSCOMPILING_EMULATOR before its tests are listed): each run takes one of
# the processors the emulator may use, chosen by its process id so that runs
# beside each other spread over them.
function(kv_one_processor_emulator var)
  set(script ${PROJECT_BINARY_DIR}/run/one-processor-emulator)
  get_property(done GLOBAL PROPERTY KV_ONE_PROCESSOR_SCRIPT)
  if(NOT done)
    set(pick "/^Cpus_allowed_list:/ {
    n = split($2, ranges, \",\"); count = 0
    for (i = 1; i <= n; i++) { m = split(ranges[i], r, \"-\"); for (c = r[1]; c <= r[m]; c++) cpus[count++] = c }
    print cpus[pick % count]
}")
    file(GENERATE OUTPUT ${script}
         CONTENT "#!/bin/sh\ncpu=$(awk -v pick=$$ '${pick}' /proc/self/status)\nexec taskset -c \"$cpu\" ${KV_EMULATOR} \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set_property(GLOBAL PROPERTY KV_ONE_PROCESSOR_SCRIPT TRUE)
  endif()
  set(${var} ${script} PARENT_SCOPE)
endfunction()

# Time-outs. Under the emulator a program runs some ten to fifty times
# slower than on the build machine (measured with qemu-user: the DSP tests
# 11 times, the web structure's model 23 times, a whole-program run about 50
# times in processor time), so a cross build multiplies every test's time-out
# by KV_TIMEOUT_SCALE. The test programs' shards of hundreds of cases are the
# longest tests there: on a machine loaded by other builds (the emulated tests
# at nice 10) they took up to 1,900 s, 15 to 170 times their native time, so
# the factor leaves them three times that.
# kv_test and kv_schedule (tests/CMakeLists.txt) have it done at the end of
# their folder.
if(KV_EMULATOR STREQUAL "")
  set(KV_TIMEOUT_SCALE 1)
else()
  set(KV_TIMEOUT_SCALE 20 CACHE STRING "Factor of the tests' time-outs in an emulated (cross) build")
endif()

function(kv_scale_folder_timeouts)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT seconds)
    if(seconds)
      math(EXPR seconds "${seconds} * ${KV_TIMEOUT_SCALE}")
      set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds})
    endif()
  endforeach()
endfunction()

function(kv_scale_timeouts_here)
  if(KV_TIMEOUT_SCALE EQUAL 1)
    return()
  endif()
  get_property(deferred DIRECTORY PROPERTY KV_TIMEOUTS_SCALED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY KV_TIMEOUTS_SCALED TRUE)
    cmake_language(DEFER CALL kv_scale_folder_timeouts)
  endif()
endfunction()
