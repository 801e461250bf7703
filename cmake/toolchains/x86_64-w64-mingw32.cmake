# SPDX-License-Identifier: MIT
# 64-bit Windows, cross-built with Debian's MinGW-w64 compiler in its POSIX
# threads flavour (g++-mingw-w64-x86-64-posix). Programs run under Wine.
#   cmake -B build-windows --toolchain cmake/toolchains/x86_64-w64-mingw32.cmake
#
# The programs are linked statically, libstdc++, libgcc and winpthread
# included, so that vicfit.exe needs only KERNEL32.dll and the C runtime
# (msvcrt.dll), which every Windows has. CMAKE_CROSSCOMPILING_EMULATOR runs
# them under Wine, for CTest and for the tests that start the converter; the
# converter alone builds without Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

find_program(VICFIT_WINE wine)
if(VICFIT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VICFIT_WINE})
endif()
