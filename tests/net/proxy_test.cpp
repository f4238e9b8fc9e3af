#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace calverin::net {
namespace {

EnvLookup From(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Proxy, VariablesInEitherLetterCase) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string https, http, no;
  };
  const std::vector<Case> cases = {
      {{}, "", "", ""},
      {{{"HTTPS_PROXY", "http://a:1"}, {"HTTP_PROXY", "http://b:2"}, {"NO_PROXY", "x"}},
       "http://a:1", "http://b:2", "x"},
      {{{"https_proxy", "http://a:1"}, {"http_proxy", "http://b:2"}, {"no_proxy", "x"}},
       "http://a:1", "http://b:2", "x"},
      // The upper-case name wins; an empty value counts as unset.
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
       "http://upper:1", "", ""},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}}, "http://lower:1", "", ""},
  };
  for (const Case& c : cases) {
    const ProxyEnvironment env = ProxyEnvironmentFrom(From(c.vars));
    EXPECT_EQ(env.httpsProxy, c.https);
    EXPECT_EQ(env.httpProxy, c.http);
    EXPECT_EQ(env.noProxy, c.no);
  }
}

TEST(Proxy, ChoiceForARequest) {
  const ProxyEnvironment env{"http://proxy:3128", "http://plain:8080",
                             " calverin.com, .internal.test,10.1.2.3, pinned.test:8443,*.star.test"};
  struct Case {
    std::string scheme, host, port, proxy;
  };
  const std::vector<Case> cases = {
      {"https", "api.example.com", "443", "http://proxy:3128"},
      {"HTTPS", "api.example.com", "443", "http://proxy:3128"},
      {"http", "api.example.com", "80", "http://plain:8080"},
      {"ftp", "api.example.com", "21", ""},
      // NO_PROXY: a name covers itself and its subdomains, ".name" only subdomains.
      {"https", "calverin.com", "443", ""},
      {"https", "API.Calverin.com", "443", ""},
      {"https", "notcalverin.com", "443", "http://proxy:3128"},
      {"https", "internal.test", "443", "http://proxy:3128"},
      {"https", "a.internal.test", "443", ""},
      {"https", "a.star.test", "443", ""},
      {"https", "10.1.2.3", "443", ""},
      {"https", "10.1.2.4", "443", "http://proxy:3128"},
      {"https", "pinned.test", "8443", ""},
      {"https", "pinned.test", "443", "http://proxy:3128"},
      // Loopback never goes through a proxy.
      {"https", "localhost", "443", ""},
      {"https", "127.0.0.1", "8443", ""},
      {"https", "127.10.20.30", "8443", ""},
      {"https", "::1", "8443", ""},
      {"https", "127.example.com", "443", "http://proxy:3128"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyFor(env, c.scheme, c.host, c.port), c.proxy) << c.scheme << "://" << c.host;
  }
  EXPECT_EQ(ProxyFor(ProxyEnvironment{"http://proxy:3128", "", "*"}, "https", "any.test", "443"),
            "");
  EXPECT_EQ(ProxyFor(ProxyEnvironment{}, "https", "any.test", "443"), "");
}

TEST(Proxy, RedactedForMessages) {
  EXPECT_EQ(RedactedProxy("http://user:secret@proxy.lan:3128/"), "http://proxy.lan:3128");
  EXPECT_EQ(RedactedProxy("proxy.lan:3128"), "http://proxy.lan:3128");
  EXPECT_EQ(RedactedProxy("socks5://[::1]:1080"), "socks5://[::1]:1080");
}

}  // namespace
}  // namespace calverin::net
