# SPDX-License-Identifier: MIT
# Renders a man page with groff as plain text and fails on any warning or
# error, or when the page renders without its NAME and SYNOPSIS sections.
#   cmake -DGROFF=<groff> -DPAGE=<page.1> -P check-man.cmake
if(NOT GROFF OR NOT EXISTS "${GROFF}")
  message(FATAL_ERROR "groff not found (on Debian: apt-get install groff-base)")
endif()
if(NOT EXISTS "${PAGE}")
  message(FATAL_ERROR "no man page at ${PAGE}")
endif()
execute_process(
  COMMAND "${GROFF}" -man -Tutf8 -ww -P-cbou "${PAGE}"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE text
  ERROR_VARIABLE warnings)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff ended with status ${status} on ${PAGE}:\n${warnings}")
endif()
if(NOT warnings STREQUAL "")
  # CMake rewraps the lines of a message unless they are indented; indented,
  # groff's words stay on their lines however long the page's path is.
  string(REGEX REPLACE "([^\n]+)" "  \\1" warnings "${warnings}")
  message(FATAL_ERROR "  groff warned on ${PAGE}:\n${warnings}")
endif()
foreach(section NAME SYNOPSIS)
  if(NOT text MATCHES "\n${section}\n")
    message(FATAL_ERROR "${PAGE} renders without a ${section} section")
  endif()
endforeach()
