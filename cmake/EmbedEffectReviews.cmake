# Writes the reviewed list of settings that do not act
# (data/settings_effect_reviewed.tsv) as one C++ text, for the notes the
# pages show at those settings (settings/effect_notes.h). The list is read
# as it is: the program parses it once when the notes are first asked for.
#
#   cmake -DKV_IN=data/settings_effect_reviewed.tsv -DKV_OUT=effect_reviews_text.inc -P EmbedEffectReviews.cmake
cmake_minimum_required(VERSION 3.25)
foreach(_var KV_IN KV_OUT)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "EmbedEffectReviews.cmake needs -D${_var}=...")
  endif()
endforeach()
file(READ "${KV_IN}" _text)
string(FIND "${_text}" ")kvreview\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "${KV_IN}: holds the text's closing mark )kvreview\"")
endif()
file(WRITE "${KV_OUT}.tmp" "// Generated from data/settings_effect_reviewed.tsv; do not edit.\nR\"kvreview(${_text})kvreview\"\n")
file(RENAME "${KV_OUT}.tmp" "${KV_OUT}")
