#include "storage/store.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace calverin::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJournalSuffix = ".bin";
// More than a credentials file takes, so that a disk with room for the probe has room for
// the credentials.
constexpr size_t kProbeBytes = 4096;

bool IsJournalName(const std::string& name) {
  return name.size() >= kJournalSuffix.size() &&
         name.compare(name.size() - kJournalSuffix.size(), kJournalSuffix.size(), kJournalSuffix) == 0;
}

// The quarantined entries as placeholders in state "unreadable", named by their job id (the
// digits their file name starts with; 0 when there are none), in name order. readError
// holds the file name, for the caller to replace.
Result<std::vector<model::JournalEntry>> listQuarantine(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<model::JournalEntry>{};
    return Err(Errorf("list journal quarantine: {}", ec.message()));
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    std::string name = PathToUtf8(it->path().filename());
    if (IsJournalName(name)) names.push_back(std::move(name));
  }
  if (ec) return Err(Errorf("list journal quarantine: {}", ec.message()));
  std::sort(names.begin(), names.end());

  std::vector<model::JournalEntry> out;
  out.reserve(names.size());
  for (auto& name : names) {
    model::JournalEntry entry;
    entry.state = std::string(model::kJournalUnreadable);
    uint64_t id = 0;
    std::from_chars(name.data(), name.data() + name.size(), id);
    entry.job.id = id;
    entry.readError = std::move(name);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Store::Store(Paths paths, std::shared_ptr<Protector> protector, FileSteps& steps)
    : paths_(std::move(paths)),
      protector_(std::move(protector)),
      steps_(steps),
      credentialsSync_(paths_.credentials.parent_path(), steps_),
      mappingsSync_(paths_.mappings.parent_path(), steps_),
      journalSync_(paths_.journal, steps_) {}

template <typename T>
Status Store::writeEncrypted(const fs::path& path, const T& record, DirSync& sync) {
  std::string plain;
  try {
    plain = model::Encode(record);
  } catch (const std::exception& e) {
    return Err(Errorf("encode {}: {}", PathToUtf8(path.filename()), e.what()));
  }
  return writeSealed(path, plain, sync);
}

Status Store::writeSealed(const fs::path& path, std::string_view plain, DirSync& sync) {
  ASSIGN_OR_RETURN(std::string sealed, protector_->Protect(plain));
  // The temporary file is this writer's own: writing and flushing it needs no lock, so the
  // writers of different entries flush their files at the same time.
  ASSIGN_OR_RETURN(StagedFile staged, internal::stageFile(path, sealed, kPrivateFileMode, steps_));
  {
    WriterLock lock(mu_);
    RETURN_IF_ERROR(staged.Commit());
  }
  // Without this the new name may not survive a power loss even though the data would.
  return sync.Flush();
}

std::string Store::encodeJournal(const model::JournalEntry& entry) {
  std::shared_ptr<const EncodedJob> encoded;
  {
    MutexLock lock(jobTextMu_);
    if (auto it = jobTexts_.find(entry.job.id); it != jobTexts_.end()) encoded = it->second;
  }
  if (!encoded || encoded->job != entry.job) {
    encoded = std::make_shared<const EncodedJob>(EncodedJob{.job = entry.job, .json = model::Encode(entry.job)});
    MutexLock lock(jobTextMu_);
    jobTexts_.insert_or_assign(entry.job.id, encoded);
  }
  // The entry as its codec writes it around an empty job, whose text then gives way to the
  // job's: the same bytes as encoding the whole entry, without the print document.
  static const std::string kEmptyJob = model::Encode(model::PrintJob{});
  model::JournalEntry shell = entry;
  shell.job = {};
  std::string text = model::Encode(shell);
  text.replace(text.find(kEmptyJob), kEmptyJob.size(), encoded->json);
  return text;
}

Result<std::string> Store::readSealed(const fs::path& path) {
  ReaderLock lock(mu_);
  return ReadFile(path);
}

template <typename T>
Status Store::unseal(const std::string& sealed, T& record) {
  ASSIGN_OR_RETURN(std::string plain, protector_->Unprotect(sealed));
  ASSIGN_OR_RETURN(record, model::Decode<T>(plain));
  return OkStatus();
}

template <typename T>
Status Store::readEncrypted(const fs::path& path, T& record, bool* missing) {
  auto sealed = readSealed(path);
  if (!sealed) {
    if (missing != nullptr) *missing = IsNotExist(sealed.error());
    return Err(std::move(sealed).error());
  }
  return unseal(*sealed, record);
}

fs::path Store::quarantineDir() const {
  return paths_.journal.parent_path() / "journal-quarantine";
}

Result<std::string> Store::quarantine(const std::string& name, const fs::path& path,
                                      const std::string& sealed) {
  const fs::path dir = quarantineDir();
  RETURN_IF_ERROR(MakeDirs(dir));
  WriterLock lock(mu_);
  // A writer may have replaced the entry since it was read: that one is not damaged.
  auto again = ReadFile(path);
  if (!again) {
    if (IsNotExist(again.error())) return std::string();
    return Err(std::move(again).error());
  }
  if (*again != sealed) return std::string();
  // An earlier damaged entry of the same job stays as it was.
  const std::string stem = name.substr(0, name.size() - kJournalSuffix.size());
  std::string target = name;
  std::error_code ec;
  for (int n = 2; fs::exists(dir / PathFromUtf8(target), ec); ++n) {
    target = fmt::format("{}-{}{}", stem, n, kJournalSuffix);
  }
  RETURN_IF_ERROR(RenameFile(path, dir / PathFromUtf8(target)));
  // A move lost on a power loss only brings the damaged entry back, to be set aside again.
  (void)SyncDir(paths_.journal);
  (void)SyncDir(dir);
  return target;
}

fs::path Store::journalFile(uint64_t jobID) const {
  return paths_.journal / fmt::format("{}{}", jobID, kJournalSuffix);
}

Status Store::SaveCredentials(const model::Credentials& credentials) {
  if (credentials.agentID == 0 || credentials.agentToken.empty()) {
    return Err("invalid agent credentials");
  }
  return writeEncrypted(paths_.credentials, credentials, credentialsSync_);
}

Status Store::CheckCredentialsWritable() {
  // Named like the temporary files, so that a crash leaves nothing the store would read.
  const fs::path probe = paths_.credentials.parent_path() / ".calverin-probe";
  RETURN_IF_ERROR(AtomicWrite(probe, std::string(kProbeBytes, '\0'), kPrivateFileMode, steps_));
  return steps_.remove(probe);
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
  return writeEncrypted(paths_.mappings, mappings, mappingsSync_);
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
  const fs::path path = journalFile(entry.job.id);
  std::string plain;
  try {
    plain = encodeJournal(entry);
  } catch (const std::exception& e) {
    return Err(Errorf("encode {}: {}", PathToUtf8(path.filename()), e.what()));
  }
  return writeSealed(path, plain, journalSync_);
}

Status Store::DeleteJournal(uint64_t jobID) {
  {
    MutexLock lock(jobTextMu_);
    jobTexts_.erase(jobID);
  }
  RETURN_IF_ERROR(steps_.remove(journalFile(jobID)));
  // A removal that a power loss undoes would bring back an entry whose job is settled.
  return journalSync_.Flush();
}

Result<std::optional<model::JournalEntry>> Store::ReadJournal(uint64_t jobID) {
  const fs::path path = journalFile(jobID);
  const std::string name = PathToUtf8(path.filename());
  auto sealed = readSealed(path);
  if (!sealed) {
    if (!IsNotExist(sealed.error())) {
      return Err(Wrap(fmt::format("read journal {}", name), std::move(sealed).error()));
    }
    // Set aside by an earlier listing: still the job's, and still unreadable.
    ASSIGN_OR_RETURN(auto unreadable, listQuarantine(quarantineDir()));
    for (auto& entry : unreadable) {
      if (entry.job.id != jobID) continue;
      entry.readError.clear();
      return std::optional(std::move(entry));
    }
    return std::optional<model::JournalEntry>();
  }
  model::JournalEntry entry;
  if (auto opened = unseal(*sealed, entry); !opened) {
    // Damaged: the next listing sets it aside; until then it reads as the listing shows it.
    model::JournalEntry unreadable;
    unreadable.job.id = jobID;
    unreadable.state = std::string(model::kJournalUnreadable);
    unreadable.readError = Wrap(fmt::format("read journal {}", name), std::move(opened).error()).Message();
    return std::optional(std::move(unreadable));
  }
  return std::optional(std::move(entry));
}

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
  std::map<std::string, std::string> setAside;  // quarantined file name -> why
  for (const auto& [name, path] : files) {
    auto sealed = readSealed(path);
    if (!sealed) {
      // Deleted since the directory was listed: its job was settled meanwhile and is no
      // longer in flight, which is no reason to fail the whole listing.
      if (IsNotExist(sealed.error())) continue;
      return Err(Wrap(fmt::format("read journal {}", name), std::move(sealed).error()));
    }
    model::JournalEntry entry;
    if (auto opened = unseal(*sealed, entry); !opened) {
      // Damaged for good: one such file must not stop reconciliation, acknowledgements
      // and the counts for every other job.
      Error why = Wrap(fmt::format("read journal {}", name), std::move(opened).error());
      auto moved = quarantine(name, path, *sealed);
      if (!moved) return Err(std::move(why));
      if (!moved->empty()) setAside.emplace(std::move(*moved), why.Message());
      continue;
    }
    entries.push_back(std::move(entry));
  }
  ASSIGN_OR_RETURN(auto unreadable, listQuarantine(quarantineDir()));
  for (auto& entry : unreadable) {
    if (auto it = setAside.find(entry.readError); it != setAside.end()) {
      entry.readError = it->second;
    } else {
      entry.readError.clear();
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.updatedAt < b.updatedAt;
  });
  // Unreadable entries first: they carry no time of their own.
  entries.insert(entries.begin(), std::make_move_iterator(unreadable.begin()),
                 std::make_move_iterator(unreadable.end()));
  return entries;
}

}  // namespace calverin::storage
