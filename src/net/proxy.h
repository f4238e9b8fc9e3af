// Proxy choice from the standard environment variables.
//
// The variables are read once, each in either letter case with the upper-case name first
// (HTTPS_PROXY before https_proxy), so an operator's setting works whichever way Windows
// or a shell spelled it. HTTPS requests use HTTPS_PROXY and plain HTTP requests
// HTTP_PROXY. NO_PROXY is a comma-separated list of "*", host names (matching the name
// and its subdomains), ".domain" (subdomains only) and IP literals, each optionally with
// ":port". Requests to localhost and loopback addresses never go through a proxy.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace calverin::net {

// Returns a variable's value, nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

struct ProxyEnvironment {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;
};

ProxyEnvironment ProxyEnvironmentFrom(const EnvLookup& lookup);

// The proxy URL for a request to scheme://host:port, or "" for a direct connection. The
// host is given without IPv6 brackets; the port as decimal text.
std::string ProxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                     std::string_view port);

// The proxy as it may appear in a message: scheme, host and port without credentials.
std::string RedactedProxy(std::string_view proxyURL);

}  // namespace calverin::net
