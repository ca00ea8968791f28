# Cross build for the router's processor: 32-bit little-endian MIPS, Debian's
# mipsel-linux-gnu toolchain. Tests run under qemu user emulation (cmake/mips-run.sh).
#
#   scripts/mips-sysroot.sh
#   cmake -S . -B build-mipsel -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake
#
# Libraries from Debian's mipsel packages live in .sysroot-mipsel/ (or
# $ROUTER_MIPS_SYSROOT); the C/C++ runtime comes from /usr/mipsel-linux-gnu.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(ROUTER_MIPS_TRIPLE mipsel-linux-gnu)
set(CMAKE_C_COMPILER ${ROUTER_MIPS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ROUTER_MIPS_TRIPLE}-g++)
set(CMAKE_STRIP ${ROUTER_MIPS_TRIPLE}-strip CACHE FILEPATH "")

if(DEFINED ENV{ROUTER_MIPS_SYSROOT})
  set(ROUTER_MIPS_SYSROOT "$ENV{ROUTER_MIPS_SYSROOT}")
else()
  get_filename_component(ROUTER_MIPS_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../.sysroot-mipsel" ABSOLUTE)
endif()
set(ROUTER_MIPS_RUNTIME /usr/${ROUTER_MIPS_TRIPLE})
if(NOT EXISTS "${ROUTER_MIPS_SYSROOT}/.packages")
  message(WARNING "no mipsel library sysroot at ${ROUTER_MIPS_SYSROOT}: run scripts/mips-sysroot.sh")
endif()

# Headers, libraries and package files only from the target's trees; programs
# (code generators, pkg-config, python3) from the host.
set(CMAKE_FIND_ROOT_PATH ${ROUTER_MIPS_RUNTIME} ${ROUTER_MIPS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ROUTER_MIPS_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ROUTER_MIPS_SYSROOT}/usr/lib/${ROUTER_MIPS_TRIPLE}/pkgconfig:${ROUTER_MIPS_SYSROOT}/usr/share/pkgconfig")

# Libraries in the sysroot may need each other at link time.
set(_mips_libdirs "${ROUTER_MIPS_SYSROOT}/usr/lib/${ROUTER_MIPS_TRIPLE}:${ROUTER_MIPS_SYSROOT}/lib/${ROUTER_MIPS_TRIPLE}")
# Architecture-specific headers of sysroot packages (openssl/opensslconf.h).
set(CMAKE_C_FLAGS_INIT "-idirafter ${ROUTER_MIPS_SYSROOT}/usr/include/${ROUTER_MIPS_TRIPLE}")
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${ROUTER_MIPS_SYSROOT}/usr/include/${ROUTER_MIPS_TRIPLE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_mips_libdirs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_mips_libdirs}")
# 32-bit MIPS has no 64-bit atomic instructions: std::atomic<uint64_t> needs libatomic.
set(CMAKE_CXX_STANDARD_LIBRARIES "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state")

# Runs target binaries (tests, test discovery, programs the tests start).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/mips-run.sh")
