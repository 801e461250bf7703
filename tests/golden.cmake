# SPDX-License-Identifier: MIT
# Converts one sample picture with the built converter and compares the
# program file, the preview and the standard-error text byte for byte with
# the expected files.
#   cmake -DVICFIT=<binary> [-DEMULATOR=<command>] -DDATA=<dir> -DCASE=<name> -DOUT=<dir> -P golden.cmake
# EMULATOR, a list, runs the binary of a foreign build.
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(
  COMMAND ${EMULATOR} "${VICFIT}" "${DATA}/${CASE}" "${OUT}/${CASE}" "${OUT}/${CASE}.prg"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_FILE "${OUT}/${CASE}.stderr")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${CASE}: exit status ${status}")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "${CASE}: wrote to standard output")
endif()
foreach(pair "${CASE}.prg;${CASE}.expected.prg" "${CASE}.ppm;${CASE}.expected-preview.ppm"
             "${CASE}.stderr;${CASE}.expected.stderr")
  list(GET pair 0 made)
  list(GET pair 1 expected)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${OUT}/${made}" "${DATA}/${expected}"
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${CASE}: ${made} differs from ${expected}")
  endif()
endforeach()
file(REMOVE_RECURSE "${OUT}")
