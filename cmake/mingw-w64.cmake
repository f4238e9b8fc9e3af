# Cross build for 64-bit Windows with mingw-w64 (posix threads, for std::thread);
# the test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)

# The third-party libraries, static, cross-built by scripts/windows-deps into a prefix outside
# the clone. The script leaves the prefix's path in build/windows-deps.cmake; the environment
# variable CALVERIN_WINDOWS_DEPS overrides it. Without either, only the portable modules build.
if(DEFINED ENV{CALVERIN_WINDOWS_DEPS})
  set(CALVERIN_WINDOWS_DEPS "$ENV{CALVERIN_WINDOWS_DEPS}")
elseif(EXISTS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps.cmake")
  include("${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps.cmake")
endif()
if(CALVERIN_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${CALVERIN_WINDOWS_DEPS}")
  # pkg-config sees the prefix's .pc files only, never the host's; their paths are absolute,
  # so no sysroot is prepended.
  set(ENV{PKG_CONFIG_LIBDIR} "${CALVERIN_WINDOWS_DEPS}/lib/pkgconfig:${CALVERIN_WINDOWS_DEPS}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  # Find modules that know the static libraries' own dependencies.
  list(PREPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}/windows-deps")
  # FindwxWidgets asks the static MSW build's wx-config.
  set(wxWidgets_CONFIG_EXECUTABLE "${CALVERIN_WINDOWS_DEPS}/bin/wx-config" CACHE FILEPATH "" FORCE)
endif()
