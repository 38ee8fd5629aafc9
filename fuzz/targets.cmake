# The fuzz targets and the libraries each one links (shared by the libFuzzer
# build in fuzz/ and the replay test in tests/fuzz).
set(KV_FUZZ_TARGETS wav command_line widget_text widget_update instance_files settings web_request web_frame web_update web_json web_multipart rds_text settings_report stream_key nmea)
set(KV_FUZZ_LIBS_wav kv_cli)
# The WAV reader stands alone (with the owner rule of the files it replaces,
# settings/safe_save.cpp): its fuzz target compiles it directly instead of
# linking the whole program.
set(KV_FUZZ_SOURCES_wav ${PROJECT_SOURCE_DIR}/src/cli/audio_file.cpp ${PROJECT_SOURCE_DIR}/src/settings/safe_save.cpp)
set(KV_FUZZ_LIBS_command_line kv_cli)
set(KV_FUZZ_LIBS_widget_text kv_model)
set(KV_FUZZ_LIBS_widget_update kv_model)
set(KV_FUZZ_LIBS_instance_files kv_instance)
set(KV_FUZZ_LIBS_settings kv_settings)
set(KV_FUZZ_LIBS_stream_key kv_codec)
set(KV_FUZZ_LIBS_nmea kv_codec)
# The web server's readers stand alone too; the handshake's SHA-1 comes from
# the system's Crypto++ (KV_FUZZ_SYSTEM_LIBS: linked by name).
foreach(t web_request web_frame web_update web_json web_multipart)
  set(KV_FUZZ_LIBS_${t} kv_web)
endforeach()
set(KV_FUZZ_SOURCES_web_request ${PROJECT_SOURCE_DIR}/src/web/web_protocol.cpp)
set(KV_FUZZ_SOURCES_web_frame ${PROJECT_SOURCE_DIR}/src/web/web_protocol.cpp)
set(KV_FUZZ_SYSTEM_LIBS_web_request cryptopp)
set(KV_FUZZ_SYSTEM_LIBS_web_frame cryptopp)
set(KV_FUZZ_SOURCES_web_update ${PROJECT_SOURCE_DIR}/src/web/channels.cpp)
set(KV_FUZZ_SOURCES_web_json ${PROJECT_SOURCE_DIR}/src/web/channels.cpp)
set(KV_FUZZ_SOURCES_web_multipart ${PROJECT_SOURCE_DIR}/src/web/multipart.cpp)
set(KV_FUZZ_LIBS_rds_text kv_rds)
set(KV_FUZZ_LIBS_settings_report kv_cli)
# The Model the program builds (every page, the preset store): JSON values
# applied to its widgets, an uploaded preset as the store lists it.
list(APPEND KV_FUZZ_TARGETS widget_json)
set(KV_FUZZ_LIBS_widget_json kv_instance)
list(APPEND KV_FUZZ_TARGETS preset_list)
set(KV_FUZZ_LIBS_preset_list kv_instance)
# The language-file reader and the language load into a Model.
list(APPEND KV_FUZZ_TARGETS language)
set(KV_FUZZ_LIBS_language kv_pages)
# The files RDS templates insert and splice.
list(APPEND KV_FUZZ_TARGETS rds_files)
set(KV_FUZZ_LIBS_rds_files kv_rds)
set(KV_FUZZ_TARGETS_PREFIXED "")
foreach(t ${KV_FUZZ_TARGETS})
  list(APPEND KV_FUZZ_TARGETS_PREFIXED fuzz_${t})
endforeach()
