# SPDX-License-Identifier: MIT
# 32-bit x86. The programs run natively on an x86-64 build machine.
#   cmake -B build-i686 --toolchain cmake/toolchains/i686-linux-gnu.cmake
set(VICFIT_TRIPLET i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VICFIT_EMULATOR "")
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
