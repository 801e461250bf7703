# SPDX-License-Identifier: MIT
# 64-bit ARM, little-endian, with unsigned char. Programs run under qemu-user.
#   cmake -B build-aarch64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
set(VICFIT_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VICFIT_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
