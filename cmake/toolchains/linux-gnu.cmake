# SPDX-License-Identifier: MIT
# Shared part of the cross toolchains: Debian's cross compiler for
# VICFIT_TRIPLET, its libraries under /usr/VICFIT_TRIPLET, and programs
# linked statically so that they run without a foreign loader or libraries
# (natively on x86-64 for i686, under qemu-user for the others).
#
# VICFIT_EMULATOR names the qemu-user program that runs the target's
# binaries, or is empty where the build machine runs them itself. It becomes
# CMAKE_CROSSCOMPILING_EMULATOR, which CTest puts before every test program
# and the tests that start the converter as a process put before it too, so
# nothing depends on the kernel's binfmt_misc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VICFIT_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VICFIT_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${VICFIT_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

if(VICFIT_EMULATOR)
  find_program(VICFIT_EMULATOR_PATH ${VICFIT_EMULATOR} REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VICFIT_EMULATOR_PATH})
endif()
