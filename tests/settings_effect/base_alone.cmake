# A setting's base must not depend on which other settings share the run: the
# --list line of one setting judged alone equals its line in a run of its whole
# section. Nor on how the trials of the bases are shared out: the section's list
# from one worker equals the list from three. Called with TOOL, PROGRAM, DATA,
# SECTION (an --only glob) and SETTING (an --only glob naming one setting).
function(list_bases only jobs result)
  execute_process(COMMAND "${TOOL}" --kelvora "${PROGRAM}" --data "${DATA}" --all --list --only "${only}" --jobs ${jobs}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "--list --only '${only}' failed (${rc})")
  endif()
  set(${result} "${out}" PARENT_SCOPE)
endfunction()
list_bases("${SECTION}" 3 in_section)
list_bases("${SECTION}" 1 one_worker)
if(NOT one_worker STREQUAL in_section)
  message(FATAL_ERROR "the bases differ between trials in one worker and in three.\nOne:\n${one_worker}\nThree:\n${in_section}")
endif()
list_bases("${SETTING}" 3 alone)
string(STRIP "${alone}" alone)
if(alone STREQUAL "" OR alone MATCHES "\n")
  message(FATAL_ERROR "'${SETTING}' names not exactly one setting:\n${alone}")
endif()
string(FIND "${in_section}" "${alone}\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the base differs between a run of the setting alone and a run of its section.\nAlone:\n${alone}\nIn the section run:\n${in_section}")
endif()
