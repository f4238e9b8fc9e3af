#include "storage/store.h"

#include <algorithm>

namespace calverin::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJournalSuffix = ".bin";

bool IsJournalName(const std::string& name) {
  return name.size() >= kJournalSuffix.size() &&
         name.compare(name.size() - kJournalSuffix.size(), kJournalSuffix.size(), kJournalSuffix) == 0;
}

}  // namespace

Store::Store(Paths paths, std::shared_ptr<Protector> protector, FileSteps& steps)
    : paths_(std::move(paths)), protector_(std::move(protector)), steps_(steps) {}

template <typename T>
Status Store::writeEncrypted(const fs::path& path, const T& record) {
  std::string plain;
  try {
    plain = model::Encode(record);
  } catch (const std::exception& e) {
    return Err(Errorf("encode {}: {}", PathToUtf8(path.filename()), e.what()));
  }
  ASSIGN_OR_RETURN(std::string sealed, protector_->Protect(plain));
  WriterLock lock(mu_);
  return atomicWrite(path, sealed, kPrivateFileMode, steps_);
}

template <typename T>
Status Store::readEncrypted(const fs::path& path, T& record, bool* missing) {
  std::string sealed;
  {
    ReaderLock lock(mu_);
    auto read = ReadFile(path);
    if (!read) {
      if (missing != nullptr) *missing = IsNotExist(read.error());
      return Err(read.error());
    }
    sealed = std::move(*read);
  }
  ASSIGN_OR_RETURN(std::string plain, protector_->Unprotect(sealed));
  ASSIGN_OR_RETURN(record, model::Decode<T>(plain));
  return OkStatus();
}

fs::path Store::journalFile(uint64_t jobID) const {
  return paths_.journal / fmt::format("{}{}", jobID, kJournalSuffix);
}

Status Store::SaveCredentials(const model::Credentials& credentials) {
  if (credentials.agentID == 0 || credentials.agentToken.empty()) {
    return Err("invalid agent credentials");
  }
  return writeEncrypted(paths_.credentials, credentials);
}

Result<model::Credentials> Store::LoadCredentials() {
  model::Credentials credentials;
  bool missing = false;
  if (auto read = readEncrypted(paths_.credentials, credentials, &missing); !read) {
    if (missing) return Err(ErrNotConfigured());
    return Err(read.error());
  }
  if (credentials.agentID == 0 || credentials.agentToken.empty()) return Err(ErrNotConfigured());
  return credentials;
}

Status Store::ClearCredentials() {
  WriterLock lock(mu_);
  return RemoveFile(paths_.credentials);
}

Status Store::SaveMappings(const std::vector<model::USBMapping>& mappings) {
  return writeEncrypted(paths_.mappings, mappings);
}

Result<std::vector<model::USBMapping>> Store::LoadMappings() {
  std::vector<model::USBMapping> mappings;
  bool missing = false;
  if (auto read = readEncrypted(paths_.mappings, mappings, &missing); !read) {
    if (missing) return std::vector<model::USBMapping>{};
    return Err(read.error());
  }
  return mappings;
}

Status Store::PutJournal(const model::JournalEntry& entry) {
  if (entry.job.id == 0 || entry.printerID == 0) return Err("invalid journal entry");
  return writeEncrypted(journalFile(entry.job.id), entry);
}

Status Store::DeleteJournal(uint64_t jobID) { return RemoveFile(journalFile(jobID)); }

Result<std::vector<model::JournalEntry>> Store::ListJournal() {
  std::vector<std::pair<std::string, fs::path>> files;
  {
    std::error_code ec;
    fs::directory_iterator it(paths_.journal, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return std::vector<model::JournalEntry>{};
      return Err(Errorf("list journal: {}", ec.message()));
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      std::string name = PathToUtf8(it->path().filename());
      if (IsJournalName(name)) files.emplace_back(std::move(name), it->path());
    }
    if (ec) return Err(Errorf("list journal: {}", ec.message()));
  }
  std::sort(files.begin(), files.end());

  std::vector<model::JournalEntry> entries;
  entries.reserve(files.size());
  for (const auto& [name, path] : files) {
    model::JournalEntry entry;
    bool missing = false;
    if (auto read = readEncrypted(path, entry, &missing); !read) {
      // Deleted since the directory was listed: its job was settled meanwhile and is no
      // longer in flight, which is no reason to fail the whole listing.
      if (missing) continue;
      return Err(Wrap(fmt::format("read journal {}", name), read.error()));
    }
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.updatedAt < b.updatedAt;
  });
  return entries;
}

}  // namespace calverin::storage
