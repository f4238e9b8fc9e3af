/*
 * Builds the checker, decides whether a manifest may be used, and adapts the checker to the flow's
 * Client interface. NewChecker fills the object in while it is still mutable and hands it out only
 * as a pointer to const. Check and Download both pass through Verify, so a manifest given to
 * Download is verified again, whatever its caller did before.
 */
#include "update/checker.h"

#include "core/strings.h"
#include "update/encoding.h"
#include "update/launch.h"
#include "update/signature.h"
#include "update/url.h"
#include "update/version.h"

namespace calverin::update {
namespace {

class CheckerClient final : public Client {
 public:
  explicit CheckerClient(std::shared_ptr<const Checker> checker) : checker_(std::move(checker)) {}
  Result<CheckResult> Check(const Context& ctx, const std::string& currentVersion) override {
    return checker_->Check(ctx, currentVersion);
  }
  Result<std::filesystem::path> DownloadKnownVersion(const Context& ctx, const std::string& version,
                                                     const std::filesystem::path& dir) override {
    return checker_->DownloadKnownVersion(ctx, version, dir);
  }
  Result<std::filesystem::path> Download(const Context& ctx, const std::filesystem::path& dir,
                                         const Manifest& manifest) override {
    return checker_->Download(ctx, dir, manifest);
  }
  Status LaunchUpdater(const std::filesystem::path& updater, const std::filesystem::path& installer,
                       const std::filesystem::path& rollback) override {
    // The namespace must be spelled out: the bare name would find this method and call it again
    // without end.
    return update::LaunchUpdater(updater, installer, rollback);
  }

 private:
  std::shared_ptr<const Checker> checker_;
};

}  // namespace

std::string DefaultManifestURL() {
  std::string_view origin = build::kUpdateHost;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin) + std::string(kManifestPath);
}

Result<std::shared_ptr<const Checker>> NewChecker(std::string_view manifestURL, std::string_view publicKey,
                                                  CheckerOptions options) {
  // The constructor is private, so std::make_shared cannot reach it; this friend function can.
  std::shared_ptr<Checker> checker(new Checker());
  checker->hostName_ = OriginHostName(options.updateOrigin);
  const auto url = ParseURL(manifestURL);
  if (!url || url->scheme != "https" || url->host != checker->hostName_) {
    return Err(Errorf("update manifest must use {} over HTTPS", checker->hostName_));
  }
  auto key = Base64Decode(strings::TrimSpace(publicKey));
  // Trimming allows a key setting that ends in a newline. 32 bytes are 44 Base64 characters, the
  // last one "=".
  if (!key || key->size() != kPublicKeyBytes) return Err("valid Ed25519 update public key is required");
  checker->manifestURL_ = std::string(manifestURL);
  checker->publicKey_ = std::move(*key);
  std::string_view origin = options.updateOrigin;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  checker->origin_ = std::string(origin);
  ASSIGN_OR_RETURN(checker->transport_, Checker::NewTransport(options, checker->hostName_));
  // Moved last, because `origin` is a view into options.updateOrigin and NewTransport reads the
  // options too.
  checker->options_ = std::move(options);
  return std::shared_ptr<const Checker>(std::move(checker));
}

Status Checker::Verify(const Manifest& manifest) const {
  std::string signature;
  // Goes first because it also fills in `signature`, which the next step needs.
  RETURN_IF_ERROR(CheckManifestFields(manifest, hostName_, &signature));
  // The signed bytes are rebuilt from the parsed fields, not taken from the received text.
  if (!VerifySignature(publicKey_, CanonicalBytes(manifest), signature)) {
    return Err("update manifest signature verification failed");
  }
  return OkStatus();
}

std::shared_ptr<Client> NewUpdateClient(std::shared_ptr<const Checker> checker) {
  return std::make_shared<CheckerClient>(std::move(checker));
}

}  // namespace calverin::update
