# Tool-chain file of the Windows programs: Debian's MinGW-w64 cross compilers for
# 64-bit Windows, in their POSIX-threads flavour (std::thread, std::mutex), with
# the libraries that scripts/build-windows-deps.sh builds into ORVA_WINDOWS_PREFIX.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVA_MINGW_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ORVA_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVA_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVA_MINGW_HOST}-windres)
set(CMAKE_AR ${ORVA_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ORVA_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

# Where the Windows libraries are: the tool-chain's own and the prefix that
# scripts/build-windows-deps.sh fills. Nothing of the build machine's (its
# /usr/include and /usr/lib belong to Linux).
if(NOT ORVA_WINDOWS_PREFIX)
  set(ORVA_WINDOWS_PREFIX ${CMAKE_BINARY_DIR}/windows-deps/prefix)
endif()
set(ORVA_WINDOWS_PREFIX ${ORVA_WINDOWS_PREFIX} CACHE PATH "Windows libraries built by scripts/build-windows-deps.sh")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVA_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${ORVA_MINGW_HOST} ${ORVA_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads only the prefix's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${ORVA_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Programs of the build run under wine (headless: no display, no desktop
# integration, a wine prefix of the build's own).
find_program(ORVA_WINE wine)
if(ORVA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
      WINEPREFIX=${CMAKE_BINARY_DIR}/wine DISPLAY= ${ORVA_WINE})
endif()
