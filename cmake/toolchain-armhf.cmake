# 32-bit ARM hard-float at Debian's armhf baseline: ARMv7-A, VFPv3-D16,
# Thumb-2. That baseline has no fused multiply-add instruction, so std::fma is
# libm's correctly rounded routine. Tests run under qemu-user on a Cortex-A9,
# which has no VFPv4: an instruction the baseline lacks fails the tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
set(GRAVEMAW_SYSROOT /usr/arm-linux-gnueabihf CACHE PATH "Libraries the emulator loads")
set(CMAKE_FIND_ROOT_PATH ${GRAVEMAW_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The cross runtime comes first in the guest's library path, then Debian's
# multiarch folder for what only it has (libsndfile and its codecs): the
# multiarch C library, found first, does not match the cross loader, and
# threads and forks hang or crash with that pair.
set(GRAVEMAW_EMULATOR_LIBRARY_PATH "${GRAVEMAW_SYSROOT}/lib:/usr/lib/arm-linux-gnueabihf")
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-arm;-cpu;cortex-a9;-L;${GRAVEMAW_SYSROOT}" CACHE STRING "Runs target binaries")
# The library path goes onto whichever emulator the cache holds: the default,
# one given on the command line, or one a build folder kept from before.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR MATCHES "LD_LIBRARY_PATH")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR};-E;LD_LIBRARY_PATH=${GRAVEMAW_EMULATOR_LIBRARY_PATH}")
endif()
set(GRAVEMAW_ARCH_NAME armhf CACHE STRING "")
