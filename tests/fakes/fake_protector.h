// A protector for tests of the store: reversible, visibly not plain text, and able to fail
// on request. Empty input fails as the real protectors do; bytes it did not protect itself
// fail to unprotect, like a file from another machine.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

#include "storage/protector.h"

namespace calverin::testing {

class FakeProtector final : public storage::Protector {
 public:
  static constexpr std::string_view kPrefix = "fake-sealed:";

  Result<std::string> Protect(std::string_view plain) override {
    if (plain.empty()) return Err(std::string(storage::kEmptyProtectorInput));
    if (failProtect) return Err("fake protect failed");
    std::string out(kPrefix);
    out.append(plain.rbegin(), plain.rend());
    return out;
  }

  Result<std::string> Unprotect(std::string_view data) override {
    if (data.empty()) return Err(std::string(storage::kEmptyProtectorInput));
    if (!data.starts_with(kPrefix)) return Err("fake unprotect: not sealed here");
    data.remove_prefix(kPrefix.size());
    return std::string(data.rbegin(), data.rend());
  }

  // What a file holding `plain` looks like on disk.
  static std::string Sealed(std::string_view plain) {
    std::string out(kPrefix);
    out.append(plain.rbegin(), plain.rend());
    return out;
  }

  std::atomic<bool> failProtect{false};
};

}  // namespace calverin::testing
