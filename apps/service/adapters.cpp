/*
 * Forwards cloud, store and encoder calls one to one to the object each adapter holds. Arguments
 * go through unchanged and results come back as they are, errors included. Nothing is retried,
 * cached or checked at this level, so such behaviour belongs either to the caller or to the object
 * behind the adapter.
 */
#include "adapters.h"

namespace calverin::service {

// The one cloud call without credentials; the pairing code is passed in their place.
Result<model::PairResult> CloudAdapter::Pair(const Context& ctx, std::string_view pairingCode,
                                             std::string_view deviceLabel, std::string_view appVersion) {
  return client_.Pair(ctx, pairingCode, deviceLabel, appVersion);
}
Result<model::AgentConfig> CloudAdapter::Config(const Context& ctx, const model::Credentials& credentials) {
  return client_.Config(ctx, credentials);
}
Status CloudAdapter::Unpair(const Context& ctx, const model::Credentials& credentials) {
  return client_.Unpair(ctx, credentials);
}
Status CloudAdapter::Heartbeat(const Context& ctx, const model::Credentials& credentials,
                               std::string_view appVersion, std::string_view hostname,
                               const std::vector<model::PrinterHeartbeat>& printers) {
  // Version and hostname are both string views, so swapping them would still compile; keep the
  // order.
  return client_.Heartbeat(ctx, credentials, appVersion, hostname, printers);
}
Result<model::ClaimResult> CloudAdapter::Claim(const Context& ctx, const model::Credentials& credentials,
                                               const std::vector<uint64_t>& readyPrinterIDs,
                                               int64_t limit) {
  // The limit is not clamped, so a zero or negative value reaches the client as given.
  return client_.Claim(ctx, credentials, readyPrinterIDs, limit);
}
Result<model::JobHistoryResult> CloudAdapter::History(const Context& ctx,
                                                      const model::Credentials& credentials,
                                                      int64_t limit) {
  return client_.History(ctx, credentials, limit);
}
Status CloudAdapter::Renew(const Context& ctx, const model::Credentials& credentials, uint64_t jobID) {
  return client_.Renew(ctx, credentials, jobID);
}
// Has the same signature as Renew, so the compiler would not notice if the two calls were mixed
// up.
Status CloudAdapter::Complete(const Context& ctx, const model::Credentials& credentials, uint64_t jobID) {
  return client_.Complete(ctx, credentials, jobID);
}
Status CloudAdapter::Fail(const Context& ctx, const model::Credentials& credentials, uint64_t jobID,
                          bool retry, std::string_view message) {
  return client_.Fail(ctx, credentials, jobID, retry, message);
}

Result<model::Credentials> StoreAdapter::LoadCredentials() { return store_->LoadCredentials(); }
Status StoreAdapter::SaveCredentials(const model::Credentials& credentials) {
  return store_->SaveCredentials(credentials);
}
Status StoreAdapter::ClearCredentials() { return store_->ClearCredentials(); }
Result<std::vector<model::USBMapping>> StoreAdapter::LoadMappings() { return store_->LoadMappings(); }
Status StoreAdapter::SaveMappings(const std::vector<model::USBMapping>& mappings) {
  // Hands over the whole list without merging it with what LoadMappings returns.
  return store_->SaveMappings(mappings);
}
Status StoreAdapter::PutJournal(const model::JournalEntry& entry) { return store_->PutJournal(entry); }
// Needs only the job id, while PutJournal takes the whole entry.
Status StoreAdapter::DeleteJournal(uint64_t jobID) { return store_->DeleteJournal(jobID); }
Result<std::vector<model::JournalEntry>> StoreAdapter::ListJournal() { return store_->ListJournal(); }

Result<std::string> EncoderAdapter::Encode(const Context& ctx, std::string_view payload,
                                           int64_t paperWidthMM) {
  // The payload is a view, so the caller must keep its bytes alive until this returns.
  return encoder_->Encode(ctx, payload, paperWidthMM);
}
// Takes no context, so unlike Encode it cannot be given a deadline or cancellation.
Result<std::string> EncoderAdapter::TestPage(std::string_view printerName, int64_t paperWidthMM) {
  return encoder_->TestPage(printerName, paperWidthMM);
}

}  // namespace calverin::service
