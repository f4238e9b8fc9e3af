// URLs in messages: what stays of a URL when it names a request in an error, a log line or
// a failure text sent to the cloud.
#include "net/url.h"

#include <gtest/gtest.h>

namespace calverin::net {
namespace {

TEST(URLWithoutSecretsTest, KeepsSchemeHostPortAndPathOnly) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://cdn.test/logo.png", "https://cdn.test/logo.png"},
      {"https://cdn.test:8443/a/b.png?X-Signature=s3cr3t&Expires=1", "https://cdn.test:8443/a/b.png"},
      {"https://user:pa55@cdn.test/logo.png", "https://cdn.test/logo.png"},
      {"https://user@cdn.test:444/logo.png#frag", "https://cdn.test:444/logo.png"},
      {"https://a@b@cdn.test/logo.png", "https://cdn.test/logo.png"},
      {"https://@cdn.test/", "https://cdn.test/"},
      {"https://cdn.test?token=s3cr3t", "https://cdn.test"},
      {"https://cdn.test#token=s3cr3t", "https://cdn.test"},
      {"https://[2001:db8::1]:8443/x.png?sig=s3cr3t", "https://[2001:db8::1]:8443/x.png"},
      {"HTTPS://User:Pa55@CDN.test/X.png", "HTTPS://CDN.test/X.png"},
      // Broken or partial texts are shown the same way, since they fail to parse.
      {"https://pub lic.test/logo.png?sig=s3cr3t", "https://pub lic.test/logo.png"},
      {"https://user:pa55@/logo.png", "https:///logo.png"},
      {"//user:pa55@cdn.test/logo.png?sig=s3cr3t", "//cdn.test/logo.png"},
      {"/images/logo.png?sig=s3cr3t", "/images/logo.png"},
      {"mailto:someone@example.test?subject=x", "mailto:someone@example.test"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(URLWithoutSecrets(c.url), c.shown);
  }
}

TEST(URLWithoutSecretsTest, ParseErrorsShowTheURLWithoutSecrets) {
  auto parsed = ParseURL("https://user:pa55@pub lic.test/logo.png?sig=s3cr3t");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().Message(), "parse \"https://pub lic.test/logo.png\": bad hostname");

  auto resolved = ResolveReference("https://cdn.test/a", "https://pub lic.test/b?sig=s3cr3t");
  ASSERT_TRUE(resolved.has_value());  // a reference with a scheme is taken as sent
  auto relative = ResolveReference("https://cdn.test/a", "//pub lic.test/b?sig=s3cr3t");
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().Message(), "parse \"//pub lic.test/b\": bad hostname");
}

}  // namespace
}  // namespace calverin::net
