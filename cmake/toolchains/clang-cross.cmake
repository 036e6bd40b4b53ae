# What every cross build shares: clang for the triple in `target`, against Debian's cross
# libraries for it (libstdc++-12-dev-*-cross), linked and stripped by its cross binutils.
# Clang can stand beside g++-multilib; Debian's cross g++ packages can't.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${target})
set(CMAKE_OBJCOPY ${target}-objcopy CACHE FILEPATH "")
set(CMAKE_STRIP ${target}-strip CACHE FILEPATH "")
# Headers, libraries and packages of the target only; programs of this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${target})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
