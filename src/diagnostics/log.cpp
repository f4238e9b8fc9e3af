#include "diagnostics/log.h"

#include <chrono>
#include <system_error>

#include "core/json.h"
#include "core/time.h"

namespace calverin::diagnostics {
namespace {

namespace fs = std::filesystem;

void AppendJson(std::string& out, const json::Value& value) { out += json::Encode(value); }

void AppendAttr(std::string& out, const LogAttr& attr) {
  out += ',';
  AppendJson(out, json::Value(attr.key));
  out += ':';
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // An Error is reduced to its message here; the other alternatives go to json::Value as
        // they are.
        if constexpr (std::is_same_v<T, Error>) {
          AppendJson(out, json::Value(v.Message()));
        } else {
          AppendJson(out, json::Value(v));
        }
      },
      attr.value);
}

class JsonLogger final : public Logger {
 public:
  JsonLogger(std::shared_ptr<RotatingWriter> writer, Clock& clock)
      : writer_(std::move(writer)), clock_(clock) {}

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) override {
    if (level < LogLevel::kInfo) return;
    // Taken before the clock is read, so records reach the writer in the order their times were
    // read.
    MutexLock lock(mu_);
    // Logging never fails its caller: a record that cannot be written is dropped.
    (void)writer_->Write(FormatRecord(clock_.Now(), level, msg, attrs));
  }

 private:
  const std::shared_ptr<RotatingWriter> writer_;
  Clock& clock_;
  Mutex mu_;
};

}  // namespace

std::string FormatRecord(Time now, LogLevel level, std::string_view msg,
                         std::initializer_list<LogAttr> attrs) {
  std::string out;
  out.reserve(96 + msg.size() + attrs.size() * 32);
  out += "{\"time\":";
  AppendJson(out, json::Value(FormatLocalTime(now)));
  out += ",\"level\":";
  AppendJson(out, json::Value(std::string(LevelName(level))));
  out += ",\"msg\":";
  AppendJson(out, json::Value(std::string(msg)));
  for (const auto& attr : attrs) AppendAttr(out, attr);
  out += "}\n";
  return out;
}

RotatingWriter::RotatingWriter(fs::path dir, Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

RotatingWriter::~RotatingWriter() { (void)Close(); }

Status RotatingWriter::Write(std::string_view p, size_t* written) {
  if (written != nullptr) *written = 0;
  MutexLock lock(mu_);
  if (closed_) return Err("write log: log is closed");
  const Time now = clock_.Now();
  if (!file_.IsOpen() || FormatUTCDate(now) != day_ ||
      size_ + static_cast<int64_t>(p.size()) > kMaxLogFileSize) {
    RETURN_IF_ERROR(rotateLocked(now));
  }
  size_t n = 0;
  Status status = file_.WriteAll(p, &n);
  if (!status && n > 0) {
    // Part of the record reached the file (the disk filled up in the middle): cut it off
    // again, so that the file holds whole lines only. When even that fails, the file is
    // given up and the next record opens another one, rather than continuing the torn line.
    if (file_.Truncate(size_)) {
      n = 0;
    } else {
      (void)file_.Close();
    }
  }
  size_ += static_cast<int64_t>(n);
  if (written != nullptr) *written = n;
  return status;
}

Status RotatingWriter::Close() {
  MutexLock lock(mu_);
  // Without this flag the next Write would find no open file and rotate into a new one.
  closed_ = true;
  return file_.Close();
}

Status RotatingWriter::rotateLocked(Time now) {
  // The old file's records were written when they came; the new file is what matters now.
  (void)file_.Close();
  day_ = FormatUTCDate(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const fs::path path = dir_ / fmt::format("print-agent-{}-{}.log", day_, millis);
  ASSIGN_OR_RETURN(file_, File::OpenAppend(path, kSharedFileMode));
  // Append mode may reopen an existing file, so counting starts from its real size, or from 0 if
  // that cannot be read.
  auto size = file_.Size();
  size_ = size ? *size : 0;
  // Runs after the open, so that file_.Path() already names the new file.
  removeExpired(now);
  return OkStatus();
}

void RotatingWriter::removeExpired(Time now) {
  const Time cutoff = LocalDaysBefore(now, kLogRetentionDays);
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    // The open file is never a candidate, whatever the clock says about its age.
    if (path == file_.Path()) continue;
    std::error_code entryError;
    // Names are not checked: any entry but a directory can expire. One that cannot be examined is
    // skipped.
    const auto status = it->symlink_status(entryError);
    if (entryError || fs::is_directory(status)) continue;
    const auto modified = fs::last_write_time(path, entryError);
    if (entryError) continue;
    const auto modifiedSys = std::chrono::file_clock::to_sys(modified);
    if (modifiedSys < cutoff) fs::remove(path, entryError);
  }
}

struct LoggerFactory {
  static Status firstRotation(RotatingWriter& writer) {
    MutexLock lock(writer.mu_);
    return writer.rotateLocked(writer.clock_.Now());
  }
};

Result<LogHandle> NewLogger(const fs::path& dir, Clock& clock) {
  RETURN_IF_ERROR(MakeDirs(dir));
  auto writer = std::make_shared<RotatingWriter>(dir, clock);
  RETURN_IF_ERROR(LoggerFactory::firstRotation(*writer));
  return LogHandle{std::make_shared<JsonLogger>(writer, clock), writer};
}

}  // namespace calverin::diagnostics
