# Shared build helpers: compiler settings, module libraries, test, benchmark and fuzz
# programs, Windows resources. The libraries they link are in cmake/third_party.cmake.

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

# calverin_module(<name> [INTERFACE] [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...]
#                 [<limit>_SOURCES ...] [<limit>_DEPS ...] [<limit>_PRIVATE_DEPS ...])
# One library calverin_<name> per src/<name>: static, or with INTERFACE header-only (DEPS
# only). DEPS are public, PRIVATE_DEPS the module's own. Each list again with a limit before
# its name applies only where the limit holds:
#   POSIX_, WINDOWS_                       the platform (units *_posix.cpp, *_windows.cpp...)
#   THIRD_PARTY_                           where the third-party libraries build (not
#                                          CALVERIN_PORTABLE_ONLY)
#   THIRD_PARTY_POSIX_, THIRD_PARTY_WINDOWS_  both
# Platform units are picked here, never by #ifdef; third-party libraries are the targets of
# cmake/third_party.cmake.
function(calverin_module name)
  set(_lists SOURCES DEPS PRIVATE_DEPS)
  set(_limits "" POSIX_ WINDOWS_ THIRD_PARTY_ THIRD_PARTY_POSIX_ THIRD_PARTY_WINDOWS_)
  set(_keywords "")
  foreach(_limit IN LISTS _limits)
    foreach(_list IN LISTS _lists)
      list(APPEND _keywords ${_limit}${_list})
    endforeach()
  endforeach()
  cmake_parse_arguments(M "INTERFACE" "" "${_keywords}" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "calverin_module(${name}): unknown arguments ${M_UNPARSED_ARGUMENTS}")
  endif()
  if(WIN32)
    set(_platform WINDOWS_)
  else()
    set(_platform POSIX_)
  endif()
  set(_holding "" ${_platform})
  if(NOT CALVERIN_PORTABLE_ONLY)
    list(APPEND _holding THIRD_PARTY_ THIRD_PARTY_${_platform})
  endif()
  foreach(_list IN LISTS _lists)
    set(_${_list} "")
    foreach(_limit IN LISTS _holding)
      list(APPEND _${_list} ${M_${_limit}${_list}})
    endforeach()
  endforeach()
  if(M_INTERFACE)
    if(_SOURCES OR _PRIVATE_DEPS)
      message(FATAL_ERROR "calverin_module(${name}): an INTERFACE module has neither sources nor private deps")
    endif()
    add_library(calverin_${name} INTERFACE)
    target_include_directories(calverin_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(calverin_${name} INTERFACE ${_DEPS})
  else()
    add_library(calverin_${name} STATIC ${_SOURCES})
    target_include_directories(calverin_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(calverin_${name} PUBLIC ${_DEPS} PRIVATE ${_PRIVATE_DEPS})
  endif()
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
  target_link_libraries(bench_${name} PRIVATE ${B_LIBS} calverin::benchmark)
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
