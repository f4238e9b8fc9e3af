#include <cerrno>
#include <cstring>

#include "core/error.h"

namespace calverin {

std::string SystemErrorText(long long code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  return text != nullptr ? std::string(text) : fmt::format("error {}", code);
}

Error LastSystemError() { return SystemError(errno); }

bool IsNoSpace(const Error& err) {
  const auto code = SystemCode(err);
  return code && (*code == ENOSPC || *code == EDQUOT);
}

bool IsOutOfFileHandles(const Error& err) {
  const auto code = SystemCode(err);
  return code && (*code == EMFILE || *code == ENFILE);
}

}  // namespace calverin
