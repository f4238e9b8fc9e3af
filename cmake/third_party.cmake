# Every library from outside the project, found here and nowhere else. Each one becomes a
# target calverin::<name> that modules, tests, tools and benchmarks link; none of them looks
# a library up itself.
#
# Debian's packages natively; in the Windows cross build the static libraries of
# scripts/windows-deps (cmake/mingw-w64.cmake points CMake's and pkg-config's searches at
# them). Where only the portable modules build (CALVERIN_PORTABLE_ONLY), only what those need
# is looked for: the C++ runtime's threads, the header-only libraries and, on Linux, the
# system's own CUPS, systemd and libsodium (the machine-key protector).

# calverin_third_party(<name> <targets or libraries>...)
# The target calverin::<name>: an interface library over what was found.
function(calverin_third_party name)
  add_library(calverin_third_party_${name} INTERFACE)
  target_link_libraries(calverin_third_party_${name} INTERFACE ${ARGN})
  add_library(calverin::${name} ALIAS calverin_third_party_${name})
endfunction()

find_package(Threads REQUIRED)
calverin_third_party(threads Threads::Threads)

# nlohmann-json and stb (header-only) and fmt under every module (calverin_base_libs). fmt is
# the compiled library (Debian's natively, the static build of scripts/windows-deps on
# Windows): in its header-only form every unit that formats compiled fmt's implementation
# again, which took about half of those units' compile time. A cross build without the
# Windows libraries (portable modules only) has no compiled fmt and falls back to the
# header-only form.
add_library(calverin_base_libs INTERFACE)
target_include_directories(calverin_base_libs INTERFACE ${CMAKE_BINARY_DIR}/generated)
if(CMAKE_CROSSCOMPILING AND NOT CALVERIN_WINDOWS_DEPS)
  target_compile_definitions(calverin_base_libs INTERFACE FMT_HEADER_ONLY=1)
  set(_header_trees nlohmann fmt stb)
else()
  find_package(fmt 9 CONFIG REQUIRED)
  target_link_libraries(calverin_base_libs INTERFACE fmt::fmt)
  set(_header_trees nlohmann stb)
endif()
if(CMAKE_CROSSCOMPILING)
  # The cross compiler must not see the host's /usr/include; it gets only these trees
  # (stb's resampler is included by the renderer alone, through its own directory).
  set(_stage ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${_stage})
  if(NOT fmt IN_LIST _header_trees AND IS_SYMLINK ${_stage}/fmt)
    file(REMOVE ${_stage}/fmt)   # left by a configure without the Windows libraries
  endif()
  foreach(_dir ${_header_trees})
    if(NOT EXISTS ${_stage}/${_dir})
      file(CREATE_LINK /usr/include/${_dir} ${_stage}/${_dir} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(calverin_base_libs SYSTEM INTERFACE ${_stage})
  # The host's header-only resampler, staged for the cross compiler above.
  set(CALVERIN_STB_INCLUDE_DIR ${_stage}/stb)
elseif(NOT CALVERIN_PORTABLE_ONLY)
  find_path(CALVERIN_STB_INCLUDE_DIR stb_image_resize.h PATH_SUFFIXES stb REQUIRED)
endif()

# GoogleTest: the installed package natively, built from the Debian sources for mingw-w64.
if(CMAKE_CROSSCOMPILING)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_library(calverin_gtest INTERFACE)
  target_link_libraries(calverin_gtest INTERFACE gmock gtest_main)
else()
  find_package(GTest REQUIRED)
  add_library(calverin_gtest INTERFACE)
  target_link_libraries(calverin_gtest INTERFACE GTest::gmock GTest::gtest_main)
endif()

# Through pkg-config where the libraries install no CMake package (or, libzip, one that
# insists on command-line tools its development package does not install).
if(NOT WIN32 OR NOT CALVERIN_PORTABLE_ONLY)
  find_package(PkgConfig REQUIRED)
endif()

if(NOT WIN32)
  # The spooler transport talks to the CUPS scheduler (winspool on Windows is the system's).
  find_package(Cups REQUIRED)
  calverin_third_party(cups Cups::Cups)
  # The service manager's notifications and the journal.
  pkg_check_modules(CALVERIN_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  calverin_third_party(systemd PkgConfig::CALVERIN_SYSTEMD)
endif()

if(NOT WIN32 OR NOT CALVERIN_PORTABLE_ONLY)
  # Ed25519 update signatures, idempotency keys and, on Linux, the machine-key protector.
  pkg_check_modules(CALVERIN_SODIUM REQUIRED IMPORTED_TARGET libsodium)
  calverin_third_party(sodium PkgConfig::CALVERIN_SODIUM)
endif()

if(NOT CALVERIN_PORTABLE_ONLY)
  # The one HTTPS engine; its trust on OpenSSL on Linux, on Schannel on Windows.
  find_package(CURL REQUIRED)
  calverin_third_party(curl CURL::libcurl)
  if(NOT WIN32)
    find_package(OpenSSL REQUIRED)
    calverin_third_party(openssl OpenSSL::SSL OpenSSL::Crypto)
  endif()

  # Receipt pictures (and the virtual printer's and the preview tool's PNG pages).
  find_package(ZLIB REQUIRED)
  find_package(PNG REQUIRED)
  find_package(JPEG REQUIRED)
  find_package(TIFF REQUIRED)
  calverin_third_party(zlib ZLIB::ZLIB)
  calverin_third_party(png PNG::PNG)
  calverin_third_party(jpeg JPEG::JPEG)
  calverin_third_party(tiff TIFF::TIFF)

  # Text shaping and drawing; installed fonts through fontconfig on Linux, the fonts folder
  # on Windows.
  set(_text_modules harfbuzz freetype2 fribidi)
  if(NOT WIN32)
    list(APPEND _text_modules fontconfig)
  endif()
  pkg_check_modules(CALVERIN_TEXT REQUIRED IMPORTED_TARGET ${_text_modules})
  calverin_third_party(text PkgConfig::CALVERIN_TEXT)

  pkg_check_modules(CALVERIN_QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
  calverin_third_party(qrencode PkgConfig::CALVERIN_QRENCODE)

  # The diagnostics archive.
  pkg_check_modules(CALVERIN_LIBZIP REQUIRED IMPORTED_TARGET libzip)
  calverin_third_party(zip PkgConfig::CALVERIN_LIBZIP)
  if(WIN32)
    # The Windows libzip is static; its headers import from a DLL unless told so, and its
    # .pc file does not say it.
    target_compile_definitions(calverin_third_party_zip INTERFACE ZIP_STATIC)
  endif()
endif()

# The desktop program's widgets: wxWidgets 3.2. Windows links the static MSW build's own CMake
# package (it knows the system and image libraries it needs); its single-instance channel is
# DDE, in the base library. Elsewhere GTK 3 from the distribution, the single-instance channel
# a local socket from the net library, and the accessibility objects beneath the GTK widgets
# from GTK itself.
if(CALVERIN_GUI AND NOT CALVERIN_FUZZ)
  add_library(calverin_third_party_wx INTERFACE)
  add_library(calverin::wx ALIAS calverin_third_party_wx)
  if(WIN32)
    find_package(wxWidgets 3.2 CONFIG REQUIRED COMPONENTS core base)
    target_link_libraries(calverin_third_party_wx INTERFACE wx::core wx::base)
  else()
    find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base net)
    target_include_directories(calverin_third_party_wx SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
    target_compile_definitions(calverin_third_party_wx INTERFACE ${wxWidgets_DEFINITIONS})
    target_compile_options(calverin_third_party_wx INTERFACE ${wxWidgets_CXX_FLAGS})
    target_link_libraries(calverin_third_party_wx INTERFACE ${wxWidgets_LIBRARIES})
    pkg_check_modules(CALVERIN_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
    calverin_third_party(gtk3 PkgConfig::CALVERIN_GTK3)
  endif()
  # wxWidgets' headers copy classes through implicitly declared copy operators.
  target_compile_options(calverin_third_party_wx INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-deprecated-copy>)
endif()

# The tests' loopback HTTPS peers: cpp-httplib as Debian ships it, a shared library built
# with OpenSSL support (the Windows build checks its TLS against peers outside Wine).
if(NOT CALVERIN_PORTABLE_ONLY AND NOT WIN32 AND NOT CALVERIN_FUZZ)
  find_library(CPP_HTTPLIB_LIBRARY cpp-httplib REQUIRED)
  calverin_third_party(httplib ${CPP_HTTPLIB_LIBRARY} OpenSSL::SSL OpenSSL::Crypto)
  target_compile_definitions(calverin_third_party_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
endif()

# Google Benchmark, a host package: benchmarks build natively only.
if(NOT CALVERIN_PORTABLE_ONLY AND NOT CMAKE_CROSSCOMPILING AND NOT CALVERIN_FUZZ)
  find_package(benchmark REQUIRED)
  calverin_third_party(benchmark benchmark::benchmark benchmark::benchmark_main)
endif()
