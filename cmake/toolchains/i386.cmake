# 32-bit x86, the reference build. An x86_64 kernel with 32-bit support runs its programs
# as they are; where it has none, configure with -DCMAKE_CROSSCOMPILING_EMULATOR=qemu-i386.
set(target i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
