# The fuzz targets and the libraries each one links (shared by the libFuzzer
# build in fuzz/ and the replay test in tests/fuzz).
set(KV_FUZZ_TARGETS wav command_line widget_text widget_update instance_files settings settings_report)
set(KV_FUZZ_LIBS_wav kv_cli)
# The WAV reader stands alone: its fuzz target compiles it directly instead of
# linking the whole program.
set(KV_FUZZ_SOURCES_wav ${PROJECT_SOURCE_DIR}/src/cli/audio_file.cpp)
set(KV_FUZZ_LIBS_command_line kv_cli)
set(KV_FUZZ_LIBS_widget_text kv_model)
set(KV_FUZZ_LIBS_widget_update kv_model)
set(KV_FUZZ_LIBS_instance_files kv_instance)
set(KV_FUZZ_LIBS_settings kv_settings)
set(KV_FUZZ_LIBS_settings_report kv_cli)
set(KV_FUZZ_TARGETS_PREFIXED "")
foreach(t ${KV_FUZZ_TARGETS})
  list(APPEND KV_FUZZ_TARGETS_PREFIXED fuzz_${t})
endforeach()
