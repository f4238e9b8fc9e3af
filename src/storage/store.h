// The service's durable state in the data directory: the agent's credentials, the operator's
// USB printer mappings, and the print journal (one file per job whose printing is under way,
// so a crash never leads to printing a job twice).
//
// Every file holds one record as compact JSON, protected by the machine-bound Protector, and
// every write replaces its file atomically (atomic_file.h) with owner-only permission bits.
//
// Thread-safety: all operations are safe for concurrent use. Encoding and encryption run
// outside the lock; `mu` is held in write mode across a file replacement (and the removal
// of the credentials) and in read mode across a file read, so a reader never sees a
// half-replaced file and two writers of one file replace it one after the other. Holding it
// across that file I/O is deliberate; nothing else is ever called under it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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
  // A missing entry is success.
  Status DeleteJournal(uint64_t jobID) override;
  // Every entry, oldest updated_at first. Files are "<job id>.bin"; anything else in the
  // directory is ignored. One unreadable entry fails the whole listing with
  // "read journal <file name>: <cause>". A missing journal directory holds no entries, and
  // an entry deleted while the listing runs is left out.
  Result<std::vector<model::JournalEntry>> ListJournal() override;

 private:
  template <typename T>
  Status writeEncrypted(const std::filesystem::path& path, const T& record);
  template <typename T>
  // `missing` tells whether the failure was that the file does not exist.
  Status readEncrypted(const std::filesystem::path& path, T& record, bool* missing = nullptr);

  std::filesystem::path journalFile(uint64_t jobID) const;

  const Paths paths_;
  const std::shared_ptr<Protector> protector_;
  FileSteps& steps_;
  SharedMutex mu_;
};

}  // namespace calverin::storage
