# The browser application's 20 files, gzip-compressed into one table that the
# web server sends as they are (src/web/web_files.cpp).
#
# Sources: src/web/files (page, styles, scripts, images, icons), the structure
# file made from the Model by kelvora-web-structure, and two fonts taken from
# Debian packages (fonts-dseg: the display font; fonts-font-awesome: the icon
# font), stored under the names the page asks for.

set(KV_WEB_SRC ${PROJECT_SOURCE_DIR}/src/web/files)
set(KV_WEB_OUT ${PROJECT_BINARY_DIR}/web_files)
set(KV_FONT_DISPLAY /usr/share/fonts/truetype/dseg/DSEG7Classic-Regular.ttf)
set(KV_FONT_ICONS_TTF /usr/share/fonts-font-awesome/fonts/fontawesome-webfont.ttf)
set(KV_FONT_ICONS_WOFF2 /usr/share/fonts-font-awesome/fonts/fontawesome-webfont.woff2)
foreach(_font ${KV_FONT_DISPLAY} ${KV_FONT_ICONS_TTF} ${KV_FONT_ICONS_WOFF2})
  if(NOT EXISTS ${_font})
    message(FATAL_ERROR "${_font} is missing: run scripts/install-deps (fonts-dseg, fonts-font-awesome)")
  endif()
endforeach()

add_executable(kelvora-web-structure ${PROJECT_SOURCE_DIR}/tools/web_structure.cpp)
target_link_libraries(kelvora-web-structure PRIVATE kv_instance)
# It runs once per build and writes one small file: its own code at -O1 (the
# Model it builds keeps the project flags, in kv_instance and below).
target_compile_options(kelvora-web-structure PRIVATE -O1)
set_target_properties(kelvora-web-structure PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

add_custom_command(
  OUTPUT ${KV_WEB_OUT}/SA.json
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KV_WEB_OUT}
  COMMAND kelvora-web-structure ${KV_WEB_OUT}/SA.json
  DEPENDS kelvora-web-structure
  COMMENT "Structure file of the browser pages from the Model")

# The edition stylesheets are the standard one in another accent colour; they
# are written from it when the build is configured.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KV_WEB_SRC}/css/styles.css)
file(READ ${KV_WEB_SRC}/css/styles.css _kv_styles)
string(FIND "${_kv_styles}" "--accent: #2a7fc9;" _kv_accent_at)
if(_kv_accent_at EQUAL -1)
  message(FATAL_ERROR "css/styles.css: the accent colour \"--accent: #2a7fc9;\" the editions replace is missing")
endif()
foreach(_edition "vek|#8f5bd6" "pirel|#c9532a" "brevan|#3c9a4e" "kvx|#d6a12a")
  string(REPLACE "|" ";" _pair "${_edition}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _colour)
  string(REPLACE "--accent: #2a7fc9;" "--accent: ${_colour};" _css "${_kv_styles}")
  file(CONFIGURE OUTPUT ${KV_WEB_OUT}/css/styles_${_name}.css CONTENT "/* The ${_name} edition: the standard pages in its own colours. */\n${_css}" @ONLY)
endforeach()

# Table order: name in the table | source file.
set(KV_WEB_ENTRIES
  "About.html|${KV_WEB_SRC}/About.html"
  "favicon.ico|${KV_WEB_SRC}/favicon.ico"
  "favicon_pirel.ico|${KV_WEB_SRC}/favicon_pirel.ico"
  "index.html|${KV_WEB_SRC}/index.html"
  "SA.json|${KV_WEB_OUT}/SA.json"
  "css/styles.css|${KV_WEB_SRC}/css/styles.css"
  "css/styles_vek.css|${KV_WEB_OUT}/css/styles_vek.css"
  "css/styles_pirel.css|${KV_WEB_OUT}/css/styles_pirel.css"
  "css/styles_brevan.css|${KV_WEB_OUT}/css/styles_brevan.css"
  "css/styles_kvx.css|${KV_WEB_OUT}/css/styles_kvx.css"
  "fonts/CursedTimerUlil-Aznm.ttf|${KV_FONT_DISPLAY}"
  "fonts/fa-solid-900.ttf|${KV_FONT_ICONS_TTF}"
  "fonts/fa-solid-900.woff2|${KV_FONT_ICONS_WOFF2}"
  "images/logo.svg|${KV_WEB_SRC}/images/logo.svg"
  "images/logo_pirel.svg|${KV_WEB_SRC}/images/logo_pirel.svg"
  "images/logo_brevan.svg|${KV_WEB_SRC}/images/logo_brevan.svg"
  "js/dynamic-min.js|${KV_WEB_SRC}/js/dynamic-min.js"
  "js/console-min.js|${KV_WEB_SRC}/js/console-min.js"
  "js/records-min.js|${KV_WEB_SRC}/js/records-min.js"
  "js/objectsloader-min.js|${KV_WEB_SRC}/js/objectsloader-min.js")

set(_names "")
set(_sources "")
foreach(_entry ${KV_WEB_ENTRIES})
  string(REPLACE "|" ";" _pair "${_entry}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _source)
  list(APPEND _names ${_name})
  list(APPEND _sources ${_source})
endforeach()
string(REPLACE ";" "," _names_arg "${_names}")
string(REPLACE ";" "," _sources_arg "${_sources}")

add_custom_command(
  OUTPUT ${KV_WEB_OUT}/embedded_web_files.cpp
  COMMAND ${CMAKE_COMMAND} -DNAMES=${_names_arg} -DSOURCES=${_sources_arg} -DOUT_DIR=${KV_WEB_OUT}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_web_files.cmake
  DEPENDS ${_sources} ${PROJECT_SOURCE_DIR}/cmake/embed_web_files.cmake
  COMMENT "Compressing the 20 web files into the server's table")
target_sources(kv_web PRIVATE ${KV_WEB_OUT}/embedded_web_files.cpp)
