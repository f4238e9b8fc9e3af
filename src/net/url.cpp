/*
 * Splits, cleans and resolves URLs, leaving the grammar to libcurl's URL API. Parsing loads the
 * text into a libcurl handle, reads the parts back and normalises them for comparison. The form
 * shown in messages is cut by hand instead, because it must also work on text that libcurl
 * refuses, and the failures of both parsing and resolving pass through it. The functions share no
 * state.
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
  // libcurl allocates the text, so it is copied and freed with curl_free. A failed query also
  // gives nullopt, not just an absent part.
  char* value = nullptr;
  if (curl_url_get(h, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// A scheme is a letter followed by letters, digits, "+", "-" or "." up to the first colon.
// "https:" passes; "/a:b" fails at the slash and "1a:b" at its leading digit.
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

// The text that failed to parse may still carry a password or a signature.
Error parseError(std::string_view url, std::string reason) {
  // libcurl's reasons start with a capital, while here the reason continues a sentence.
  if (!reason.empty()) reason[0] = strings::ToLower(reason[0]);
  return Errorf("parse {}: {}", Quote(URLWithoutSecrets(url)), reason);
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
  // The flag fills in the scheme's default, so an https URL without a port gives "443".
  auto port = part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!normal || !scheme || !port) return Err(parseError(url, "incomplete URL"));
  parts.text = std::move(*normal);
  parts.scheme = strings::ToLower(*scheme);
  parts.host = strings::ToLower(part(h, CURLUPART_HOST, CURLU_PUNYCODE).value_or(""));
  // "[::1]" becomes "::1", the form without brackets that URLParts promises.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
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

std::string URLWithoutSecrets(std::string_view url) {
  // The authority starts after "scheme://" (or a bare "//"); without one there is no user
  // information, only a path and perhaps a query.
  size_t authority = std::string_view::npos;
  if (hasScheme(url)) {
    const size_t colon = url.find(':');
    if (url.substr(colon + 1).starts_with("//")) authority = colon + 3;
  } else if (url.starts_with("//")) {
    authority = 2;
  }
  std::string out;
  size_t pathStart = 0;
  if (authority != std::string_view::npos) {
    const size_t end = std::min(url.find_first_of("/?#", authority), url.size());
    const std::string_view hostPort = url.substr(authority, end - authority);
    // The last "@" counts, since a password may contain one itself: "u:p@q@host" leaves "host".
    const size_t at = hostPort.rfind('@');
    out = std::string(url.substr(0, authority));
    out += at == std::string_view::npos ? hostPort : hostPort.substr(at + 1);
    pathStart = end;
  }
  const size_t pathEnd = std::min(url.find_first_of("?#", pathStart), url.size());
  out += url.substr(pathStart, pathEnd - pathStart);
  return out;
}

Result<std::string> ResolveReference(const std::string& base, const std::string& reference) {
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
