// Check and the two downloads: what is read, how much, and where it lands. The exchanges
// themselves go through Checker::get (checker_http.cpp).
#include <sodium.h>

#include <fstream>
#include <random>

#include "core/defer.h"
#include "core/strings.h"
#include "storage/atomic_file.h"
#include "core/file_io.h"
#include "update/checker.h"
#include "update/encoding.h"
#include "update/url.h"
#include "update/version.h"

namespace calverin::update {
namespace {

namespace fs = std::filesystem;

// A new empty file ".calverin-<kind>-<random digits>.msi" in dir, removed again by the
// caller on every way out that does not rename it.
Result<File> CreateTemporary(const fs::path& dir, std::string_view kind, fs::path& temp) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    temp = dir / fmt::format("{}{}-{}.msi", storage::kTempPrefix, kind, random() % 10'000'000'000'000'000'000ull);
    auto created = File::CreateExclusive(temp, kSharedFileMode);
    if (created) return created;
    std::error_code ec;
    // A random name that happens to exist already is simply drawn again.
    if (attempt >= 100 || !fs::exists(fs::symlink_status(temp, ec))) return Err(created.error());
  }
}

// The temporary file of one download: removed unless Commit renamed it.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (file.IsOpen()) (void)file.Close();
    if (!path.empty() && !committed_) (void)RemoveFile(path);
  }

  Status Open(const fs::path& dir, std::string_view kind) {
    ASSIGN_OR_RETURN(file, CreateTemporary(dir, kind, path));
    return OkStatus();
  }
  // Flushes to the device, closes, and moves over `target`.
  Status Commit(const fs::path& target) {
    RETURN_IF_ERROR(file.Sync());
    RETURN_IF_ERROR(file.Close());
    RETURN_IF_ERROR(RenameFile(path, target));
    committed_ = true;
    // The data is safe either way; without this only the new name may be lost on power loss.
    (void)SyncDir(target.parent_path());
    return OkStatus();
  }

  File file;
  fs::path path;

 private:
  bool committed_ = false;
};

// The compound-file signature that every Windows Installer package starts with.
constexpr std::string_view kPackageSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// Copies body pieces into a file, at most `cap` bytes, hashing what it writes and keeping
// its first bytes.
struct CappedCopy {
  File& file;
  int64_t cap;
  int64_t copied = 0;
  std::string head;
  crypto_hash_sha256_state hash{};

  CappedCopy(File& f, int64_t limit) : file(f), cap(limit) { crypto_hash_sha256_init(&hash); }

  Result<bool> Add(std::string_view piece) {
    const auto room = static_cast<size_t>(cap - copied);
    piece = piece.substr(0, std::min(room, piece.size()));
    if (head.size() < kPackageSignature.size()) head.append(piece.substr(0, kPackageSignature.size() - head.size()));
    RETURN_IF_ERROR(file.WriteAll(piece));
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    copied += static_cast<int64_t>(piece.size());
    return copied < cap;
  }

  std::string DigestHex() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash, digest);
    return HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  }
};

std::function<Status(long)> RequireOK(std::string_view what) {
  return [what = std::string(what)](long status) -> Status {
    if (status != 200) return Err(Errorf("{} returned HTTP {}", what, status));
    return OkStatus();
  };
}

// An earlier download that may be reused: a regular file of its own (not a link, no second
// name), of plausible size, that starts as a Windows Installer package does. Anything else
// is in doubt and fetched afresh: another program of this user may have put it there. The
// elevated updater checks what it gets all the same (signature, publisher, version).
bool ReusableInstaller(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) || ec) return false;
  if (fs::hard_link_count(file, ec) != 1 || ec) return false;
  const auto size = fs::file_size(file, ec);
  if (ec || size < kPackageSignature.size() || size > static_cast<uintmax_t>(kMaxInstallerBytes)) return false;
  std::ifstream in(file, std::ios::binary);
  std::string head(kPackageSignature.size(), '\0');
  return in.read(head.data(), static_cast<std::streamsize>(head.size())) && head == kPackageSignature;
}

}  // namespace

Result<CheckResult> Checker::Check(const Context& ctx, std::string_view currentVersion) const {
  std::string body;
  RETURN_IF_ERROR(get(ctx, manifestURL_, Exchange::kManifest, RequireOK("update manifest"),
                      [&body](std::string_view piece) -> Result<bool> {
                        body.append(piece.substr(0, kMaxManifestBytes - body.size()));
                        return body.size() < kMaxManifestBytes;
                      }));
  ASSIGN_OR_RETURN(const json::Value value, json::Decode(body));
  ASSIGN_OR_RETURN(Manifest manifest, ManifestFromJson(value));
  RETURN_IF_ERROR(Verify(manifest));
  ASSIGN_OR_RETURN(const int order, internal::compareVersions(manifest.version, currentVersion));
  return CheckResult{order == 1, std::move(manifest)};
}

Result<fs::path> Checker::Download(const Context& ctx, const fs::path& dir, const Manifest& manifest) const {
  RETURN_IF_ERROR(Verify(manifest));
  RETURN_IF_ERROR(MakeDirs(dir));
  const std::string urlPath = ParseURL(manifest.downloadURL)->path;  // Verify parsed it
  const fs::path target = dir / PathFromUtf8(urlPath.substr(urlPath.rfind('/') + 1));

  TemporaryFile temp;
  RETURN_IF_ERROR(temp.Open(dir, "update"));
  CappedCopy copy(temp.file, manifest.sizeBytes + 1);
  RETURN_IF_ERROR(get(ctx, manifest.downloadURL, Exchange::kInstaller, RequireOK("installer"),
                      [&copy](std::string_view piece) { return copy.Add(piece); }));
  if (copy.copied != manifest.sizeBytes || copy.DigestHex() != strings::ToLower(manifest.sha256)) {
    return Err("installer size or SHA-256 verification failed");
  }
  RETURN_IF_ERROR(temp.Commit(target));
  return target;
}

Result<fs::path> Checker::DownloadKnownVersion(const Context& ctx, std::string_view version,
                                               const fs::path& dir) const {
  RETURN_IF_ERROR(internal::parseVersion(version));
  const fs::path target = dir / PathFromUtf8(InstallerFileName(version));
  RETURN_IF_ERROR(MakeDirs(dir));
  if (ReusableInstaller(target)) return target;

  TemporaryFile temp;
  RETURN_IF_ERROR(temp.Open(dir, "rollback"));
  CappedCopy copy(temp.file, kMaxInstallerBytes + 1);
  RETURN_IF_ERROR(get(ctx, InstallerURL(origin_, version), Exchange::kInstaller, RequireOK("previous installer"),
                      [&copy](std::string_view piece) { return copy.Add(piece); }));
  if (copy.copied == 0 || copy.copied > kMaxInstallerBytes) return Err("previous installer size is invalid");
  if (copy.head != kPackageSignature) return Err("previous installer is not a Windows Installer package");
  // The rename replaces whatever stood at the name, a link included (not what it points to).
  RETURN_IF_ERROR(temp.Commit(target));
  return target;
}

}  // namespace calverin::update
