// The compiled fmt library: formatting goes through its vformat, not through headers alone.
#include <fmt/format.h>

#include <cstdio>

int main() {
  std::puts(fmt::format("fmt {}.{}.{} {:.1f}", FMT_VERSION / 10000, FMT_VERSION / 100 % 100,
                        FMT_VERSION % 100, 1.5).c_str());
  return 0;
}
