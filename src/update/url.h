// A strict reader of the absolute https addresses the update client deals with: the
// manifest address, installer addresses and redirect targets. The path is kept exactly as
// written (percent escapes are not decoded), so what is checked is what is fetched.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace calverin::update {

struct URL {
  std::string scheme;  // lower case
  std::string host;    // the host name as written, without port and IPv6 brackets
  std::string port;    // as written; empty when none
  std::string path;    // as written, "" or starting with "/"
  bool hasQuery = false;     // a "?" follows the path (even with nothing after it)
  bool hasFragment = false;  // a "#" follows
};

// nullopt unless `text` is an absolute URL with an authority ("scheme://host...") and no
// control characters, blanks or malformed host or port.
std::optional<URL> ParseURL(std::string_view text);

// The host name of an origin such as "https://updates.calverin.com" or
// "https://127.0.0.1:18444"; a bare host name is returned as it is.
std::string OriginHostName(std::string_view origin);

}  // namespace calverin::update
