# Toolchain of the fuzz preset: clang (cmake/clang.cmake), because libFuzzer comes only with
# clang.
# The sanitizers (fuzzer-no-link, address, undefined) come from CALVERIN_SANITIZE in the preset;
# the fuzz targets add -fsanitize=fuzzer when they link (fuzz/CMakeLists.txt).
include(${CMAKE_CURRENT_LIST_DIR}/clang.cmake)
# libstdc++'s checked mode turns an out-of-range index, front() of an empty container or the
# value of an empty optional into an abort that the fuzzer reports, even where the bytes
# touched lie inside a live allocation and AddressSanitizer stays quiet.
set(CMAKE_CXX_FLAGS_INIT "-D_GLIBCXX_ASSERTIONS")
# Optimised with debug information, and assertions kept (no NDEBUG): a fuzzer should stop on
# every broken invariant.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g" CACHE STRING "")
