# Toolchain of the clang builds (the tsan and fuzz presets): clang 19 on the same C++ library
# as every other build (GCC 12's libstdc++). Debian 12 carries clang 19, which scripts/setup
# installs with its sanitizer runtimes: clang 14 and 16 cannot compile libstdc++ 12's
# <expected> (they announce an older concepts level), libc++ 16 has neither std::jthread nor
# std::atomic_ref, and Debian's libFuzzer runtime is itself built on libstdc++, so a libc++
# program would carry two C++ runtimes.
# Wherever clang builds, its thread-safety analysis checks the lock annotations
# (cmake/calverin.cmake).
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
