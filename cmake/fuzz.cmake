# Toolchain of the fuzz preset: clang, because libFuzzer comes only with clang, on the same
# C++ library as every other build (GCC 12's libstdc++). Debian 12 carries clang 19, which
# scripts/setup installs: clang 14 and 16 cannot compile libstdc++ 12's <expected> (they
# announce an older concepts level), libc++ 16 has neither std::jthread nor std::atomic_ref,
# and Debian's libFuzzer runtime is itself built on libstdc++, so a libc++ program would
# carry two C++ runtimes.
# The sanitizers (fuzzer-no-link, address, undefined) come from CALVERIN_SANITIZE in the preset;
# the fuzz targets add -fsanitize=fuzzer when they link (fuzz/CMakeLists.txt).
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
# libstdc++'s checked mode turns an out-of-range index, front() of an empty container or the
# value of an empty optional into an abort that the fuzzer reports, even where the bytes
# touched lie inside a live allocation and AddressSanitizer stays quiet.
set(CMAKE_CXX_FLAGS_INIT "-D_GLIBCXX_ASSERTIONS")
# Optimised with debug information, and assertions kept (no NDEBUG): a fuzzer should stop on
# every broken invariant.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g" CACHE STRING "")
