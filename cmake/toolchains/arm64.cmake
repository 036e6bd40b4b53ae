# 64-bit ARM: Raspberry Pi 3, 4 and 5 on a 64-bit system, and other arm64 boards.
set(target aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
