// The update client: reads the signed manifest from the update file host, verifies it, and
// downloads the installer packages it names.
//
// Nothing in a manifest is trusted until its Ed25519 signature over CanonicalBytes verifies
// against the public key built into the program (the build setting
// CALVERIN_UPDATE_PUBLIC_KEY), and its download address is an immutable, versioned https
// address on the update file host. Every exchange stays on that host: at most two
// redirects, each to the same host name over https; proxies come from the environment.
// The manifest exchange has 20 seconds in all and at most 1 MiB of body; an installer body
// may take as long as the caller's context allows but fails after 20 seconds without a
// byte. Downloads stream into a temporary ".calverin-*" file in the target directory while
// their SHA-256 is computed, are flushed, and only then renamed to their final name: no way
// out leaves a partial file, and an older file of the final name stays until the new one is
// complete.
//
// Thread-safety: a Checker is immutable after NewChecker and may be used from any task.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "calverin/build_settings.h"
#include "core/context.h"
#include "core/error.h"
#include "update/flow.h"
#include "update/manifest.h"

namespace calverin::update {

struct CheckerOptions {
  // The update file host as an https origin; its host name is the only one trusted.
  std::string updateOrigin = std::string(build::kUpdateHost);
  // A PEM bundle trusted in addition to the system's certificates (empty: none).
  std::string extraCAFile = std::string(build::kExtraCAFile);
  // The manifest exchange in all: connection, redirects and body.
  std::chrono::milliseconds exchangeTimeout{20'000};
  // Installer bodies: the longest time without a single byte.
  std::chrono::milliseconds stallTimeout{20'000};
};

class Checker;

// Fails with "update manifest must use <host> over HTTPS" when the address is not https on
// the update file host's name, and "valid Ed25519 update public key is required" unless the
// key text (white space trimmed) is 32 bytes of standard Base64.
Result<std::shared_ptr<const Checker>> NewChecker(std::string_view manifestURL, std::string_view publicKey,
                                                  CheckerOptions options = {});

// The update file host's origin + "/print-agent/windows/latest.json".
std::string DefaultManifestURL();

class Checker {
 public:
  // Fetches and verifies the manifest; `newer` when its version is newer than
  // currentVersion.
  Result<CheckResult> Check(const Context& ctx, std::string_view currentVersion) const;
  // Whether the manifest may be used: the field checks of CheckManifestFields, then the
  // signature ("update manifest signature verification failed").
  Status Verify(const Manifest& manifest) const;
  // Downloads the verified installer into dir (created with parents) and returns its path.
  Result<std::filesystem::path> Download(const Context& ctx, const std::filesystem::path& dir,
                                         const Manifest& manifest) const;
  // The installer of `version` in dir: an earlier download is reused only when it is a
  // regular file of its own (no link, one name) of plausible size that starts as a Windows
  // Installer package; otherwise it is fetched afresh (without a digest to compare; the
  // updater checks its signature and version) and must start as a package too ("previous
  // installer is not a Windows Installer package").
  Result<std::filesystem::path> DownloadKnownVersion(const Context& ctx, std::string_view version,
                                                     const std::filesystem::path& dir) const;

  const std::string& manifestURL() const { return manifestURL_; }
  const std::string& updateHostName() const { return hostName_; }

 private:
  friend Result<std::shared_ptr<const Checker>> NewChecker(std::string_view, std::string_view, CheckerOptions);
  Checker() = default;

  // The HTTPS side (checker_http.cpp).
  struct Transport;
  enum class Exchange {
    kManifest,   // "Cache-Control: no-cache", the exchange limit, at most 1 MiB read
    kInstaller,  // no extra headers, the stall limit within the caller's context
  };
  // One GET on the update host: onStatus sees the status before any byte of the body (an
  // error from it ends the exchange with that error); onData gets the body in pieces and
  // returns false once it wants no more.
  using StatusSink = std::function<Status(long status)>;
  using DataSink = std::function<Result<bool>(std::string_view piece)>;
  Status get(const Context& ctx, const std::string& url, Exchange kind, const StatusSink& onStatus,
             const DataSink& onData) const;
  static Result<std::shared_ptr<Transport>> NewTransport(const CheckerOptions& options, const std::string& hostName);

  std::shared_ptr<Transport> transport_;
  std::string manifestURL_;
  std::string publicKey_;  // 32 bytes
  std::string origin_;     // without a trailing slash
  std::string hostName_;
  CheckerOptions options_;
};

// The flow's client in production: this checker and LaunchUpdater.
std::shared_ptr<Client> NewUpdateClient(std::shared_ptr<const Checker> checker);

}  // namespace calverin::update
