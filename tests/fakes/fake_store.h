// An in-memory protected store for tests of the engine and of everything built on it.
//
// The stored state lives in a FakeDisk that several FakeStores can share, so that a second
// engine can start on the files a first one left behind (a restart). Per operation a test
// can script a standing failure and one-shot failures; it can hold one kind of journal
// write (a state's PutJournal, or DeleteJournal) before or after the write reaches the
// disk, and then Crash() the store: from then on it is cut off from the disk, so whatever
// its engine still does leaves the disk as the crash found it. Like the store, a listing
// gives an unreadable entry's reason (readError) once, when it sets the entry aside.
//
// Operation names for failures: "load_credentials", "save_credentials",
// "check_credentials", "clear_credentials", "load_mappings", "save_mappings",
// "put_journal", "delete_journal", "read_journal", "list_journal".
//
// Thread-safety: all members are safe to call from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/interfaces.h"

namespace calverin::testing {

// What survives a restart: the credentials, the USB mappings and the journal.
class FakeDisk {
 public:
  void SetCredentials(std::optional<model::Credentials> credentials) {
    std::lock_guard lock(mu_);
    credentials_ = std::move(credentials);
  }
  std::optional<model::Credentials> Credentials() const {
    std::lock_guard lock(mu_);
    return credentials_;
  }
  void SetMappings(std::vector<model::USBMapping> mappings) {
    std::lock_guard lock(mu_);
    mappings_ = std::move(mappings);
  }
  std::vector<model::USBMapping> Mappings() const {
    std::lock_guard lock(mu_);
    return mappings_;
  }
  void Put(const model::JournalEntry& entry) {
    std::lock_guard lock(mu_);
    journal_.insert_or_assign(entry.job.id, entry);
  }
  void Delete(uint64_t jobID) {
    std::lock_guard lock(mu_);
    journal_.erase(jobID);
  }
  std::optional<model::JournalEntry> Entry(uint64_t jobID) const {
    std::lock_guard lock(mu_);
    auto it = journal_.find(jobID);
    if (it == journal_.end()) return std::nullopt;
    return it->second;
  }
  // An unreadable entry's reason comes with the one listing that set it aside, as the
  // store reports it; later listings carry the entry without it.
  void ForgetReadErrors() {
    std::lock_guard lock(mu_);
    for (auto& [id, e] : journal_) e.readError.clear();
  }
  // Oldest updated_at first; ties by job id.
  std::vector<model::JournalEntry> Journal() const {
    std::lock_guard lock(mu_);
    std::vector<model::JournalEntry> out;
    for (const auto& [id, e] : journal_) out.push_back(e);
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.updatedAt < b.updatedAt; });
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::optional<model::Credentials> credentials_;
  std::vector<model::USBMapping> mappings_;
  std::map<uint64_t, model::JournalEntry> journal_;
};

class FakeStore final : public engine::Store {
 public:
  enum class Hold { kBefore, kAfter };

  explicit FakeStore(std::shared_ptr<FakeDisk> disk = std::make_shared<FakeDisk>())
      : disk_(std::move(disk)) {}

  FakeDisk& Disk() { return *disk_; }
  std::shared_ptr<FakeDisk> SharedDisk() { return disk_; }

  // --- Failures ------------------------------------------------------------------------
  void FailAlways(const std::string& op, Error err) { with([&] { standing_.insert_or_assign(op, err); }); }
  void Succeed(const std::string& op) { with([&] { standing_.erase(op); }); }
  void FailNext(const std::string& op, Error err, int times = 1) {
    with([&] {
      for (int i = 0; i < times; ++i) oneShot_[op].push_back(err);
    });
  }

  // The next journal write at `point` (a state, or "delete") fails with `err` without
  // reaching the disk.
  void FailJournalWrite(std::string point, Error err) {
    with([&] { writeFailures_.insert_or_assign(std::move(point), std::move(err)); });
  }

  // --- Holding and crashing ------------------------------------------------------------
  // Holds the next journal write at `point` — a journal state ("claimed", "printing",
  // "printed_pending_ack") for PutJournal, or "delete" for DeleteJournal — until Release.
  // "list" holds the next ListJournal after it has read the disk, so that what it returns
  // is older than the disk by then.
  void HoldJournal(std::string point, Hold when) {
    with([&] {
      holdPoint_ = std::move(point);
      holdWhen_ = when;
    });
  }
  // Holds the next LoadMappings after it has read the disk, until Release: its caller then
  // holds a reading that anything saved meanwhile has outdated.
  void HoldMappingsRead() { HoldJournal("load_mappings", Hold::kAfter); }
  bool WaitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return held_ > 0; });
  }
  void Release() {
    with([&] {
      holdPoint_.reset();
      released_ = true;
    });
  }
  // The process died: the store no longer reaches the disk. A write held before it reached
  // the disk never does.
  void Crash() { with([&] { crashed_ = true; }); }

  // --- Records -------------------------------------------------------------------------
  // Calls of the operation so far.
  int Count(const std::string& op) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }
  // The states of the journal writes that reached the disk, per job, in order.
  std::vector<std::string> Writes(uint64_t jobID) const {
    std::lock_guard lock(mu_);
    auto it = writes_.find(jobID);
    return it == writes_.end() ? std::vector<std::string>{} : it->second;
  }

  // --- engine::Store -------------------------------------------------------------------
  Result<model::Credentials> LoadCredentials() override {
    RETURN_IF_ERROR(begin("load_credentials"));
    auto c = disk_->Credentials();
    if (!c || c->agentID == 0 || c->agentToken.empty()) return Err(model::ErrNotConfigured());
    return *c;
  }
  Status SaveCredentials(const model::Credentials& credentials) override {
    RETURN_IF_ERROR(begin("save_credentials"));
    disk_->SetCredentials(credentials);
    return OkStatus();
  }
  Status CheckCredentialsWritable() override {
    RETURN_IF_ERROR(begin("check_credentials"));
    return OkStatus();
  }
  Status ClearCredentials() override {
    RETURN_IF_ERROR(begin("clear_credentials"));
    disk_->SetCredentials(std::nullopt);
    return OkStatus();
  }
  Result<std::vector<model::USBMapping>> LoadMappings() override {
    RETURN_IF_ERROR(begin("load_mappings"));
    auto mappings = disk_->Mappings();
    std::unique_lock lock(mu_);
    if (holdPoint_ == "load_mappings") {
      holdPoint_.reset();
      waitRelease(lock);
    }
    return mappings;
  }
  Status SaveMappings(const std::vector<model::USBMapping>& mappings) override {
    RETURN_IF_ERROR(begin("save_mappings"));
    disk_->SetMappings(mappings);
    return OkStatus();
  }
  Status PutJournal(const model::JournalEntry& entry) override {
    RETURN_IF_ERROR(begin("put_journal"));
    if (entry.job.id == 0 || entry.printerID == 0) return Err("invalid print journal entry");
    return write(entry.state, entry.job.id, [&] { disk_->Put(entry); });
  }
  Status DeleteJournal(uint64_t jobID) override {
    RETURN_IF_ERROR(begin("delete_journal"));
    return write("delete", jobID, [&] { disk_->Delete(jobID); });
  }
  Result<std::optional<model::JournalEntry>> ReadJournal(uint64_t jobID) override {
    RETURN_IF_ERROR(begin("read_journal"));
    return disk_->Entry(jobID);
  }
  Result<std::vector<model::JournalEntry>> ListJournal() override {
    RETURN_IF_ERROR(begin("list_journal"));
    auto entries = disk_->Journal();
    disk_->ForgetReadErrors();
    std::unique_lock lock(mu_);
    if (holdPoint_ == "list") {
      holdPoint_.reset();
      waitRelease(lock);
    }
    return entries;
  }

 private:
  template <typename F>
  void with(F&& fn) {
    {
      std::lock_guard lock(mu_);
      fn();
    }
    cv_.notify_all();
  }

  Status begin(const std::string& op) {
    std::lock_guard lock(mu_);
    if (crashed_) return Err("store of a stopped process");
    ++counts_[op];
    if (auto& q = oneShot_[op]; !q.empty()) {
      Error err = q.front();
      q.pop_front();
      return Err(std::move(err));
    }
    if (auto it = standing_.find(op); it != standing_.end()) return Err(it->second);
    return OkStatus();
  }

  template <typename Apply>
  Status write(const std::string& point, uint64_t jobID, Apply&& apply) {
    std::unique_lock lock(mu_);
    if (auto it = writeFailures_.find(point); it != writeFailures_.end()) {
      Error err = it->second;
      writeFailures_.erase(it);
      return Err(std::move(err));
    }
    const bool holding = holdPoint_ == point;
    if (holding) holdPoint_.reset();  // one write only
    if (holding && holdWhen_ == Hold::kBefore) waitRelease(lock);
    if (crashed_) return Err("store of a stopped process");
    apply();
    writes_[jobID].push_back(point);
    if (holding && holdWhen_ == Hold::kAfter) {
      waitRelease(lock);
      // A process that died here never learns that the write succeeded.
      if (crashed_) return Err("store of a stopped process");
    }
    return OkStatus();
  }

  void waitRelease(std::unique_lock<std::mutex>& lock) {
    released_ = false;
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    --held_;
  }

  const std::shared_ptr<FakeDisk> disk_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
  std::map<std::string, Error> standing_;
  std::map<std::string, std::deque<Error>> oneShot_;
  std::map<std::string, Error> writeFailures_;
  std::map<uint64_t, std::vector<std::string>> writes_;
  std::optional<std::string> holdPoint_;
  Hold holdWhen_ = Hold::kBefore;
  int held_ = 0;
  bool released_ = false;
  bool crashed_ = false;
};

}  // namespace calverin::testing
