// The engine's view of its collaborators: the cloud, the protected store and the renderer.
// In the service these are the cloud client (cloud::Client), the protected store with its
// journal (storage::Store) and the receipt renderer; tests use the fakes in tests/fakes/.
// The header stands alone (calverin_engine_interfaces), so the components implement it
// without depending on the engine.
//
// Every operation may fail; the engine decides what a failure means (engine.h). All
// implementations must be safe for concurrent use: the run loop, the print workers and the
// local control server call them at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace calverin::engine {

// A cloud call made with the agent's credentials was answered 401 or 403: the cloud no longer
// accepts them (the agent was removed or disconnected in the back office). Recognised with
// Is() through the call's wrapping.
inline const Error& ErrCredentialsRefused() {
  static const Error err = Error::Sentinel("Calverin cloud refused the agent credentials");
  return err;
}

class Cloud {
 public:
  virtual ~Cloud() = default;

  virtual Result<model::PairResult> Pair(const Context& ctx, std::string_view pairingCode,
                                         std::string_view deviceLabel,
                                         std::string_view appVersion) = 0;
  virtual Result<model::AgentConfig> Config(const Context& ctx,
                                            const model::Credentials& credentials) = 0;
  virtual Status Unpair(const Context& ctx, const model::Credentials& credentials) = 0;
  virtual Status Heartbeat(const Context& ctx, const model::Credentials& credentials,
                           std::string_view appVersion, std::string_view hostname,
                           const std::vector<model::PrinterHeartbeat>& printers) = 0;
  // Leases up to `limit` jobs for the given printers to this agent.
  virtual Result<model::ClaimResult> Claim(const Context& ctx,
                                           const model::Credentials& credentials,
                                           const std::vector<uint64_t>& readyPrinterIDs,
                                           int64_t limit) = 0;
  virtual Result<model::JobHistoryResult> History(const Context& ctx,
                                                  const model::Credentials& credentials,
                                                  int64_t limit) = 0;
  // Extends a job's lease.
  virtual Status Renew(const Context& ctx, const model::Credentials& credentials,
                       uint64_t jobID) = 0;
  // Reports a job printed.
  virtual Status Complete(const Context& ctx, const model::Credentials& credentials,
                          uint64_t jobID) = 0;
  // Reports a job failed. `retry` true: nothing reached the printer, the cloud may hand the
  // job out again; false: it may be on paper and must not be repeated.
  virtual Status Fail(const Context& ctx, const model::Credentials& credentials,
                      uint64_t jobID, bool retry, std::string_view message) = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // model::ErrNotConfigured() (recognised with Is) when no usable credentials are stored.
  virtual Result<model::Credentials> LoadCredentials() = 0;
  virtual Status SaveCredentials(const model::Credentials& credentials) = 0;
  // Whether credentials can be written now (the disk has room, the directory is
  // writable), checked with a probe file that leaves nothing behind.
  virtual Status CheckCredentialsWritable() = 0;
  virtual Status ClearCredentials() = 0;
  // An empty list when none were ever saved.
  virtual Result<std::vector<model::USBMapping>> LoadMappings() = 0;
  virtual Status SaveMappings(const std::vector<model::USBMapping>& mappings) = 0;
  // Durable (flushed and in place) before it returns; replaces the job's earlier entry.
  // Entries with job id 0 or printer id 0 are refused.
  virtual Status PutJournal(const model::JournalEntry& entry) = 0;
  // Deleting an entry that does not exist succeeds. Durable before it returns.
  virtual Status DeleteJournal(uint64_t jobID) = 0;
  // One job's entry; nullopt when it has none. An entry that exists but cannot be read
  // comes back in state model::kJournalUnreadable.
  virtual Result<std::optional<model::JournalEntry>> ReadJournal(uint64_t jobID) = 0;
  // Every entry, oldest updated_at first; fails as a whole if any entry is unreadable.
  virtual Result<std::vector<model::JournalEntry>> ListJournal() = 0;
};

// A job's print document rendered: the printer bytes, and how many of its characters no
// installed font has (they print as boxes; the job prints all the same).
struct EncodedJob {
  std::string bytes;
  size_t missingGlyphs = 0;
};

class Encoder {
 public:
  virtual ~Encoder() = default;

  // The printer bytes of a job's print document (its raw payload_json) for a paper width.
  // Fails without side effects.
  virtual Result<EncodedJob> Encode(const Context& ctx, std::string_view payload,
                                    int64_t paperWidthMM) = 0;
  // The printer bytes of the test page of a printer.
  virtual Result<std::string> TestPage(std::string_view printerName, int64_t paperWidthMM) = 0;
};

}  // namespace calverin::engine
