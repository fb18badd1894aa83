# 64-bit ARM with Debian's cross compiler; tests run under qemu-user pinned to
# a baseline core (Cortex-A53), through CTest's cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(GRAVEMAW_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "Libraries the emulator loads")
set(CMAKE_FIND_ROOT_PATH ${GRAVEMAW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The cross runtime comes first in the guest's library path, then Debian's
# multiarch folder for what only it has (libsndfile and its codecs): the
# multiarch C library, found first, does not match the cross loader, and
# threads and forks hang or crash with that pair.
set(GRAVEMAW_EMULATOR_LIBRARY_PATH "${GRAVEMAW_SYSROOT}/lib:/usr/lib/aarch64-linux-gnu")
# A cache variable, so a command-line -DCMAKE_CROSSCOMPILING_EMULATOR wins.
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-aarch64;-cpu;cortex-a53;-L;${GRAVEMAW_SYSROOT}" CACHE STRING "Runs target binaries")
# The library path goes onto whichever emulator the cache holds: the default,
# one given on the command line, or one a build folder kept from before.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR MATCHES "LD_LIBRARY_PATH")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR};-E;LD_LIBRARY_PATH=${GRAVEMAW_EMULATOR_LIBRARY_PATH}")
endif()
set(GRAVEMAW_ARCH_NAME arm64 CACHE STRING "")
