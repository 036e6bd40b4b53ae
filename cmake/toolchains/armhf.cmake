# 32-bit ARM from ARMv6 up: the Pi Zero and Pi 1 (arm1176) as well as ARMv7 and 32-bit
# systems on ARMv8 boards. Debian's armhf code is ARMv7, so the program is built for the
# arm1176 with its floating-point unit in the soft-float calling convention, against
# Debian's armel libraries (ARMv5); static, it needs nothing of the system it runs on.
set(target arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_CXX_FLAGS_INIT "-mcpu=arm1176jzf-s -mfpu=vfp -mfloat-abi=softfp")
# An ARMv7 instruction kills the program on this core, as it would on a Pi Zero.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm1176)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
