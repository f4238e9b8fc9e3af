#include "desktop/diagnostics_archive.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "core/utf8.h"
#include "core/file_io.h"
#include "core/strings.h"

namespace calverin::desktop {
namespace {

namespace fs = std::filesystem;

constexpr size_t kWriteBufferSize = 4096;
constexpr zip_uint32_t kDeflateLevel = 6;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The first `limit` bytes; a character that the cut splits becomes U+FFFD, so the text
// stays valid and the reader sees that something was cut there.
std::string CutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  for (size_t i = 0; i < limit;) {
    const size_t n = utf8::SequenceLength(text, i);
    if (n == 0) {
      ++i;  // an invalid byte stays; the JSON writer replaces it
      continue;
    }
    if (i + n > limit) return std::string(text.substr(0, i)).append(kReplacementCharacter);
    i += n;
  }
  return std::string(text.substr(0, limit));
}

std::string MaskJobNumber(std::string_view number) {
  number = strings::TrimSpace(number);
  if (number.size() <= 4) return "****";
  return "****" + std::string(number.substr(number.size() - 4));
}

model::ServiceSnapshot Masked(model::ServiceSnapshot snapshot) {
  snapshot.restaurantID = 0;
  for (auto& printer : snapshot.printers) {
    printer.errorMessage = CutText(printer.errorMessage, kMaxArchivedPrinterErrorBytes);
  }
  for (auto& job : snapshot.recentJobs) {
    job.restaurantID = 0;
    job.payloadJSON.clear();
    job.printJobNo = MaskJobNumber(job.printJobNo);
  }
  return snapshot;
}

Result<std::string> EncodeStatus(const model::ServiceSnapshot& snapshot) {
  try {
    return json::EncodeIndented(model::ToJson(Masked(snapshot)), 2);
  } catch (const std::exception& e) {
    return Err(Errorf("encode diagnostics status: {}", e.what()));
  }
}

// errno as the C and C++ libraries leave it after a failed file call.
Error FileError(std::string_view op, const fs::path& path, int code) {
  const std::string reason =
      code != 0 ? std::generic_category().message(code) : std::string("input/output error");
  return Errorf("{} {}: {}", op, PathToUtf8(path), reason);
}

// The destination file as libzip's archive source. libzip writes the archive through it
// when the archive is finished; the bytes pass through a 4 KiB buffer. The archive is always
// new (truncated), so there is nothing to read back. The first failure is kept with its
// system error, because libzip's own report of it says only "Write error".
class DestinationFile {
 public:
  explicit DestinationFile(fs::path path) : path_(std::move(path)) { zip_error_init(&error_); }
  DestinationFile(const DestinationFile&) = delete;
  DestinationFile& operator=(const DestinationFile&) = delete;
  ~DestinationFile() { zip_error_fini(&error_); }

  Status Open() {
    // Unbuffered underneath: the buffer below is the only one, so every failure shows at once.
    file_.pubsetbuf(nullptr, 0);
    errno = 0;
    if (file_.open(path_, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary) ==
        nullptr) {
      return Err(FileError("open", path_, errno));
    }
    return OkStatus();
  }

  Status Close() {
    if (!file_.is_open()) return OkStatus();
    errno = 0;
    if (file_.close() == nullptr) return Err(FileError("close", path_, errno));
    return OkStatus();
  }

  const std::optional<Error>& Failure() const { return failure_; }

  // libzip keeps an entry's time as a time_t and makes the DOS fields from it in local time,
  // so zero fields ("no time") cannot be asked of it. The finished archive's headers are
  // patched instead: every record of the central directory and the local header it points to.
  Status ClearEntryTimes() {
    constexpr uint64_t kEndRecordSize = 22;  // libzip writes no archive comment
    constexpr uint64_t kCentralRecordSize = 46;
    const std::string layout = "unexpected layout of " + PathToUtf8(path_);
    if (end_ < kEndRecordSize) return Err(layout);
    std::string end(kEndRecordSize, '\0');
    RETURN_IF_ERROR(readAt(end_ - kEndRecordSize, end));
    if (!end.starts_with("PK\x05\x06")) return Err(layout);
    const uint64_t count = LittleEndian(end, 10, 2);
    std::string directory(LittleEndian(end, 12, 4), '\0');
    const uint64_t directoryOffset = LittleEndian(end, 16, 4);
    RETURN_IF_ERROR(readAt(directoryOffset, directory));
    const std::string zeros(4, '\0');
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
      if (at + kCentralRecordSize > directory.size() ||
          !directory.substr(at).starts_with("PK\x01\x02")) {
        return Err(layout);
      }
      directory.replace(at + 12, 4, zeros);  // time, date
      const uint64_t local = LittleEndian(directory, at + 42, 4);
      std::string signature(4, '\0');
      RETURN_IF_ERROR(readAt(local, signature));
      if (signature != "PK\x03\x04") return Err(layout);
      RETURN_IF_ERROR(writeAt(local + 10, zeros));  // time, date
      at += kCentralRecordSize + LittleEndian(directory, at + 28, 2) +
            LittleEndian(directory, at + 30, 2) + LittleEndian(directory, at + 32, 2);
    }
    return writeAt(directoryOffset, directory);
  }

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<DestinationFile*>(state);
    try {
      return self->handle(data, len, cmd);
    } catch (const std::exception&) {
      zip_error_set(&self->error_, ZIP_ER_MEMORY, 0);
      return -1;
    }
  }

 private:
  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_READ:
      case ZIP_SOURCE_SEEK:
      case ZIP_SOURCE_TELL:
      case ZIP_SOURCE_FREE:
      case ZIP_SOURCE_ROLLBACK_WRITE:  // WriteDiagnosticsArchive removes the file after any failure
      case ZIP_SOURCE_REMOVE:          // only asked for an archive left empty: never here
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_BEGIN_WRITE:
        used_ = 0;
        offset_ = 0;
        end_ = 0;
        return seekFile(0) ? 0 : -1;
      case ZIP_SOURCE_WRITE:
        return write(static_cast<const char*>(data), len) ? static_cast<zip_int64_t>(len) : -1;
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(offset_ + used_);
      case ZIP_SOURCE_SEEK_WRITE: {
        if (!flush()) return -1;
        const zip_int64_t target =
            zip_source_seek_compute_offset(offset_, end_, data, len, &error_);
        if (target < 0) return -1;
        return seekFile(static_cast<uint64_t>(target)) ? 0 : -1;
      }
      case ZIP_SOURCE_COMMIT_WRITE:
        return flush() ? 0 : -1;
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  bool write(const char* data, zip_uint64_t len) {
    while (len > 0) {
      if (used_ == buffer_.size() && !flush()) return false;
      const size_t n = std::min<zip_uint64_t>(len, buffer_.size() - used_);
      std::copy_n(data, n, buffer_.data() + used_);
      used_ += n;
      data += n;
      len -= n;
    }
    return true;
  }

  bool flush() {
    if (used_ == 0) return true;
    errno = 0;
    const auto written = file_.sputn(buffer_.data(), static_cast<std::streamsize>(used_));
    if (written != static_cast<std::streamsize>(used_)) return fail("write", ZIP_ER_WRITE);
    offset_ += used_;
    end_ = std::max(end_, offset_);
    used_ = 0;
    return true;
  }

  bool seekFile(uint64_t offset) {
    errno = 0;
    const auto pos = std::streampos(static_cast<std::streamoff>(offset));
    if (file_.pubseekpos(pos, std::ios::in | std::ios::out) != pos) {
      return fail("seek", ZIP_ER_SEEK);
    }
    offset_ = offset;
    return true;
  }

  static uint64_t LittleEndian(std::string_view bytes, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      value |= uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
    }
    return value;
  }

  Status readAt(uint64_t offset, std::string& bytes) {
    if (!seekFile(offset)) return Err(*failure_);
    errno = 0;
    const auto size = static_cast<std::streamsize>(bytes.size());
    if (file_.sgetn(bytes.data(), size) != size) {
      fail("read", ZIP_ER_READ);
      return Err(*failure_);
    }
    return OkStatus();
  }

  Status writeAt(uint64_t offset, std::string_view bytes) {
    if (!seekFile(offset)) return Err(*failure_);
    errno = 0;
    const auto size = static_cast<std::streamsize>(bytes.size());
    if (file_.sputn(bytes.data(), size) != size) {
      fail("write", ZIP_ER_WRITE);
      return Err(*failure_);
    }
    return OkStatus();
  }

  bool fail(std::string_view op, int zipCode) {
    const int code = errno;
    if (!failure_) failure_ = FileError(op, path_, code);
    zip_error_set(&error_, zipCode, code);
    return false;
  }

  const fs::path path_;
  std::filebuf file_;
  std::array<char, kWriteBufferSize> buffer_{};
  size_t used_ = 0;      // bytes in buffer_, which belong at offset_
  uint64_t offset_ = 0;  // the file position of the buffer's first byte
  uint64_t end_ = 0;     // the archive's length so far
  zip_error_t error_;
  std::optional<Error> failure_;
};

// One log file as the source of its entry, read piece by piece while libzip compresses it.
// The entry holds the bytes the file had when it was listed: the service may still be
// appending to the newest one, and a size known in advance keeps the headers plain (no
// ZIP64 fields for a size that might have grown past 4 GiB).
class LogFile {
 public:
  LogFile() { zip_error_init(&error_); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { zip_error_fini(&error_); }

  bool Open(const fs::path& path, uint64_t size) {
    size_ = remaining_ = std::min<uint64_t>(size, kMaxArchivedLogSize);
    file_.open(path, std::ios::in | std::ios::binary);
    return file_.is_open();
  }

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<LogFile*>(state);
    try {
      return self->handle(data, len, cmd);
    } catch (const std::exception&) {
      zip_error_set(&self->error_, ZIP_ER_MEMORY, 0);
      return -1;
    }
  }

 private:
  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE;
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_READ: {
        const auto want = static_cast<std::streamsize>(std::min<zip_uint64_t>(len, remaining_));
        if (want == 0) return 0;
        errno = 0;
        file_.read(static_cast<char*>(data), want);
        if (file_.bad()) {
          zip_error_set(&error_, ZIP_ER_READ, errno);
          return -1;
        }
        const std::streamsize got = file_.gcount();
        remaining_ -= static_cast<uint64_t>(got);
        return got;
      }
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  std::ifstream file_;
  uint64_t size_ = 0;
  uint64_t remaining_ = 0;
  zip_error_t error_;
};

struct DiscardArchive {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, DiscardArchive>;

Error ZipFailure(std::string_view what, zip_t* archive) {
  return Errorf("{}: {}", what, zip_strerror(archive));
}

// Adds `source` as the entry `name`, Deflate-compressed at zlib's usual level: libzip's own
// default is the slowest, about twice the time for a few percent on log text, and the
// operator waits for the export. The date and time fields are cleared at the end.
Status AddEntry(zip_t* archive, const std::string& name, zip_source_t* source) {
  const std::string what = "add archive entry " + Quote(name);
  if (source == nullptr) return Err(ZipFailure(what, archive));
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return Err(ZipFailure(what, archive));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0) {
    return Err(ZipFailure(what, archive));
  }
  return OkStatus();
}

// The names of the newest log files, oldest first: the service's file names start with the
// UTC date and the opening time in milliseconds, so name order is age order.
std::vector<std::string> NewestLogNames(const fs::path& logsDir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(logsDir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = PathToUtf8(it->path().filename());
    if (name.ends_with(".log")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxArchivedLogs) names.erase(names.begin(), names.end() - kMaxArchivedLogs);
  return names;
}

Status WriteArchive(DestinationFile& destination, const fs::path& logsDir,
                    const model::ServiceSnapshot& snapshot) {
  // Declared before the archive: libzip reads them until the archive is finished or discarded.
  std::string status;
  std::vector<std::unique_ptr<LogFile>> logs;

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source =
      zip_source_function_create(&DestinationFile::Callback, &destination, &error);
  Archive archive(source == nullptr
                      ? nullptr
                      : zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (archive == nullptr) {
    const Error failure = Errorf("start diagnostics archive: {}", zip_error_strerror(&error));
    if (source != nullptr) zip_source_free(source);
    zip_error_fini(&error);
    return Err(failure);
  }
  zip_error_fini(&error);

  ASSIGN_OR_RETURN(status, EncodeStatus(snapshot));
  RETURN_IF_ERROR(AddEntry(archive.get(), "status.json",
                           zip_source_buffer(archive.get(), status.data(), status.size(), 0)));

  for (const std::string& name : NewestLogNames(logsDir)) {
    const fs::path path = logsDir / PathFromUtf8(name);
    std::error_code ec;
    const fs::file_status details = fs::status(path, ec);
    if (ec || !fs::is_regular_file(details)) continue;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec || size > static_cast<uintmax_t>(kMaxArchivedLogSize)) continue;
    auto log = std::make_unique<LogFile>();
    if (!log->Open(path, size)) continue;
    RETURN_IF_ERROR(AddEntry(archive.get(), "logs/" + name,
                             zip_source_function(archive.get(), &LogFile::Callback, log.get())));
    logs.push_back(std::move(log));
  }

  // libzip writes the whole archive here: headers, the compressed logs, the central directory.
  if (zip_close(archive.get()) != 0) {
    if (destination.Failure()) {
      return Err(Wrap("finish diagnostics archive", *destination.Failure()));
    }
    return Err(ZipFailure("finish diagnostics archive", archive.get()));
  }
  archive.release();
  RETURN_IF_ERROR(destination.ClearEntryTimes(), "finish diagnostics archive");
  return OkStatus();
}

}  // namespace

Status WriteDiagnosticsArchive(const fs::path& destination, const fs::path& logsDir,
              const model::ServiceSnapshot& snapshot) {
  if (destination.empty()) return Err("diagnostic destination is required");
  DestinationFile file(destination);
  RETURN_IF_ERROR(file.Open());
  Status result = WriteArchive(file, logsDir, snapshot);
  if (Status closed = file.Close(); result && !closed) result = std::move(closed);
  if (!result) {
    // A partial archive must not look like a finished one. Only a plain file is removed: a
    // device or a link named as the destination stays where it is.
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(destination, ec))) fs::remove(destination, ec);
  }
  return result;
}

}  // namespace calverin::desktop
