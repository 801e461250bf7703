# SPDX-License-Identifier: MIT
# 64-bit IBM Z, big-endian, with unsigned char. Programs run under qemu-user.
#   cmake -B build-s390x --toolchain cmake/toolchains/s390x-linux-gnu.cmake
set(VICFIT_TRIPLET s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(VICFIT_EMULATOR qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
