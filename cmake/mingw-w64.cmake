# Cross-builds the Windows service (x86-64) with Debian's mingw-w64 on Linux.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQUORVEX_WINDOWS_PREFIX=<deps> ...
#
# QUORVEX_WINDOWS_PREFIX holds the libraries built for mingw (scripts/build-windows
# makes it). The posix thread model of the compiler gives std::thread and
# std::mutex; everything links statically so that the .exe needs no DLL beside it.
# Test programs run under wine64 through CMAKE_CROSSCOMPILING_EMULATOR, so ctest in
# the build folder runs them as it runs Linux ones.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUORVEX_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QUORVEX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORVEX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORVEX_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QUORVEX_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUORVEX_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(QUORVEX_WINDOWS_PREFIX "" CACHE PATH "Prefix of the libraries built for mingw")
set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEX_MINGW_TRIPLE})
if(QUORVEX_WINDOWS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QUORVEX_WINDOWS_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${QUORVEX_WINDOWS_PREFIX})
  # pkg-config must see only the mingw libraries, never the host's .pc files.
  set(ENV{PKG_CONFIG_LIBDIR} ${QUORVEX_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(Boost_NO_BOOST_CMAKE ON)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The wine loader with its own prefix inside the build folder; quiet.
set(QUORVEX_WINE_PREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "WINEPREFIX of the test runs")
find_program(QUORVEX_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT QUORVEX_WINE64)
  find_program(QUORVEX_WINE64 NAMES wine64 wine)
endif()
if(QUORVEX_WINE64)
  # Through a runner that starts a program again when wine fails to start it.
  set(CMAKE_CROSSCOMPILING_EMULATOR
      env WINEPREFIX=${QUORVEX_WINE_PREFIX} WINEDEBUG=-all
      ${CMAKE_CURRENT_LIST_DIR}/wine-test-run ${QUORVEX_WINE64})
endif()
