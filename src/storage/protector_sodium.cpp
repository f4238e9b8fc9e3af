#include "storage/protector_sodium.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <random>

#include "core/file_io.h"
#include "core/mutex.h"

namespace calverin::storage {
namespace {

namespace fs = std::filesystem;

constexpr size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::array<unsigned char, 4> kHeader = {'C', 'V', 'P', 0x01};
// Bytes added to the plain text: 4 + 24 + 16 = 44, so one plain byte becomes 45 protected bytes.
constexpr size_t kOverhead = kHeader.size() + kNonceSize + kTagSize;
static_assert(kKeySize == 32 && kNonceSize == 24 && kTagSize == 16);

using Key = std::array<unsigned char, kKeySize>;

Status InitSodium() {
  // The static runs sodium_init once even when threads arrive together, and keeps its result, so a
  // failure here lasts until the process restarts.
  static const int rc = sodium_init();
  if (rc < 0) return Err("initialise libsodium");
  return OkStatus();
}

// Only the length can be checked: 32 wrong bytes pass here and show up later as a failed
// decryption.
Result<Key> KeyFromBytes(const fs::path& path, const std::string& bytes) {
  if (bytes.size() != kKeySize) {
    return Err(Errorf("machine key {} is damaged: {} bytes instead of {}", PathToUtf8(path),
                      bytes.size(), kKeySize));
  }
  Key key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// The key's directory: owner-only when we create it. An existing directory is left as it
// is; the key file itself is owner-only either way.
Status MakeKeyDir(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Err(Wrap("mkdir " + PathToUtf8(dir), SystemError(ENOTDIR)));
    return OkStatus();
  }
  // Only the parents go through MakeDirs; the last directory is made separately so that its mode
  // can be set.
  if (dir.has_parent_path() && dir.parent_path() != dir) RETURN_IF_ERROR(MakeDirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int code = errno;
    // Another process may have made the directory since the first stat, which counts as success.
    // The error code was saved above because this stat can overwrite errno.
    if (code == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return Err(Wrap("mkdir " + PathToUtf8(dir), SystemError(code)));
  }
  // The umask can take bits away from the mode given to mkdir; chmod sets exactly 0700.
  if (::chmod(dir.c_str(), 0700) != 0) return Err(Wrap("chmod " + PathToUtf8(dir), LastSystemError()));
  return OkStatus();
}

// A key that others could read protects nothing from them; it is made owner-only again
// rather than refused, because every protected file depends on it. A key that cannot be
// tightened is used all the same, with the reason in the warning.
void TightenKeyFile(const fs::path& path, Logger& logger) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  const std::string diagnostic =
      fmt::format("{} had mode {:04o}", PathToUtf8(path), static_cast<unsigned>(st.st_mode & 07777));
  if (::chmod(path.c_str(), kPrivateFileMode) != 0) {
    logger.Warn("tighten machine key permissions",
                {{"diagnostic", diagnostic}, {"error", Wrap("chmod machine key", LastSystemError())}});
    return;
  }
  logger.Warn("tighten machine key permissions", {{"diagnostic", diagnostic}});
}

Result<Key> CreateKey(const fs::path& path) {
  // A bare file name has an empty parent path. The temporary file must sit beside the final name
  // because link() cannot cross file systems.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  RETURN_IF_ERROR(MakeKeyDir(dir));

  Key key;
  randombytes_buf(key.data(), key.size());
  std::string tempName = ".calverin-key-";
  std::random_device rd;
  tempName += std::to_string(rd()) + std::to_string(rd());
  const fs::path temp = dir / tempName;
  {
    ASSIGN_OR_RETURN(File file, File::CreateExclusive(temp, kPrivateFileMode));
    Status written = file.SetMode(kPrivateFileMode);
    if (written) {
      written = file.WriteAll(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    }
    // Flushed before the link, so that the final name does not appear for a key whose bytes a
    // power loss could still take away.
    if (written) written = file.Sync();
    Status closed = file.Close();
    // The first error is the one reported; a failed close matters only when everything before it
    // succeeded.
    if (written && !closed) written = closed;
    if (!written) {
      sodium_memzero(key.data(), key.size());
      (void)RemoveFile(temp);
      return Err(written.error());
    }
  }
  // link() never replaces an existing name: the first process to get here wins and every
  // other one reads the winner's key instead of its own.
  const int rc = ::link(temp.c_str(), path.c_str());
  // Saved at once, because removing the temporary file can change errno.
  const int code = errno;
  (void)RemoveFile(temp);
  if (rc == 0) {
    // The key's bytes are on disk and its name is in place for this run; a failed flush of
    // the directory (an I/O error) only puts the name at risk on a power loss, and refusing
    // the key would not make that any safer.
    (void)SyncDir(dir);
    return key;
  }
  sodium_memzero(key.data(), key.size());
  if (code != EEXIST) return Err(Wrap("create machine key " + PathToUtf8(path), SystemError(code)));
  // A winner running this same code links its file only after writing and syncing it, so the key
  // read here is complete.
  ASSIGN_OR_RETURN(std::string bytes, ReadFile(path), "read machine key");
  auto existing = KeyFromBytes(path, bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return existing;
}

class SodiumProtector final : public Protector {
 public:
  SodiumProtector(fs::path keyFile, std::shared_ptr<Logger> logger)
      : keyFile_(std::move(keyFile)), logger_(logger ? std::move(logger) : StderrLogger()) {}
  ~SodiumProtector() override {
    if (key_) sodium_memzero(key_->data(), key_->size());
  }

  Result<std::string> Protect(std::string_view plain) override {
    if (plain.empty()) return Err(std::string(kEmptyProtectorInput));
    ASSIGN_OR_RETURN(Key key, machineKey());
    std::string out(kOverhead + plain.size(), '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    std::copy(kHeader.begin(), kHeader.end(), bytes);
    unsigned char* nonce = bytes + kHeader.size();
    // A nonce must not repeat under one key; 24 random bytes make a repeat negligible without
    // keeping a counter. Equal inputs therefore give different outputs.
    randombytes_buf(nonce, kNonceSize);
    unsigned long long cipherLen = 0;
    // Writes ciphertext and tag straight after the nonce. Ten plain bytes give a cipherLen of 26
    // and a total of 4 + 24 + 26 = 54.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        nonce + kNonceSize, &cipherLen, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), kHeader.data(), kHeader.size(), nullptr, nonce, key.data());
    sodium_memzero(key.data(), key.size());
    out.resize(kHeader.size() + kNonceSize + cipherLen);
    return out;
  }

  Result<std::string> Unprotect(std::string_view data) override {
    if (data.empty()) return Err(std::string(kEmptyProtectorInput));
    // Compares only the bytes that are there: "CV" passes and is reported as truncated below,
    // while "XY" is an unknown format.
    const size_t magic = std::min<size_t>(data.size(), 3);
    if (!std::equal(kHeader.begin(), kHeader.begin() + magic, data.begin(),
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
      return Err("protected data has an unknown format");
    }
    // Checked before the length, so short data of another version is reported by its version and
    // not as truncated.
    if (data.size() > 3 && static_cast<unsigned char>(data[3]) != kHeader[3]) {
      return Err(Errorf("protected data has unsupported format version {}",
                        static_cast<unsigned char>(data[3])));
    }
    // Keeps the subtractions below from wrapping around; exactly 44 bytes leaves room for an empty
    // plain text.
    if (data.size() < kOverhead) return Err("protected data is truncated");
    ASSIGN_OR_RETURN(Key key, machineKey());
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const unsigned char* nonce = bytes + kHeader.size();
    const unsigned char* cipher = nonce + kNonceSize;
    const size_t cipherLen = data.size() - kHeader.size() - kNonceSize;
    std::string plain(cipherLen - kTagSize, '\0');
    unsigned long long plainLen = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plain.data()), &plainLen, nullptr, cipher, cipherLen,
        kHeader.data(), kHeader.size(), nonce, key.data());
    sodium_memzero(key.data(), key.size());
    if (rc != 0) return Err("protected data cannot be decrypted with this machine's key");
    plain.resize(plainLen);
    return plain;
  }

 private:
  // The key, read or created once and kept for the life of the protector. A failure is not
  // remembered: the next call tries again (the administrator may have fixed the cause).
  Result<Key> machineKey() {
    RETURN_IF_ERROR(InitSodium());
    MutexLock lock(mu_);
    if (key_) return *key_;
    TightenKeyFile(keyFile_, *logger_);
    auto bytes = ReadFile(keyFile_);
    Result<Key> key = Err("machine key unavailable");
    if (bytes) {
      key = KeyFromBytes(keyFile_, *bytes);
      sodium_memzero(bytes->data(), bytes->size());
    } else if (IsNotExist(bytes.error())) {
      key = CreateKey(keyFile_);
    } else {
      key = Err(Wrap("read machine key", bytes.error()));
    }
    if (!key) return key;
    key_ = *key;
    return key;
  }

  const fs::path keyFile_;
  const std::shared_ptr<Logger> logger_;
  Mutex mu_;
  std::optional<Key> key_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<Protector> NewKeyFileProtector(fs::path keyFile, std::shared_ptr<Logger> logger) {
  return std::make_shared<SodiumProtector>(std::move(keyFile), std::move(logger));
}

std::shared_ptr<Protector> NewMachineProtector() {
  return NewKeyFileProtector(kDefaultMachineKeyPath);
}

}  // namespace calverin::storage
