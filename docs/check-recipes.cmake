# SPDX-License-Identifier: MIT
# Checks that the README and the man page give one recipe for the input
# picture. Every ImageMagick command line in them (the README's code blocks,
# the man page as groff renders it, and its Windows text, -rwindows=1) must
# frame the photo at 576 x 416 (-extent 576x416) and then squeeze it to
# 192 x 416 (-resize '192x416!'); the covering one (-resize '576x416^') must
# take the same arguments everywhere, in either shell's quotes; and Windows
# lines (PowerShell and cmd.exe blocks, the Windows text) must run magick,
# never convert, which on Windows is the system's FAT-to-NTFS tool, while
# the man page and shell blocks run convert, ImageMagick 6's name on Debian.
# Fails naming the document and the line, or when a document has no recipe.
#   cmake -DGROFF=<groff> -DPAGE=<vicfit.1> -DREADME=<README.md> -P check-recipes.cmake
if(NOT GROFF OR NOT EXISTS "${GROFF}")
  message(FATAL_ERROR "groff not found (on Debian: apt-get install groff-base)")
endif()
foreach(file PAGE README)
  if(NOT EXISTS "${${file}}")
    message(FATAL_ERROR "no ${file} at ${${file}}")
  endif()
endforeach()

set(failures "")
set(cover_arguments "")
set(cover_source "")

# Checks one command line ("PROGRAM ARGUMENTS") found in `where`, which
# must run `program`.
function(check_command where program line)
  string(REGEX REPLACE "[ \t]+" " " line "${line}")
  string(REPLACE "\"" "'" line "${line}")
  string(STRIP "${line}" line)
  string(FIND "${line}" " " space)
  string(SUBSTRING "${line}" 0 ${space} used)
  math(EXPR space "${space} + 1")
  string(SUBSTRING "${line}" ${space} -1 arguments)
  if(NOT used STREQUAL program)
    list(APPEND failures "${where} runs ${used}, not ${program}: ${line}")
  endif()
  if(NOT arguments MATCHES "-extent 576x416 (.* )?-resize '192x416!'" OR arguments MATCHES "-extent 192x416")
    list(APPEND failures "${where} does not frame at 576x416 and squeeze to 192x416: ${line}")
  endif()
  if(arguments MATCHES "-resize '576x416\\^'")
    if(cover_arguments STREQUAL "")
      set(cover_arguments "${arguments}" PARENT_SCOPE)
      set(cover_source "${where}" PARENT_SCOPE)
    elseif(NOT arguments STREQUAL cover_arguments)
      list(APPEND failures "${where} covers with '${arguments}', ${cover_source} with '${cover_arguments}'")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# The lines of a text as a list: its ; and brackets, which a CMake list
# would take for its own, stand in as words until they are checked.
function(text_lines text out)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<open>" text "${text}")
  string(REPLACE "]" "<close>" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# ---- The man page, as man shows it and as the Windows text ------------------
foreach(variant unix windows)
  set(register 0)
  set(program convert)
  if(variant STREQUAL windows)
    set(register 1)
    set(program magick)
  endif()
  execute_process(
    COMMAND "${GROFF}" -man -Tutf8 -P-cbou -rLL=78n -rHY=0 -rwindows=${register} "${PAGE}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE text
    ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "groff ended with status ${status} on ${PAGE}")
  endif()
  # A command continued with a backslash is one line.
  string(REGEX REPLACE "\\\\\n[ \t]*" " " text "${text}")
  text_lines("${text}" lines)
  set(found 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*(convert|magick) ")
      math(EXPR found "${found} + 1")
      check_command("the man page (${variant})" ${program} "${line}")
    elseif(variant STREQUAL windows AND line MATCHES "convert\\(1\\)")
      list(APPEND failures "the man page (windows) refers to convert(1): ${line}")
    endif()
  endforeach()
  if(found EQUAL 0)
    list(APPEND failures "the man page (${variant}) gives no ImageMagick command")
  endif()
endforeach()

# ---- The README's code blocks -------------------------------------------------
file(READ "${README}" text)
text_lines("${text}" lines)
set(block "")
set(found 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*```([a-z]*)")
    if(block STREQUAL "")
      set(block "${CMAKE_MATCH_1}")
      if(block STREQUAL "")
        set(block text)
      endif()
    else()
      set(block "")
    endif()
  elseif(NOT block STREQUAL "" AND line MATCHES "^[ \t]*(convert|magick) ")
    math(EXPR found "${found} + 1")
    if(block MATCHES "^(powershell|bat)$")
      check_command("README.md (${block})" magick "${line}")
    else()
      check_command("README.md (${block})" convert "${line}")
    endif()
  endif()
endforeach()
if(found EQUAL 0)
  list(APPEND failures "README.md gives no ImageMagick command")
endif()
if(cover_arguments STREQUAL "")
  list(APPEND failures "no recipe covers 576x416 (-resize '576x416^')")
endif()

if(failures)
  list(JOIN failures "\n  " failures)
  string(REPLACE "<semicolon>" ";" failures "${failures}")
  string(REPLACE "<open>" "[" failures "${failures}")
  string(REPLACE "<close>" "]" failures "${failures}")
  message(FATAL_ERROR "  The input recipes disagree:\n  ${failures}")
endif()
