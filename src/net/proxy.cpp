/*
 * Turns proxy settings into a decision for one request. ProxyEnvironmentFrom gathers the settings
 * through a lookup function such as ProcessEnv, and ProxyFor later takes them together with the
 * request's scheme, host and port, so nothing here keeps state between calls. ProxyFor picks a
 * proxy by scheme, then drops it for local hosts and for those that Exempt finds in the NO_PROXY
 * list. Hosts are compared as lower-case text and no name is resolved. RedactedProxy stands apart
 * and only shortens a proxy URL for messages.
 */
#include "net/proxy.h"

#include <cstdlib>

#include "core/strings.h"

namespace calverin::net {
namespace {

using strings::TrimSpace;
using strings::ToLower;

// An empty string is no number, which makes IsLoopbackLiteral refuse an empty part as in
// "127..0.1".
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// 127.0.0.0/8 written as a dotted quad, or ::1.
bool IsLoopbackLiteral(std::string_view host) {
  if (host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    const auto part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The length limit is tested before std::stoi, so a long run of digits cannot overflow it and
    // throw.
    if (!IsDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Short forms end here: "127.1" has two parts and is not taken as loopback.
  return parts == 4;
}

// "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 literal keeps its colons.
void SplitHostPort(std::string_view entry, std::string& host, std::string& port) {
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close != std::string_view::npos) {
      host = entry.substr(1, close - 1);
      const auto rest = entry.substr(close + 1);
      port = rest.starts_with(':') ? rest.substr(1) : std::string_view{};
      return;
    }
  }
  const auto colon = entry.find(':');
  // Only a single colon marks a port: "example.com:8080" is split, while "fe80::1" has more than
  // one and stays whole as the host.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    return;
  }
  host = entry;
  port.clear();
}

bool LooksLikeIP(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6
  for (char c : host) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return !host.empty();
}

// Whether NO_PROXY exempts host:port (host already lower case).
bool Exempt(std::string_view noProxy, const std::string& host, std::string_view port) {
  size_t start = 0;
  while (start <= noProxy.size()) {
    auto comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    const std::string entry = ToLower(TrimSpace(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string entryHost, entryPort;
    SplitHostPort(entry, entryHost, entryPort);
    if (entryHost.empty()) continue;
    const bool portMatches = entryPort.empty() || entryPort == port;
    if (LooksLikeIP(entryHost)) {
      // Literals are compared as text, so an IPv6 entry matches only in the spelling that the
      // request uses.
      if (entryHost == host && portMatches) return true;
      continue;
    }
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    // "example.com" covers the name itself and its subdomains; ".example.com" only the
    // subdomains.
    const bool matchSelf = entryHost[0] != '.';
    if (matchSelf) entryHost.insert(0, 1, '.');
    const bool nameMatches =
        host.ends_with(entryHost) || (matchSelf && host == std::string_view(entryHost).substr(1));
    if (nameMatches && portMatches) return true;
  }
  return false;
}

// An empty value counts as unset, so an empty HTTPS_PROXY does not hide a filled https_proxy.
std::optional<std::string> FirstSet(const EnvLookup& lookup, std::string_view upper,
                                    std::string_view lower) {
  for (auto name : {upper, lower}) {
    auto value = lookup(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ProxyEnvironment ProxyEnvironmentFrom(const EnvLookup& lookup) {
  ProxyEnvironment env;
  env.httpsProxy = FirstSet(lookup, "HTTPS_PROXY", "https_proxy").value_or("");
  env.httpProxy = FirstSet(lookup, "HTTP_PROXY", "http_proxy").value_or("");
  env.noProxy = FirstSet(lookup, "NO_PROXY", "no_proxy").value_or("");
  return env;
}

std::string ProxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                     std::string_view port) {
  const std::string lowerScheme = ToLower(scheme);
  // Any other scheme yields an empty string and so a direct connection.
  const std::string& proxy = lowerScheme == "https" ? env.httpsProxy
                             : lowerScheme == "http" ? env.httpProxy
                                                     : std::string();
  if (TrimSpace(proxy).empty()) return "";
  const std::string lowerHost = ToLower(TrimSpace(host));
  if (lowerHost == "localhost" || IsLoopbackLiteral(lowerHost)) return "";
  if (Exempt(env.noProxy, lowerHost, port)) return "";
  return std::string(TrimSpace(proxy));
}

std::string RedactedProxy(std::string_view proxyURL) {
  std::string_view rest = TrimSpace(proxyURL);
  std::string scheme = "http://";
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = std::string(rest.substr(0, sep + 3));
    rest.remove_prefix(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return scheme + std::string(rest);
}

}  // namespace calverin::net
