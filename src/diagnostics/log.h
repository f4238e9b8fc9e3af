// The service's operational log: JSON lines in the logs directory, one file per UTC day and
// per 8 MiB, files older than 14 days removed. The desktop program opens the folder for the
// operator and packs the newest files into the diagnostics archive, so the files are
// readable by other users (0644 in a 0755 directory on POSIX).
//
// File names: "print-agent-YYYY-MM-DD-<unix ms>.log" with the UTC date of opening; sorting
// names as text sorts files by age.
//
// Record: {"time":"<local RFC 3339 with offset>","level":"INFO","msg":"...",<attributes in
// the caller's order>}\n with the system's JSON escaping; an error attribute is written as its
// message. Records below INFO are dropped. Each record reaches the file in a single write
// with no buffering, so a crash loses at most the record in flight, and records never
// interleave or straddle two files.
//
// Thread-safety: the logger and the writer are safe for concurrent use. The logger holds its
// own lock while it formats and writes a record; the writer's lock guards its file and is
// held across the write, a rotation and the expiry that follows it (file I/O under a lock by
// design: it is what keeps records whole). Lock order: logger lock, then writer lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/error.h"
#include "core/log.h"
#include "core/file_io.h"

namespace calverin::diagnostics {

// A file may reach exactly this size; a record that would pass it opens a new file.
inline constexpr int64_t kMaxLogFileSize = 8'388'608;
// Files whose modification time is older than this many calendar days (local time) go.
inline constexpr int kLogRetentionDays = 14;

// The byte sink under the logger: rotates by UTC day and size, expires old files.
class RotatingWriter {
 public:
  // `clock` must outlive the writer.
  RotatingWriter(std::filesystem::path dir, Clock& clock);
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;
  ~RotatingWriter();

  // Writes `p` into the current file in one call, rotating first when no file is open, the
  // UTC day has changed, or the file would grow past kMaxLogFileSize. A failed rotation
  // writes nothing and returns its error; the next Write tries again. `written` receives the
  // count of bytes that reached the file.
  Status Write(std::string_view p, size_t* written = nullptr);
  // Closes the current file and returns the error of closing it. Later writes fail.
  Status Close();

 private:
  friend struct LoggerFactory;

  Status rotateLocked(Time now) REQUIRES(mu_);
  void removeExpired(Time now) REQUIRES(mu_);

  const std::filesystem::path dir_;
  Clock& clock_;
  Mutex mu_;  // also held across the file's writes, so records never interleave
  File file_ GUARDED_BY(mu_);
  std::string day_ GUARDED_BY(mu_);
  int64_t size_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

struct LogHandle {
  std::shared_ptr<Logger> logger;
  // Closes the log file; call once on the way out, after the last record that matters.
  std::shared_ptr<RotatingWriter> closer;
};

// Creates `dir` (with parents), opens the first file at once and returns the logger over it.
// Fails, making no logger, when the directory cannot be created or the file cannot be opened.
Result<LogHandle> NewLogger(const std::filesystem::path& dir, Clock& clock = SystemClock());

// The JSON line of one record, without the level filter (exposed for tests and benchmarks).
std::string FormatRecord(Time now, LogLevel level, std::string_view msg,
                         std::initializer_list<LogAttr> attrs);

}  // namespace calverin::diagnostics
