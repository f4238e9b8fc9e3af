/*
 * Takes URLs apart, masks passwords in them and resolves references, leaving the URL grammar to
 * libcurl. Each public function works on a CURLU handle of its own, which a Defer frees on every
 * return, so calls share no state. Components are read through one helper that copies libcurl's
 * strings, and failures in parsing and resolving are worded by another.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <charconv>
#include <optional>

#include "core/defer.h"
#include "core/strings.h"

namespace calverin::net {
namespace {

// One URL part, or nullopt when the URL has none.
std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  // The string belongs to libcurl and must go back through curl_free, hence the copy. Any failure
  // to get the part counts as its absence.
  if (curl_url_get(h, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

Error parseError(std::string_view url, std::string reason) {
  // Lowers the first letter so that libcurl's sentence reads on after the colon: "Malformed input"
  // becomes "malformed input".
  if (!reason.empty()) reason[0] = strings::ToLower(reason[0]);
  return Errorf("parse {}: {}", Quote(url), reason);
}

bool hasScheme(std::string_view reference) {
  const size_t colon = reference.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = reference[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return false;
  }
  return true;
}

}  // namespace

Result<URLParts> ParseURL(std::string_view url) {
  CURLU* h = curl_url();
  if (h == nullptr) return Err(parseError(url, "out of memory"));
  Defer cleanup([h] { curl_url_cleanup(h); });
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Err(parseError(url, curl_url_strerror(rc)));
  }
  URLParts parts;
  auto normal = part(h, CURLUPART_URL);
  auto scheme = part(h, CURLUPART_SCHEME);
  auto port = part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!normal || !scheme || !port) return Err(parseError(url, "incomplete URL"));
  parts.text = std::move(*normal);
  parts.scheme = strings::ToLower(*scheme);
  parts.host = strings::ToLower(part(h, CURLUPART_HOST, CURLU_PUNYCODE).value_or(""));
  // "[::1]" has 5 characters, so 3 are taken from index 1: "::1".
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  // The whole text must be digits, and port 0 is refused as well.
  const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), parts.port);
  if (ec != std::errc() || end != port->data() + port->size() || parts.port <= 0 ||
      parts.port > 65535) {
    return Err(parseError(url, "bad port number"));
  }
  parts.hasUserInfo = part(h, CURLUPART_USER).has_value() ||
                      part(h, CURLUPART_PASSWORD).has_value() ||
                      part(h, CURLUPART_OPTIONS).has_value();
  return parts;
}

std::string RedactedURL(const std::string& url) {
  CURLU* h = curl_url();
  if (h == nullptr) return url;
  Defer cleanup([h] { curl_url_cleanup(h); });
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  // Without a password the caller's text is returned as it came, not in libcurl's normal form.
  if (!part(h, CURLUPART_PASSWORD)) return url;
  if (curl_url_set(h, CURLUPART_PASSWORD, "xxxxx", 0) != CURLUE_OK) return url;
  return part(h, CURLUPART_URL).value_or(url);
}

Result<std::string> ResolveReference(const std::string& base, const std::string& reference) {
  // Returned unparsed, so success does not show that the URL is well formed.
  if (hasScheme(reference)) return reference;
  CURLU* h = curl_url();
  if (h == nullptr) return Err(parseError(reference, "out of memory"));
  Defer cleanup([h] { curl_url_cleanup(h); });
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(h, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Err(parseError(reference, curl_url_strerror(rc)));
  auto out = part(h, CURLUPART_URL);
  if (!out) return Err(parseError(reference, "incomplete URL"));
  return *out;
}

}  // namespace calverin::net
