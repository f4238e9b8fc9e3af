// The checker's construction and its verification of manifests, with keys made and
// manifests signed at test time; Ed25519 itself against the RFC 8032 test vectors.
#include "update/checker.h"

#include <gtest/gtest.h>

#include "update/encoding.h"
#include "update/signature.h"

namespace calverin::update {
namespace {

// Turns two digits into one byte, so "af82" becomes 0xaf, 0x82. A last digit without a partner is
// dropped, and std::stoi throws on a pair such as "zz".
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Ed25519, RFC8032TestVectors) {
  struct Vector {
    std::string secret, publicKey, message, signature;
  };
  // RFC 8032 section 7.1: TEST 1, 2, 3 and SHA(abc).
  const std::vector<Vector> vectors = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
  // Each vector is checked in both directions: the published signature must verify, and signing
  // the same message must give exactly the published bytes.
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.publicKey);
    const std::string publicKey = Unhex(v.publicKey);
    const std::string message = Unhex(v.message);
    const std::string signature = Unhex(v.signature);
    EXPECT_TRUE(VerifySignature(publicKey, message, signature));
    // The secret key as libsodium holds it: the seed, then the public key. Signing is
    // deterministic, so the publisher's tool reproduces the vector.
    auto signed_ = Sign(Unhex(v.secret) + publicKey, message);
    // Has to be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(signed_);
    EXPECT_EQ(HexLower(*signed_), v.signature);
    EXPECT_EQ(HexLower(*PublicKeyOf(Unhex(v.secret) + publicKey)), v.publicKey);

    // Three near misses, each with the other inputs left correct: one bit of the signature
    // changed, one byte added to the message, and a key of 31 bytes instead of 32. The flip works
    // on a copy, so the two checks after it still use the good signature.
    std::string flipped = signature;
    flipped[10] ^= 0x01;
    EXPECT_FALSE(VerifySignature(publicKey, message, flipped));
    EXPECT_FALSE(VerifySignature(publicKey, message + "x", signature));
    EXPECT_FALSE(VerifySignature(publicKey.substr(1), message, signature));
  }
}

// A fresh key pair with a checker that knows its public half. The members are initialized in the
// order they are declared, and checker reads both key and options, so it has to stay below them.
// Two instances have different keys: a manifest signed by one does not pass the other's checker.
struct Signed {
  KeyPair key = *GenerateKeyPair();
  // The lambda runs at once, which allows one field to be set while the others keep their
  // defaults.
  CheckerOptions options = [] {
    CheckerOptions o;
    o.updateOrigin = "https://updates.calverin.com";
    return o;
  }();
  std::shared_ptr<const Checker> checker =
      *NewChecker("https://updates.calverin.com/print-agent/windows/latest.json", Base64Encode(key.publicKey), options);

  Manifest Make(std::string notes = "Faster printing & fewer blank slips.") const {
    Manifest m;
    m.version = "0.1.0.6";
    m.publishedAt = "2026-12-14T09:00:00Z";
    m.downloadURL = "https://updates.calverin.com/print-agent/windows/v0.1.0.6/calverin-print-agent-windows-v0.1.0.6.msi";
    m.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    m.sizeBytes = 41'943'040;
    m.releaseNotes = std::move(notes);
    return SignedBy(key.secretKey, m);
  }
  // The canonical bytes are taken before the new signature is stored. A manifest can therefore be
  // signed again while it still carries an old one, as the cases with resign do.
  static Manifest SignedBy(const std::string& secret, Manifest m) { return SignedOver(secret, m, CanonicalBytes(m)); }
  // Takes the signed bytes separately from the manifest, so that a test can make a signature that
  // is genuine but covers other bytes than the canonical ones.
  static Manifest SignedOver(const std::string& secret, Manifest m, const std::string& message) {
    m.signature = Base64Encode(*Sign(secret, message));
    return m;
  }
};

// With resign set, the signature fits the changed manifest, so the error can only come from the
// check on the changed field. Without it the signature is stale or malformed, and the signature
// check itself is tested. "not a URL" also shows the order: its x.msi would break the file name
// rule as well, yet the URL message is expected.
TEST(Verify, EachCheckInOrderWithItsMessage) {
  const Signed s;
  const std::string url = "installer URL is not an approved immutable download URL";
  const std::string name = "installer filename and version do not match";
  const std::string size = "installer size is invalid";
  const std::string digest = "installer SHA-256 is invalid";
  const std::string badSignature = "update manifest signature is invalid";
  const std::string failed = "update manifest signature verification failed";
  const std::string base = "https://updates.calverin.com/print-agent/windows/v0.1.0.6/";
  struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    bool resign;        // sign again after the change
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"as signed", [](Manifest&) {}, false, ""},
      {"plain http", [&](Manifest& m) { m.downloadURL.replace(0, 5, "http"); }, true, url},
      {"another host", [&](Manifest& m) { m.downloadURL.replace(8, 20, "updates.example.com"); }, true, url},
      {"host in other letter case", [&](Manifest& m) { m.downloadURL[8] = 'U'; }, true, url},
      {"a query", [&](Manifest& m) { m.downloadURL += "?token=1"; }, true, url},
      {"an empty query", [&](Manifest& m) { m.downloadURL += "?"; }, true, url},
      {"a fragment", [&](Manifest& m) { m.downloadURL += "#x"; }, true, url},
      {"not a URL", [&](Manifest& m) { m.downloadURL = "updates.calverin.com/x.msi"; }, true, url},
      {"folder and file disagree",
       [&](Manifest& m) { m.downloadURL = base + "calverin-print-agent-windows-v0.1.0.7.msi"; }, true, name},
      {"version with a leading v", [&](Manifest& m) { m.version = "v0.1.0.6"; }, true, name},
      {"another file name", [&](Manifest& m) { m.downloadURL = base + "setup.msi"; }, true, name},
      {"size 0", [](Manifest& m) { m.sizeBytes = 0; }, true, size},
      {"size negative", [](Manifest& m) { m.sizeBytes = -1; }, true, size},
      {"size 250 MiB + 1", [](Manifest& m) { m.sizeBytes = 262'144'001; }, true, size},
      {"size 250 MiB", [](Manifest& m) { m.sizeBytes = 262'144'000; }, true, ""},
      {"digest of 63 digits", [](Manifest& m) { m.sha256.pop_back(); }, true, digest},
      {"digest not hexadecimal", [](Manifest& m) { m.sha256[0] = 'g'; }, true, digest},
      {"signature not Base64", [](Manifest& m) { m.signature = "not base64!"; }, false, badSignature},
      {"signature of 63 bytes",
       [](Manifest& m) { m.signature = Base64Encode(std::string(63, 'x')); }, false, badSignature},
      {"signature by another key",
       [](Manifest& m) { m = Signed::SignedBy(GenerateKeyPair()->secretKey, m); }, false, failed},
      {"notes changed after signing", [](Manifest& m) { m.releaseNotes += "!"; }, false, failed},
      {"size changed after signing", [](Manifest& m) { m.sizeBytes += 1; }, false, failed},
      {"digest upper-cased after signing (signed over lower case)",
       [](Manifest& m) { for (char& c : m.sha256) c = static_cast<char>(std::toupper(c)); }, false, ""},
  };
  // Every case starts from a new manifest, so no change leaks into the next. Signing comes after
  // the change and overwrites the signature, which is why cases that alter the signature itself
  // leave resign false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = s.Make();
    c.change(m);
    if (c.resign) m = Signed::SignedBy(s.key.secretKey, m);
    auto verified = s.checker->Verify(m);
    // Success is mapped to the empty string, so one comparison covers both passing and failing
    // cases.
    EXPECT_EQ(verified ? std::string() : verified.error().Message(), c.error);
  }
}

// Both halves sign with the right key, so a refusal can only come from the bytes that were signed.
TEST(Verify, SignedBytesMustBeTheCanonicalOnes) {
  const Signed s;
  // A publisher who signed the upper-case digest, or "&" unescaped, signed other bytes.
  Manifest upper = s.Make();
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(c));
  std::string upperMessage = CanonicalBytes(upper);
  // The canonical bytes hold the digest in lower case even for this manifest; its 64 characters
  // are swapped for the upper-case ones. If the lower-case digest were not in there, find would
  // give npos and replace would throw, so the test cannot pass without the swap.
  upperMessage.replace(upperMessage.find(s.Make().sha256), 64, upper.sha256);
  EXPECT_EQ(s.checker->Verify(Signed::SignedOver(s.key.secretKey, upper, upperMessage)).error().Message(),
            "update manifest signature verification failed");

  const Manifest amp = s.Make("Fish & chips");
  std::string raw = CanonicalBytes(amp);
  raw.replace(raw.find("\\u0026"), 6, "&");
  EXPECT_EQ(s.checker->Verify(Signed::SignedOver(s.key.secretKey, amp, raw)).error().Message(),
            "update manifest signature verification failed");
  // The counterpart: the same manifest with the signature from Make passes, so "&" in the notes is
  // not itself the reason for the refusal above.
  EXPECT_TRUE(s.checker->Verify(amp));
}

TEST(NewChecker, RefusesOtherOriginsAndBadKeys) {
  CheckerOptions options;
  options.updateOrigin = "https://updates.calverin.com";
  // Any 32 bytes do here, since nothing is verified with the key and the first case expects it to
  // be accepted.
  const std::string key = Base64Encode(std::string(32, '\x07'));
  const std::string manifest = "https://updates.calverin.com/print-agent/windows/latest.json";
  const std::string origin = "update manifest must use updates.calverin.com over HTTPS";
  const std::string badKey = "valid Ed25519 update public key is required";
  struct Case {
    std::string url, key, error;
  };
  // Scheme and host must match exactly, letter case included, while another port is accepted.
  // White space around the key is ignored. The keys of 31 and 33 bytes are valid Base64 and fail
  // on their length alone; "%%%%" fails because it is not Base64.
  const std::vector<Case> cases = {
      {manifest, key, ""},
      {manifest, "  " + key + "\n", ""},
      {"https://updates.calverin.com:8443/print-agent/windows/latest.json", key, ""},
      {"http://updates.calverin.com/print-agent/windows/latest.json", key, origin},
      {"https://updates.example.com/print-agent/windows/latest.json", key, origin},
      {"https://UPDATES.calverin.com/print-agent/windows/latest.json", key, origin},
      {"not a url", key, origin},
      {manifest, Base64Encode(std::string(31, '\x07')), badKey},
      {manifest, Base64Encode(std::string(33, '\x07')), badKey},
      {manifest, "", badKey},
      {manifest, "%%%%", badKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.key);
    auto checker = NewChecker(c.url, c.key, options);
    // The checker is only constructed, so a refusal here comes before any manifest is handled.
    EXPECT_EQ(checker ? std::string() : checker.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace calverin::update
