# Runs the start-up probe linked in each form (the programs given as
# PROBES, the first linked from the objects as the tool is) and fails
# unless each passes its own checks and all print the same module trace.
separate_arguments(probes UNIX_COMMAND "${PROBES}")
set(first "")
foreach(probe IN LISTS probes)
  execute_process(COMMAND ${probe} OUTPUT_VARIABLE trace RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${probe} failed (${status}); trace ${trace}")
  endif()
  if(first STREQUAL "")
    set(first "${trace}")
    set(first_probe ${probe})
  elseif(NOT trace STREQUAL first)
    message(FATAL_ERROR "${probe} started the units as\n${trace}but ${first_probe} as\n${first}")
  endif()
endforeach()
message(STATUS "the same start-up in every form: ${first}")
