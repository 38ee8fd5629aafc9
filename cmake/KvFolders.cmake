# kv_folder_library(<target> <folder> [DEPS <targets>...])
# One static library per source folder: every .cpp directly in src/<folder>.
# DEPS lists the libraries of the folders below it that it calls.
function(kv_folder_library name folder)
  cmake_parse_arguments(KF "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
  kv_library(${name} ${_sources})
  if(KF_DEPS)
    target_link_libraries(${name} PUBLIC ${KF_DEPS})
  endif()
endfunction()
