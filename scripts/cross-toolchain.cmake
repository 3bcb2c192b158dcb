# Toolchain for building the firmware for another architecture against a
# target root (see scripts/cross-test, which makes the root and passes both):
#   -DMOX_CROSS_ARCH=s390x|armhf -DMOX_CROSS_ROOT=/abs/path/of/the/root
# Programs the build runs itself (the unit tests' discovery, the tests) go
# through the user-mode emulator with the root as their library folder.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MOX_CROSS_ARCH MOX_CROSS_ROOT)

if(MOX_CROSS_ARCH STREQUAL "s390x")
  set(mox_triple s390x-linux-gnu)
  set(CMAKE_SYSTEM_PROCESSOR s390x)
  set(mox_qemu qemu-s390x)
elseif(MOX_CROSS_ARCH STREQUAL "armhf")
  set(mox_triple arm-linux-gnueabihf)
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(mox_qemu qemu-arm)
else()
  message(FATAL_ERROR "MOX_CROSS_ARCH must be s390x or armhf (got '${MOX_CROSS_ARCH}')")
endif()
if(NOT IS_DIRECTORY "${MOX_CROSS_ROOT}/usr/lib/${mox_triple}")
  message(FATAL_ERROR "MOX_CROSS_ROOT '${MOX_CROSS_ROOT}' is not a ${MOX_CROSS_ARCH} target root")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${mox_triple}-gcc)
set(CMAKE_CXX_COMPILER ${mox_triple}-g++)
set(CMAKE_SYSROOT ${MOX_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(MOX_QEMU ${mox_qemu} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MOX_QEMU} -L ${MOX_CROSS_ROOT})

# pkg-config reads the root's .pc files only, and prefixes their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${MOX_CROSS_ROOT})
set(ENV{PKG_CONFIG_LIBDIR}
  "${MOX_CROSS_ROOT}/usr/lib/${mox_triple}/pkgconfig:${MOX_CROSS_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
