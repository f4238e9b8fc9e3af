#include "update/url.h"

namespace calverin::update {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters of a registered name or IPv4 address (RFC 3986 unreserved, sub-delims and
// percent escapes).
bool IsHostChar(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' || c == '!' ||
         c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
         c == ';' || c == '=';
}

}  // namespace

std::optional<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  URL url;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);

  const size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view portPart;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    for (char c : host) {
      if (!IsDigit(c) && !IsAlpha(c) && c != ':' && c != '.' && c != '%') return std::nullopt;
    }
    portPart = authority.substr(close + 1);
    if (!portPart.empty() && !portPart.starts_with(':')) return std::nullopt;
  } else {
    const size_t portColon = authority.find(':');
    host = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) portPart = authority.substr(portColon);
    for (char c : host) {
      if (!IsHostChar(c)) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  if (!portPart.empty()) {
    portPart.remove_prefix(1);
    for (char c : portPart) {
      if (!IsDigit(c)) return std::nullopt;
    }
  }
  url.host = std::string(host);
  url.port = std::string(portPart);

  const size_t pathEnd = rest.find_first_of("?#");
  url.path = std::string(rest.substr(0, pathEnd));
  if (pathEnd != std::string_view::npos) {
    const std::string_view tail = rest.substr(pathEnd);
    url.hasFragment = tail.find('#') != std::string_view::npos;
    url.hasQuery = tail.front() == '?';
  }
  return url;
}

std::string OriginHostName(std::string_view origin) {
  if (auto url = ParseURL(origin)) return url->host;
  return std::string(origin);
}

}  // namespace calverin::update
