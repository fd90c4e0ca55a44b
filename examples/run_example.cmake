# Runs vek_host from a fresh directory of its own (so that no control file of
# an earlier run is found there), with vek_peer and any further FILES copied
# beside it, and checks its exit status and output.
#
#   cmake -DHOST=... -DPEER=... [-DFILES=a|b] -DWORK=DIR [-DEMULATOR=...]
#         -DARGS="--rounds 3" -DSTATUS=0 -DOUTPUT=REGEX -P run_example.cmake
foreach(var HOST PEER WORK STATUS OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_example.cmake: ${var} not given")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
string(REPLACE "|" ";" files "${FILES}")
file(COPY "${HOST}" "${PEER}" ${files} DESTINATION "${WORK}")
get_filename_component(host_name "${HOST}" NAME)
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${EMULATOR} "${WORK}/${host_name}" ${args}
                WORKING_DIRECTORY "${WORK}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 100)
message("${out}")
if(NOT "${status}" STREQUAL "${STATUS}")
  message(FATAL_ERROR "vek_host ended with ${status}, expected ${STATUS}")
endif()
if(NOT out MATCHES "${OUTPUT}")
  message(FATAL_ERROR "vek_host's output does not match: ${OUTPUT}")
endif()
file(REMOVE_RECURSE "${WORK}")
