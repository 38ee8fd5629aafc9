# Compiler flags of a fuzzing build (KV_BUILD_FUZZ): clang only. The folders
# that hold parsers of outside input (KV_FUZZ_INSTRUMENTED, applied by
# kv_fuzz_instrument after the libraries exist) and the fuzz targets get the
# fuzzer's coverage hooks, AddressSanitizer and UndefinedBehaviorSanitizer;
# the signal-processing libraries below them are built plainly (-O1, no debug
# information), which halves the build and does not narrow what is fuzzed.
# Every program links the sanitizer runtimes; only the fuzz targets link the
# fuzzer's main.
set(KV_FUZZ_INSTRUMENTED kv_runtime kv_engine kv_model kv_settings kv_instance kv_cli)
# The RDS texts and files and the stream key and GNSS readers of the codec.
list(APPEND KV_FUZZ_INSTRUMENTED kv_rds kv_codec)
if(KV_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KV_BUILD_FUZZ needs clang (configure with CC=clang CXX=clang++)")
  endif()
  if(NOT KV_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KV_BUILD_FUZZ brings its own sanitizers; leave KV_SANITIZE empty")
  endif()
  set(KV_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Gives every library of the source tree its fuzzing flags (call after src/).
function(kv_fuzz_instrument)
  get_property(targets DIRECTORY ${PROJECT_SOURCE_DIR}/src PROPERTY BUILDSYSTEM_TARGETS)
  foreach(sub runtime model pages cli)
    get_property(more DIRECTORY ${PROJECT_SOURCE_DIR}/src/${sub} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${more})
  endforeach()
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    if(t IN_LIST KV_FUZZ_INSTRUMENTED)
      target_compile_options(${t} PRIVATE ${KV_FUZZ_FLAGS})
    else()
      target_compile_options(${t} PRIVATE -O1 -g0)
    endif()
  endforeach()
endfunction()
