# Toolchain for the real target: 32-bit MIPS, big-endian, o32, built with
# Debian's mips-linux-gnu cross compiler. Target programs run on the build
# machine through qemu-mips user-mode emulation, which finds the target's
# loader and shared libraries under the cross sysroot (-L).
#
# KESTROVA_TARGET_PREFIX (optional) names an install prefix holding libraries
# built for the target (tinyxml2, GoogleTest); it is searched like the sysroot.
# Only libraries, headers and packages are looked for in the target roots, so
# host programs (pkg-config, qemu, ...) are still found on the build machine.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(KESTROVA_TARGET_TRIPLE mips-linux-gnu)
set(KESTROVA_TARGET_SYSROOT /usr/${KESTROVA_TARGET_TRIPLE})

set(CMAKE_C_COMPILER ${KESTROVA_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KESTROVA_TARGET_TRIPLE}-g++)

# The toolchain file is read again for every try_compile project; these carry
# the caller's choices into them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTROVA_TARGET_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${KESTROVA_TARGET_SYSROOT})
if(KESTROVA_TARGET_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${KESTROVA_TARGET_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${KESTROVA_TARGET_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only .pc files built for the target, never the host's.
if(KESTROVA_TARGET_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${KESTROVA_TARGET_PREFIX}/lib/pkgconfig)
else()
  set(ENV{PKG_CONFIG_LIBDIR} ${KESTROVA_TARGET_SYSROOT}/lib/pkgconfig)
endif()
set(ENV{PKG_CONFIG_PATH} "")

# There is no libcrypto for the target; never fall back to the host's.
set(CMAKE_DISABLE_FIND_PACKAGE_OpenSSL ON)

find_program(KESTROVA_QEMU qemu-mips)
if(KESTROVA_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTROVA_QEMU} -L ${KESTROVA_TARGET_SYSROOT})
endif()
