// The service's durable state in the data directory: the agent's credentials, the operator's
// USB printer mappings, and the print journal (one file per job whose printing is under way,
// so a crash never leads to printing a job twice).
//
// Every file holds one record as compact JSON, protected by the machine-bound Protector, and
// every write replaces its file atomically (atomic_file.h) with owner-only permission bits.
//
// Durability: every write and every journal deletion returns once its file and its name are
// on the device. Writes are fsync-bound, so writers that are due at the same moment (the
// print workers) share the directory flush (DirSync): each writes and flushes its own
// temporary file, renames it, and then waits for one flush of the directory that started
// after its rename.
//
// Thread-safety: all operations are safe for concurrent use. Encoding, encryption and the
// temporary file run outside the lock; `mu` is held in write mode across a rename over a
// target (and the removal of the credentials) and in read mode across a file read, so a
// reader never sees a half-replaced file and two writers of one file replace it one after
// the other. Holding it across that file I/O is deliberate; nothing else is ever called
// under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "engine/interfaces.h"
#include "model/records.h"
#include "storage/atomic_file.h"
#include "storage/paths.h"
#include "storage/protector.h"

namespace calverin::storage {

// "print agent is not configured": no usable credentials are stored. Recognised with Is()
// through any wrapping; the same value as model::ErrNotConfigured().
inline const Error& ErrNotConfigured() { return model::ErrNotConfigured(); }

// The engine's store (engine::Store).
class Store final : public engine::Store {
 public:
  // `steps` performs the file replacements; tests pass steps that fail on purpose.
  Store(Paths paths, std::shared_ptr<Protector> protector,
        FileSteps& steps = SystemFileSteps());

  // Fails with "invalid agent credentials" (writing nothing) unless the agent id is not 0
  // and the token is not empty.
  Status SaveCredentials(const model::Credentials& credentials) override;
  // Writes, flushes and removes a probe file of one disk block beside the credentials, as
  // a credentials file is written.
  Status CheckCredentialsWritable() override;
  // ErrNotConfigured when no file exists or the stored record lacks an agent id or token;
  // any other failure (unreadable, from another machine, damaged) is returned as it is.
  Result<model::Credentials> LoadCredentials() override;
  // A missing file is success.
  Status ClearCredentials() override;

  // Replaces all earlier mappings; an empty list is stored as null.
  Status SaveMappings(const std::vector<model::USBMapping>& mappings) override;
  // A missing file or a stored null gives an empty list.
  Result<std::vector<model::USBMapping>> LoadMappings() override;

  // Fails with "invalid journal entry" (writing nothing) when the job id or the printer id
  // is 0; otherwise replaces the job's entry. Durable when it returns.
  Status PutJournal(const model::JournalEntry& entry) override;
  // A missing entry is success. Durable when it returns.
  Status DeleteJournal(uint64_t jobID) override;
  // The job's entry, or nullopt when it has none. An entry that cannot be decrypted or
  // decoded, in the journal or set aside, reads as state model::kJournalUnreadable (the
  // listing moves it aside); a file that cannot be read at all fails with
  // "read journal <file name>: <cause>".
  Result<std::optional<model::JournalEntry>> ReadJournal(uint64_t jobID) override;
  // Every entry, oldest updated_at first. Files are "<job id>.bin"; anything else in the
  // directory is ignored. A missing journal directory holds no entries, and an entry
  // deleted while the listing runs is left out.
  //
  // An entry whose content cannot be decrypted or decoded (damaged, from another machine)
  // is moved aside into the quarantine directory beside the journal, and every file there
  // is listed first as an entry in state model::kJournalUnreadable with the job id of its
  // name; the listing that moved it sets readError to "read journal <file name>: <cause>".
  // Only the operator removes quarantined files. A file that cannot be read at all (a
  // failure of the file system or the process, which may pass) fails the whole listing
  // with that error, as does a damaged entry that cannot be moved aside.
  Result<std::vector<model::JournalEntry>> ListJournal() override;

  // Where unreadable journal entries are set aside: "journal-quarantine" beside the journal.
  std::filesystem::path quarantineDir() const;

 private:
  template <typename T>
  Status writeEncrypted(const std::filesystem::path& path, const T& record, DirSync& sync);
  // Protects `plain` and replaces the file with it, durably.
  Status writeSealed(const std::filesystem::path& path, std::string_view plain, DirSync& sync);
  // The entry's compact JSON, with the job's text reused from the job's earlier write.
  std::string encodeJournal(const model::JournalEntry& entry);
  template <typename T>
  // `missing` tells whether the failure was that the file does not exist.
  Status readEncrypted(const std::filesystem::path& path, T& record, bool* missing = nullptr);
  Result<std::string> readSealed(const std::filesystem::path& path);
  template <typename T>
  Status unseal(const std::string& sealed, T& record);
  // Moves a damaged entry file aside, unless it changed since it was read as `sealed`;
  // the quarantined file's name, or "" when it changed.
  Result<std::string> quarantine(const std::string& name, const std::filesystem::path& path,
                                 const std::string& sealed);

  std::filesystem::path journalFile(uint64_t jobID) const;

  const Paths paths_;
  const std::shared_ptr<Protector> protector_;
  FileSteps& steps_;
  SharedMutex mu_;
  // One per directory the store writes in; the journal's is the one that is shared.
  DirSync credentialsSync_;
  DirSync mappingsSync_;
  DirSync journalSync_;

  // The JSON text of the job each journal entry was last written with. A job's entry is
  // written three times with only its state and time changing, and encoding the job means
  // parsing its print document again; the text is reused while the job is the same. Gone
  // with the entry.
  struct EncodedJob {
    model::PrintJob job;
    std::string json;
  };
  Mutex jobTextMu_;
  std::map<uint64_t, std::shared_ptr<const EncodedJob>> jobTexts_ GUARDED_BY(jobTextMu_);
};

}  // namespace calverin::storage
