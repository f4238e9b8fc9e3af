// Thin forwarding adapters from the production components to the engine's own interfaces
// (engine/interfaces.h). No logic lives here: each call goes through unchanged.
#pragma once

#include <memory>

#include "cloud/client.h"
#include "engine/interfaces.h"
#include "render/encoder.h"
#include "storage/store.h"

namespace calverin::service {

class CloudAdapter final : public engine::Cloud {
 public:
  explicit CloudAdapter(cloud::Client client) : client_(std::move(client)) {}

  Result<model::PairResult> Pair(const Context& ctx, std::string_view pairingCode,
                                 std::string_view deviceLabel, std::string_view appVersion) override;
  Result<model::AgentConfig> Config(const Context& ctx, const model::Credentials& credentials) override;
  Status Unpair(const Context& ctx, const model::Credentials& credentials) override;
  Status Heartbeat(const Context& ctx, const model::Credentials& credentials,
                   std::string_view appVersion, std::string_view hostname,
                   const std::vector<model::PrinterHeartbeat>& printers) override;
  Result<model::ClaimResult> Claim(const Context& ctx, const model::Credentials& credentials,
                                   const std::vector<uint64_t>& readyPrinterIDs, int64_t limit) override;
  Result<model::JobHistoryResult> History(const Context& ctx, const model::Credentials& credentials,
                                          int64_t limit) override;
  Status Renew(const Context& ctx, const model::Credentials& credentials, uint64_t jobID) override;
  Status Complete(const Context& ctx, const model::Credentials& credentials, uint64_t jobID) override;
  Status Fail(const Context& ctx, const model::Credentials& credentials, uint64_t jobID, bool retry,
              std::string_view message) override;

 private:
  cloud::Client client_;
};

class StoreAdapter final : public engine::Store {
 public:
  explicit StoreAdapter(std::shared_ptr<storage::Store> store) : store_(std::move(store)) {}

  Result<model::Credentials> LoadCredentials() override;
  Status SaveCredentials(const model::Credentials& credentials) override;
  Status ClearCredentials() override;
  Result<std::vector<model::USBMapping>> LoadMappings() override;
  Status SaveMappings(const std::vector<model::USBMapping>& mappings) override;
  Status PutJournal(const model::JournalEntry& entry) override;
  Status DeleteJournal(uint64_t jobID) override;
  Result<std::vector<model::JournalEntry>> ListJournal() override;

 private:
  std::shared_ptr<storage::Store> store_;
};

class EncoderAdapter final : public engine::Encoder {
 public:
  explicit EncoderAdapter(std::unique_ptr<render::Encoder> encoder) : encoder_(std::move(encoder)) {}

  Result<std::string> Encode(const Context& ctx, std::string_view payload, int64_t paperWidthMM) override;
  Result<std::string> TestPage(std::string_view printerName, int64_t paperWidthMM) override;

 private:
  std::unique_ptr<render::Encoder> encoder_;
};

}  // namespace calverin::service
