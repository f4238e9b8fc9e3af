/*
 * Checks how a release manifest is read from JSON and turned into the exact bytes that get signed,
 * and the helpers around it: installer names and addresses, URL parsing and Base64. One sample
 * manifest feeds both the byte-for-byte comparison and the round trip through JSON, so changing
 * its text means changing the expected bytes too. The other tests are tables or single calls that
 * share no state.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include "update/encoding.h"
#include "update/url.h"

namespace calverin::update {
namespace {

Manifest Sample() {
  Manifest m;
  m.version = "0.1.0.6";
  m.publishedAt = "2026-12-14T09:00:00Z";
  m.downloadURL = "https://updates.calverin.com/print-agent/windows/v0.1.0.6/calverin-print-agent-windows-v0.1.0.6.msi";
  m.sha256 = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  m.sizeBytes = 41'943'040;
  // One character for each escaping rule: HTML signs, the two Unicode line separators, a tab,
  // quotes, a backslash, a control byte, an invalid byte and plain multi-byte text. A hex escape
  // takes in every hex digit after it, so the blank after \xFF keeps the b of "byte" out of it.
  m.releaseNotes = "Fish & chips <b>\xE2\x80\xA8line\xE2\x80\xA9para\t\"q\" \\ \x01 bad\xFF byte \xE4\xB8\xAD";
  m.signature = std::string(88, 'A');
  return m;
}

TEST(CanonicalBytes, FixedMembersLowerCaseDigestAndWireEscaping) {
  // The signature is set in the sample but absent here, since it cannot be part of the bytes it
  // signs.
  EXPECT_EQ(CanonicalBytes(Sample()),
            "{\"version\":\"0.1.0.6\",\"published_at\":\"2026-12-14T09:00:00Z\","
            "\"download_url\":\"https://updates.calverin.com/print-agent/windows/v0.1.0.6/"
            "calverin-print-agent-windows-v0.1.0.6.msi\","
            "\"sha256\":\"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789\","
            "\"size_bytes\":41943040,"
            "\"release_notes\":\"Fish \\u0026 chips \\u003cb\\u003e\\u2028line\\u2029para\\t\\\"q\\\" \\\\ \\u0001 "
            "bad\\ufffd byte \xE4\xB8\xAD\"}");
}

TEST(ManifestJson, ReadsMembersInAnyCaseAndRefusesWrongTypes) {
  // The null release_notes and the unknown "extra" are accepted, and so is the absence of members
  // such as sha256; reading checks types, not completeness.
  auto value = json::Decode(
      R"({"VERSION":"0.1.0.6","size_bytes":7,"release_notes":null,"extra":[1],"Signature":"c2ln"})");
  ASSERT_TRUE(value);
  auto m = ManifestFromJson(*value);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->version, "0.1.0.6");
  EXPECT_EQ(m->sizeBytes, 7);
  EXPECT_EQ(m->signature, "c2ln");

  auto wrong = ManifestFromJson(*json::Decode(R"({"size_bytes":"7"})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "cannot decode string into Manifest.size_bytes of type int64");
  // A fraction is refused rather than cut to 7, just as the string "7" above is not converted.
  auto fraction = ManifestFromJson(*json::Decode(R"({"size_bytes":7.5})"));
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error().Message(), "cannot decode number 7.5 into Manifest.size_bytes of type int64");
  auto notObject = ManifestFromJson(*json::Decode(R"([1])"));
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().Message(), "cannot decode array into Manifest of type object");

  // Written and read back, a manifest keeps its signed bytes; invalid UTF-8 does not survive
  // (it is read back as U+FFFD), which is why the publisher's tool signs valid text only.
  Manifest sample = Sample();
  // Sample must keep its \xFF byte: without it find returns npos and replace throws
  // std::out_of_range.
  sample.releaseNotes.replace(sample.releaseNotes.find('\xFF'), 1, "\xEF\xBF\xBD");
  auto back = ManifestFromJson(*json::Decode(json::Encode(ToJson(sample))));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample);
  EXPECT_EQ(CanonicalBytes(*back), CanonicalBytes(sample));
}

TEST(InstallerAddress, NamesAndPaths) {
  EXPECT_EQ(InstallerFileName("0.1.0.5"), "calverin-print-agent-windows-v0.1.0.5.msi");
  // The base's trailing slash must not be doubled in the result.
  EXPECT_EQ(InstallerURL("https://127.0.0.1:18444/", "0.1.0.5"),
            "https://127.0.0.1:18444/print-agent/windows/v0.1.0.5/calverin-print-agent-windows-v0.1.0.5.msi");
  EXPECT_TRUE(IsVersionedInstallerPath("/print-agent/windows/v0.1.0.6/calverin-print-agent-windows-v0.1.0.6.msi", "0.1.0.6"));
  // The refused paths differ from the accepted one only near the end: a trailing newline, another
  // character for the dot, and a percent-encoded dot, which is not decoded before the comparison.
  EXPECT_FALSE(IsVersionedInstallerPath("/print-agent/windows/v0.1.0.6/calverin-print-agent-windows-v0.1.0.6.msi\n", "0.1.0.6"));
  EXPECT_FALSE(IsVersionedInstallerPath("/print-agent/windows/v0.1.0.6/calverin-print-agent-windows-v0.1.0.6xmsi", "0.1.0.6"));
  EXPECT_FALSE(IsVersionedInstallerPath("/print-agent/windows/v0.1.0.6/calverin-print-agent-windows-v0.1.0.6%2emsi", "0.1.0.6"));
}

TEST(URLReading, Table) {
  struct Case {
    std::string text;
    bool ok;
    // Host keeps its case but loses user info and IPv6 brackets; port and path stay empty when the
    // text has none. A bare "?" already counts as a query.
    std::string host, port, path;
    bool query = false, fragment = false;
  };
  const std::vector<Case> cases = {
      {"https://updates.calverin.com/a/b.msi", true, "updates.calverin.com", "", "/a/b.msi"},
      {"HTTPS://user:pw@Updates.calverin.com:8443/a?x=1#f", true, "Updates.calverin.com", "8443", "/a", true, true},
      {"https://[::1]:18444/x?", true, "::1", "18444", "/x", true, false},
      {"https://127.0.0.1:18444", true, "127.0.0.1", "18444", ""},
      {"https://host/a b", false},
      {"https://host:port/", false},
      {"https:///nohost", false},
      {"updates.calverin.com/path", false},
      {"https://ho\x01st/", false},
      {"https://[::1/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseURL(c.text);
    ASSERT_EQ(url.has_value(), c.ok);
    if (!url) continue;
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->hasQuery, c.query);
    EXPECT_EQ(url->hasFragment, c.fragment);
  }
}

TEST(Encoding, Base64RoundTripAndStrictness) {
  // Lengths 0 to 6 go through each padding case twice: none, two signs, one sign.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // In order: padding left out, a character outside the alphabet, too much padding, padding before
  // data, two padded texts joined, and a trailing newline.
  for (std::string bad : {"Zm8", "Zm9v!mFy", "Z===", "Zm=8", "Zm8=Zm8=", "Zm9vYmFy\n"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace calverin::update
