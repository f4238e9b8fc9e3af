// libFuzzer target for the update manifest as the desktop program reads it: one JSON value
// decoded into a manifest and verified against a fixed key and update host.
// - Verify either accepts or refuses with one of its own messages;
// - the signed bytes are one JSON object with exactly the six signed members, in order,
//   holding the manifest's values (the digest in lower case), and the manifest read back
//   from them gives the same bytes again;
// - a manifest that verifies names an installer file "calverin-print-agent-windows-v" +
//   version + ".msi", the only name a download may write.
// The seed corpus holds a manifest signed with the fixed key below, so the accepting path
// is explored too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "fuzz_check.h"
#include "update/checker.h"
#include "update/url.h"

namespace {

using namespace calverin;
using namespace calverin::update;

// The public half of the Ed25519 key whose seed is 32 bytes of 0x01.
constexpr std::string_view kPublicKey = "iojj3XQJ8ZX9UtstPLpdcspnCb8dlBIb83SIAbQPb1w=";

const Checker& TheChecker() {
  static const std::shared_ptr<const Checker> checker = [] {
    CheckerOptions options;
    options.updateOrigin = "https://updates.calverin.com";
    auto made = NewChecker("https://updates.calverin.com/print-agent/windows/latest.json", kPublicKey, options);
    FUZZ_CHECK(made.has_value());
    return *made;
  }();
  return *checker;
}

bool KnownRefusal(const std::string& message) {
  for (const char* known : {"installer URL is not an approved immutable download URL",
                            "installer filename and version do not match", "installer size is invalid",
                            "installer SHA-256 is invalid", "update manifest signature is invalid",
                            "update manifest signature verification failed"}) {
    if (message == known) return true;
  }
  return false;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxManifestBytes) return 0;
  auto value = json::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto manifest = ManifestFromJson(*value);
  if (!manifest) {
    FUZZ_CHECK(!manifest.error().Message().empty());
    return 0;
  }

  const std::string signedBytes = CanonicalBytes(*manifest);
  auto back = json::Decode(signedBytes);
  FUZZ_CHECK(back.has_value() && back->is_object() && back->size() == 6);
  const char* order[] = {"version", "published_at", "download_url", "sha256", "size_bytes", "release_notes"};
  size_t i = 0;
  for (const auto& [key, member] : back->items()) FUZZ_CHECK(key == order[i++]);
  auto reread = ManifestFromJson(*back);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(reread->version == manifest->version && reread->publishedAt == manifest->publishedAt &&
             reread->downloadURL == manifest->downloadURL && reread->sha256 == Lower(manifest->sha256) &&
             reread->sizeBytes == manifest->sizeBytes && reread->releaseNotes == manifest->releaseNotes);
  FUZZ_CHECK(CanonicalBytes(*reread) == signedBytes);

  auto verified = TheChecker().Verify(*manifest);
  if (!verified) {
    FUZZ_CHECK(KnownRefusal(verified.error().Message()));
    return 0;
  }
  const auto url = ParseURL(manifest->downloadURL);
  FUZZ_CHECK(url.has_value());
  FUZZ_CHECK(url->path.substr(url->path.rfind('/') + 1) == InstallerFileName(manifest->version));
  return 0;
}
