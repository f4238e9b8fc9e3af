// The signed update manifest: one installer package named by version, address, size and
// SHA-256 digest, with an Ed25519 signature over the canonical bytes of these facts.
//
// This unit holds everything about the manifest that needs no cryptography: the record and
// its JSON form, the canonical signed bytes, the checks of the address, size and digest
// that come before the signature, and the versioned installer names and addresses. The
// signature itself is checked by Checker::Verify (checker.h).
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace calverin::update {

// The largest installer package accepted: 250 MiB.
inline constexpr int64_t kMaxInstallerBytes = 262'144'000;
// The most of a manifest body that is read: 1 MiB.
inline constexpr size_t kMaxManifestBytes = 1'048'576;
// Where the manifest lives on the update file host.
inline constexpr std::string_view kManifestPath = "/print-agent/windows/latest.json";

struct Manifest {
  std::string version;       // version: four dot-separated numbers, e.g. 0.1.0.6
  std::string publishedAt;   // published_at: as the publisher wrote it, not interpreted
  std::string downloadURL;   // download_url: the versioned installer address
  std::string sha256;        // sha256: 64 hexadecimal digits, either case
  int64_t sizeBytes = 0;     // size_bytes: the installer's exact size
  std::string releaseNotes;  // release_notes: shown to the operator
  std::string signature;     // signature: standard Base64 of the 64-byte Ed25519 signature
  bool operator==(const Manifest&) const = default;
};

// Members are matched by exact name first, then without regard to letter case; unknown
// members are ignored; a member of the wrong type is an error.
Result<Manifest> ManifestFromJson(const json::Value& value);
// Every member, in field order.
json::Value ToJson(const Manifest& manifest);

// The signed message: the compact JSON object of version, published_at, download_url,
// sha256 (in lower case), size_bytes and release_notes, in that order, with the wire
// escaping of core/json.h. The publisher signs exactly these bytes.
std::string CanonicalBytes(const Manifest& manifest);

// The checks that precede the signature, in order, stopping at the first failure: an https
// download address on `updateHostName` without query or fragment; a versioned installer
// path whose two versions equal `version` character for character; a size from 1 byte to
// 250 MiB; 64 hexadecimal digits of SHA-256; a signature of 64 bytes in standard Base64.
// On success the decoded signature is stored in `signatureOut` (when given).
Status CheckManifestFields(const Manifest& manifest, std::string_view updateHostName,
                           std::string* signatureOut = nullptr);

// "calverin-print-agent-windows-v" + version + ".msi".
std::string InstallerFileName(std::string_view version);
// origin + "/print-agent/windows/v" + version + "/" + InstallerFileName(version).
std::string InstallerURL(std::string_view updateOrigin, std::string_view version);
// Whether `path` is a versioned installer path naming `version` in its folder and file name.
bool IsVersionedInstallerPath(std::string_view path, std::string_view version);

}  // namespace calverin::update
