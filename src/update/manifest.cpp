/*
 * Converts the update manifest between JSON and its record, derives the bytes that the signature
 * covers, and screens the fields before any cryptography. CheckManifestFields passes the parsed
 * address's path to IsVersionedInstallerPath and hands the decoded signature back to its caller,
 * without verifying it. CanonicalBytes is built on ToJson, so a change to the JSON form also
 * changes the signed message.
 */
#include "update/manifest.h"

#include <regex>

#include "update/encoding.h"
#include "update/url.h"

namespace calverin::update {
namespace {

// Both constants are spelled out again in kRule below; change them together, or InstallerURL
// builds addresses that IsVersionedInstallerPath rejects.
constexpr std::string_view kInstallerFolder = "/print-agent/windows/v";
constexpr std::string_view kInstallerPrefix = "calverin-print-agent-windows-v";

// Changes ASCII letters only and ignores the locale, so the signed bytes come out the same on
// every machine.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<Manifest> ManifestFromJson(const json::Value& value) {
  RETURN_IF_ERROR(json::ExpectObject(value, "Manifest"));
  Manifest m;
  RETURN_IF_ERROR(json::Read(value, "version", "Manifest.version", m.version));
  RETURN_IF_ERROR(json::Read(value, "published_at", "Manifest.published_at", m.publishedAt));
  RETURN_IF_ERROR(json::Read(value, "download_url", "Manifest.download_url", m.downloadURL));
  RETURN_IF_ERROR(json::Read(value, "sha256", "Manifest.sha256", m.sha256));
  RETURN_IF_ERROR(json::Read(value, "size_bytes", "Manifest.size_bytes", m.sizeBytes));
  RETURN_IF_ERROR(json::Read(value, "release_notes", "Manifest.release_notes", m.releaseNotes));
  RETURN_IF_ERROR(json::Read(value, "signature", "Manifest.signature", m.signature));
  return m;
}

// A member added here also enters the signed message unless CanonicalBytes erases it.
json::Value ToJson(const Manifest& m) {
  json::Value j = json::Value::object();
  j["version"] = m.version;
  j["published_at"] = m.publishedAt;
  j["download_url"] = m.downloadURL;
  j["sha256"] = m.sha256;
  j["size_bytes"] = m.sizeBytes;
  j["release_notes"] = m.releaseNotes;
  j["signature"] = m.signature;
  return j;
}

// The signed bytes: the manifest's members in their order without the signature, with the
// digest in lower case, as the publisher signs them.
std::string CanonicalBytes(const Manifest& m) {
  Manifest signedPart = m;
  signedPart.sha256 = Lower(m.sha256);
  json::Value j = ToJson(signedPart);
  j.erase("signature");
  return json::Encode(j);
}

bool IsVersionedInstallerPath(std::string_view path, std::string_view version) {
  static const std::regex kRule(
      R"(^/print-agent/windows/v([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)/calverin-print-agent-windows-v([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)\.msi$)");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(path.begin(), path.end(), match, kRule)) return false;
  return match[1].str() == version && match[2].str() == version;
}

Status CheckManifestFields(const Manifest& m, std::string_view updateHostName, std::string* signatureOut) {
  const auto url = ParseURL(m.downloadURL);
  if (!url || url->scheme != "https" || url->host != updateHostName || url->hasQuery || url->hasFragment) {
    return Err("installer URL is not an approved immutable download URL");
  }
  // This also settles the form of m.version: a value such as "1.2" can equal neither captured
  // group, so it fails here.
  if (!IsVersionedInstallerPath(url->path, m.version)) return Err("installer filename and version do not match");
  if (m.sizeBytes < 1 || m.sizeBytes > kMaxInstallerBytes) return Err("installer size is invalid");
  if (m.sha256.size() != 64 || !IsHex(m.sha256)) return Err("installer SHA-256 is invalid");
  auto signature = Base64Decode(m.signature);
  if (!signature || signature->size() != 64) return Err("update manifest signature is invalid");
  // Stored only after the last check, so a failure leaves the caller's string untouched.
  if (signatureOut != nullptr) *signatureOut = std::move(*signature);
  return OkStatus();
}

std::string InstallerFileName(std::string_view version) {
  return std::string(kInstallerPrefix) + std::string(version) + ".msi";
}

std::string InstallerURL(std::string_view updateOrigin, std::string_view version) {
  while (updateOrigin.ends_with('/')) updateOrigin.remove_suffix(1);
  return std::string(updateOrigin) + std::string(kInstallerFolder) + std::string(version) + "/" +
         InstallerFileName(version);
}

}  // namespace calverin::update
