# Shared build helpers: module libraries, test, benchmark and fuzz programs, and the
# header-only libraries that portable modules may use.

set(CALVERIN_SANITIZE "" CACHE STRING "Sanitizers for every target, e.g. address;undefined or thread")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(CALVERIN_SANITIZE)
  list(JOIN CALVERIN_SANITIZE "," _sanitizers)
  add_compile_options(-fsanitize=${_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_sanitizers})
endif()

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Wall -Wextra -Wno-unused-parameter)
  # A Status or Result dropped without a look (core/error.h) fails the build.
  add_compile_options(-Werror=unused-result)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The lock annotations (core/thread_annotations.h) are checked wherever clang builds (the
  # fuzz preset in CI): a guarded member touched without its lock fails the build.
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()

if(WIN32)
  # Unicode Win32 API, no min/max macros, Windows 10 API level.
  add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)
  # One self-contained executable per program: no MinGW runtime DLLs to ship or to find under Wine.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# The base libraries under every module: nlohmann-json and stb (header-only) and fmt. fmt is the
# compiled library (Debian's natively, the static build of scripts/windows-deps on Windows):
# in its header-only form every unit that formats compiled fmt's implementation again, which
# took about half of those units' compile time. A cross build without the Windows libraries
# (portable modules only) has no compiled fmt and falls back to the header-only form.
add_library(calverin_base_libs INTERFACE)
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

# calverin_module(<name> SOURCES ... [POSIX_SOURCES ...] [WINDOWS_SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
# One static library calverin_<name> per src/<name>; platform units are picked here, never by #ifdef.
function(calverin_module name)
  cmake_parse_arguments(M "" "" "SOURCES;POSIX_SOURCES;WINDOWS_SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(_srcs ${M_SOURCES})
  if(WIN32)
    list(APPEND _srcs ${M_WINDOWS_SOURCES})
  else()
    list(APPEND _srcs ${M_POSIX_SOURCES})
  endif()
  add_library(calverin_${name} STATIC ${_srcs})
  target_include_directories(calverin_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(calverin_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# calverin_test(<name> SOURCES ... LIBS ... [TIMEOUT seconds])
# One GoogleTest program per module; ctest runs it (under Wine in the cross build).
function(calverin_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} calverin_gtest)
  add_test(NAME ${name} COMMAND test_${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# calverin_bench(<name> SOURCES ... [LIBS ...])
# One Google Benchmark program bench_<name> (bench/); build it in Release and run it directly.
function(calverin_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(bench_${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# calverin_fuzzer(<name> SOURCES ... [LIBS ...])
# One libFuzzer target fuzz_<name> (fuzz/, fuzz preset): the code under it is instrumented
# with -fsanitize=fuzzer-no-link; the target links libFuzzer's main.
function(calverin_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# calverin_windows_resources(<target> DESCRIPTION <text> [MANIFEST <file>] [RC <file>...]
#                            [MESSAGES <file.mc>])
# The resources of a Windows program: its version information (FileVersion and ProductVersion
# the four-number CALVERIN_VERSION, ProductName, CompanyName and LegalCopyright from the
# publisher, FileDescription, OriginalFilename), its application manifest, further resource
# scripts of its own (included as they are) and a message table compiled with windmc from a
# message file (the event log's texts). Does nothing elsewhere.
function(calverin_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(R "" "DESCRIPTION;MANIFEST;MESSAGES" "RC" ${ARGN})
  if(NOT R_DESCRIPTION)
    message(FATAL_ERROR "calverin_windows_resources(${target}): DESCRIPTION is required")
  endif()
  if(NOT CALVERIN_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "CALVERIN_VERSION ${CALVERIN_VERSION} is not four numbers (a version resource needs them)")
  endif()
  enable_language(RC)
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  set(_rc_internal_name ${_name})
  set(_rc_file_name ${_name}.exe)
  set(_rc_description "${R_DESCRIPTION}")
  set(_rc_company "${CALVERIN_INSTALLER_PUBLISHER}")
  string(REPLACE "." "," _rc_version_commas "${CALVERIN_VERSION}")
  set(_rc_manifest "")
  set(_depends "")
  if(R_MANIFEST)
    get_filename_component(_manifest "${R_MANIFEST}" ABSOLUTE)
    set(_rc_manifest "1 RT_MANIFEST \"${_manifest}\"")
    list(APPEND _depends ${_manifest})
  endif()
  set(_rc_includes "")
  foreach(_rc ${R_RC})
    get_filename_component(_rc "${_rc}" ABSOLUTE)
    string(APPEND _rc_includes "#include \"${_rc}\"\n")
    list(APPEND _depends ${_rc})
  endforeach()
  if(R_MESSAGES)
    # windmc writes <name>.rc and the binary message table it names beside it.
    get_filename_component(_mc "${R_MESSAGES}" ABSOLUTE)
    get_filename_component(_mc_name "${_mc}" NAME_WE)
    string(REGEX REPLACE "windres(\\.exe)?$" "windmc" _windmc "${CMAKE_RC_COMPILER}")
    find_program(CALVERIN_WINDMC NAMES ${_windmc} x86_64-w64-mingw32-windmc windmc REQUIRED)
    set(_mc_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-messages)
    add_custom_command(
      OUTPUT ${_mc_dir}/${_mc_name}.rc ${_mc_dir}/${_mc_name}.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_mc_dir}
      COMMAND ${CALVERIN_WINDMC} -r ${_mc_dir} -h ${_mc_dir} ${_mc}
      DEPENDS ${_mc}
      COMMENT "Compiling the message table ${_mc_name}.mc"
      VERBATIM)
    string(APPEND _rc_includes "#include \"${_mc_dir}/${_mc_name}.rc\"\n")
    list(APPEND _depends ${_mc_dir}/${_mc_name}.rc)
    # The compiled script names its binary table relative to its own folder.
    target_include_directories(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:${_mc_dir}>)
  endif()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/program.rc.in ${_out} @ONLY)
  set_property(SOURCE ${_out} APPEND PROPERTY OBJECT_DEPENDS ${_depends})
  target_sources(${target} PRIVATE ${_out})
endfunction()
