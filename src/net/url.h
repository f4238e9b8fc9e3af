// URLs as libcurl reads them, so that what a caller checks is exactly what the HTTPS engine
// connects to.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace calverin::net {

struct URLParts {
  std::string text;      // the URL in libcurl's normal form
  std::string scheme;    // lower case
  std::string host;      // lower case, IDN names as punycode, IPv6 without brackets; may be empty
  int port = 0;          // the scheme's default when the URL names none
  bool hasUserInfo = false;  // user name, password or login options present
};

// Parses an absolute URL. Fails with `parse "<url>": <reason>`, the URL without secrets.
Result<URLParts> ParseURL(std::string_view url);

// The URL as it may appear in a message, a log or a failure text sent anywhere: scheme,
// host, port and path only. User information and the query go (a presigned picture URL
// carries its signature there), and so does the fragment. Works on any text, so that a URL
// too broken to parse is shown the same way.
std::string URLWithoutSecrets(std::string_view url);

// A Location value made absolute: a reference that names a scheme is taken as sent, any
// other is resolved against base. Fails with `parse "<reference>": <reason>`, the
// reference without secrets.
Result<std::string> ResolveReference(const std::string& base, const std::string& reference);

}  // namespace calverin::net
