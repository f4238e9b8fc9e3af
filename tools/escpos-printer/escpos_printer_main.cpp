// calverin-escpos-printer: a virtual network receipt printer for development and tests.
//
//   calverin-escpos-printer --listen HOST:PORT --out DIR [--mode normal|refuse|stall|reset]
//                           [--status STATE] [--receive-buffer BYTES]
//
// It takes raw print data on TCP as a network printer does (port 9100 on real ones) and
// serves one connection at a time, like such printers: each connection is one job, read
// to the end of its stream. A job's bytes are saved as DIR/job-NNNN.bin, then the decoded
// page as DIR/job-NNNN.png; the PNG appears last, complete, so its presence means the job
// is done. Numbering continues after the jobs already in DIR. A connection that sends
// nothing (a printer probe) is logged and saves nothing. One log line per job on stderr.
//
// Modes, for trying the agent against printers that misbehave:
//   normal  take every job.
//   refuse  the port is bound but not listening: connection attempts are refused at once
//           (the client sees "connection refused"), as with a printer whose port is
//           closed; the program keeps running and keeps the port.
//   stall   accept connections and never read from them, like a jammed printer; the
//           sender's data piles up until its own time limit.
// --receive-buffer sets the connections' socket receive buffer, as small as a real
// printer's (a few KiB): a stalled job is then noticed after that much instead of after
// the megabytes the system would otherwise take in on the printer's behalf.
//   reset   read the first bytes of a job, then drop the connection with a reset (RST);
//           what arrived is saved as a (partial) job.
//
// Real-time status: DLE EOT n (0x10 0x04 n, n = 1 printer, 2 offline cause, 3 error cause,
// 4 roll paper sensor) at the start of a connection is answered at once with one status
// byte, as ESC/POS printers do, and is not part of the job; every mode but stall and refuse
// answers. --status says what the answers report and how the printer behaves:
//   ok          online, paper present (the default).
//   near-end    the roll sensor reports paper near its end; jobs print.
//   paper-end   offline, stopped at paper end; a job sent anyway is not printed.
//   cover-open  offline, cover open; a job sent anyway is not printed.
//   error       offline with an error (autocutter); a job sent anyway is not printed.
//   silent      never answers status (printers without it); jobs print.
//   garbage     answers every request with 0xFF, which no status byte can be; jobs print.
//   partial     answers the first request only; jobs print.
//   flood       answers every request with 4 KiB of status bytes; jobs print.
// A job that is not printed is read to its end and logged ("job not printed"); nothing is
// saved.
//
// SIGINT or SIGTERM stop it; the exit status is 0 then, 1 when it cannot listen or write
// its directory, 2 for a bad command line.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/context.h"
#include "core/log.h"
#include "escpos_decoder.h"
#include "page_png.h"
#include "net/tcp.h"

namespace calverin::escpos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::Conn;
using net::Listener;

constexpr size_t kMaxJobBytes = size_t{64} << 20;
// A job ends when its sender goes quiet this long without closing the connection.
constexpr auto kIdleLimit = 30s;
// Stalled connections kept open at most; the oldest is closed beyond it.
constexpr size_t kMaxHeld = 64;

enum class Mode { kNormal, kRefuse, kStall, kReset };

// What the printer answers to DLE EOT n: one byte per request n = 1..4 (std::nullopt: no
// answer), or a flood.
struct StatusMode {
  std::string_view name;
  std::optional<uint8_t> answers[4];
  bool prints;          // a job sent while in this state is printed
  bool firstOnly;       // only the first request of a connection is answered
  bool flood;           // each answer is 4 KiB of status bytes
};

constexpr uint8_t kOnline = 0x12;  // the fixed bits alone: nothing to report
constexpr StatusMode kStatusModes[] = {
    {"ok", {kOnline, kOnline, kOnline, kOnline}, true, false, false},
    {"near-end", {kOnline, kOnline, kOnline, 0x1E}, true, false, false},
    {"paper-end", {0x1A, 0x32, kOnline, 0x72}, false, false, false},
    {"cover-open", {0x1A, 0x16, kOnline, kOnline}, false, false, false},
    {"error", {0x1A, 0x52, 0x1A, kOnline}, false, false, false},
    {"silent", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, true, false, false},
    {"garbage", {0xFF, 0xFF, 0xFF, 0xFF}, true, false, false},
    {"partial", {kOnline, kOnline, kOnline, kOnline}, true, true, false},
    {"flood", {kOnline, kOnline, kOnline, kOnline}, true, false, true},
};

struct Options {
  std::string listen;
  fs::path out;
  Mode mode = Mode::kNormal;
  std::string modeName = "normal";
  const StatusMode* status = &kStatusModes[0];
  int receiveBuffer = 0;
};

constexpr const char* kUsage =
    "usage: calverin-escpos-printer --listen HOST:PORT --out DIR [--mode normal|refuse|stall|reset]\n"
    "                               [--status ok|near-end|paper-end|cover-open|error|silent|garbage|\n"
    "                                         partial|flood] [--receive-buffer BYTES]\n";

std::optional<Options> ParseArgs(int argc, char** argv, std::string& error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      error.clear();
      return std::nullopt;
    }
    if (arg != "--listen" && arg != "--out" && arg != "--mode" && arg != "--status" &&
        arg != "--receive-buffer") {
      error = fmt::format("unknown option {}", arg);
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      error = fmt::format("option {} needs a value", arg);
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (arg == "--listen") {
      o.listen = value;
    } else if (arg == "--out") {
      o.out = value;
    } else if (arg == "--status") {
      o.status = nullptr;
      for (const auto& mode : kStatusModes) {
        if (mode.name == value) o.status = &mode;
      }
      if (o.status == nullptr) {
        error = fmt::format("unknown status {}", value);
        return std::nullopt;
      }
    } else if (arg == "--receive-buffer") {
      int bytes = 0;
      const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), bytes);
      if (err != std::errc() || end != value.data() + value.size() || bytes <= 0) {
        error = fmt::format("invalid receive buffer size {}", value);
        return std::nullopt;
      }
      o.receiveBuffer = bytes;
    } else if (value == "normal" || value == "refuse" || value == "stall" || value == "reset") {
      o.modeName = value;
      o.mode = value == "normal"   ? Mode::kNormal
               : value == "refuse" ? Mode::kRefuse
               : value == "stall"  ? Mode::kStall
                                   : Mode::kReset;
    } else {
      error = fmt::format("unknown mode {}", value);
      return std::nullopt;
    }
  }
  if (o.listen.empty() || o.out.empty()) {
    error = "--listen and --out are required";
    return std::nullopt;
  }
  return o;
}

// The number after the highest job-NNNN file already in the directory.
int NextJobNumber(const fs::path& dir) {
  int highest = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("job-")) continue;
    int n = 0;
    const auto [end, err] = std::from_chars(name.data() + 4, name.data() + name.size(), n);
    if (err == std::errc() && end != name.data() + 4 && n > highest) highest = n;
  }
  return highest + 1;
}

Status WriteFileAtomically(const fs::path& path, std::string_view bytes) {
  auto temp = path;
  temp += ".partial";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return Err(fmt::format("write {}: cannot write the file", temp.string()));
    }
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Err(fmt::format("write {}: {}", path.string(), ec.message()));
  }
  return OkStatus();
}

class VirtualPrinter {
 public:
  VirtualPrinter(Options options, Logger& log)
      : options_(std::move(options)), log_(log), nextJob_(NextJobNumber(options_.out)) {}

  int Run(const Context& ctx) {
    auto listener = Listener::Listen(options_.listen, {.receiveBuffer = options_.receiveBuffer,
                                                       .accept = options_.mode != Mode::kRefuse});
    if (!listener) {
      log_.Error("cannot listen", {{"error", listener.error()}});
      return 1;
    }
    log_.Info("listening", {{"address", listener->address()},
                            {"mode", options_.modeName},
                            {"status", std::string(options_.status->name)},
                            {"out", options_.out.string()}});
    if (options_.mode == Mode::kRefuse) {
      ctx.Wait();
    } else {
      std::deque<Conn> held;
      for (;;) {
        auto conn = listener->Accept(ctx);
        if (!conn) {
          if (ctx.Done()) break;
          log_.Warn("accept failed", {{"error", conn.error()}});
          (void)ctx.Sleep(100ms);
          continue;
        }
        switch (options_.mode) {
          case Mode::kStall:
            log_.Info("connection held without reading", {{"remote", conn->remote()}});
            held.push_back(std::move(*conn));
            if (held.size() > kMaxHeld) held.pop_front();
            break;
          case Mode::kReset:
            resetAfterFirstBytes(ctx, *conn);
            break;
          default:
            takeJob(ctx, *conn);
        }
      }
    }
    log_.Info("stopped");
    return 0;
  }

 private:
  // Reads the start of a connection: answers the status requests it begins with, and
  // returns the job's first bytes (empty at the end of the stream). `ended` says why
  // reading stopped early, if it did.
  std::string readJobStart(const Context& ctx, Conn& conn, std::string& ended) {
    std::string data;
    size_t answered = 0;
    char buffer[64 * 1024];
    for (;;) {
      // Requests complete so far are answered; a request cut short waits for its rest.
      while (data.size() >= 3 && data[0] == '\x10' && data[1] == '\x04') {
        answerStatus(ctx, conn, static_cast<uint8_t>(data[2]), answered++);
        data.erase(0, 3);
      }
      const bool requestStarted = (data.size() == 1 && data[0] == '\x10') ||
                                  (data.size() == 2 && data[0] == '\x10' && data[1] == '\x04');
      if (!data.empty() && !requestStarted) return data;
      auto n = conn.Read(ctx, buffer, sizeof buffer, SteadyClock::now() + kIdleLimit);
      if (!n) {
        ended = n.error().Message();
        return data;
      }
      if (*n == 0) return data;
      data.append(buffer, *n);
    }
  }

  void answerStatus(const Context& ctx, Conn& conn, uint8_t n, size_t earlier) {
    const StatusMode& mode = *options_.status;
    if (n < 1 || n > 4 || !mode.answers[n - 1] || (mode.firstOnly && earlier > 0)) return;
    const std::string answer(mode.flood ? 4096 : 1, static_cast<char>(*mode.answers[n - 1]));
    // Best effort: a client that stopped reading does not hold the printer.
    (void)conn.SendAll(ctx, answer, SteadyClock::now() + 200ms);
  }

  void takeJob(const Context& ctx, Conn& conn) {
    std::string ended;  // why reading stopped before the end of the stream
    std::string data = readJobStart(ctx, conn, ended);
    char buffer[64 * 1024];
    while (!data.empty() && ended.empty()) {
      if (data.size() >= kMaxJobBytes) {
        ended = fmt::format("job larger than {} bytes; the rest was refused", kMaxJobBytes);
        conn.Reset();
        break;
      }
      auto n = conn.Read(ctx, buffer, sizeof buffer, SteadyClock::now() + kIdleLimit);
      if (!n) {
        ended = n.error().Message();
        break;
      }
      if (*n == 0) break;
      data.append(buffer, *n);
    }
    if (data.empty()) {
      if (ended.empty()) {
        log_.Info("connection closed without data", {{"remote", conn.remote()}});
      } else {
        log_.Warn("connection ended without data", {{"remote", conn.remote()}, {"error", ended}});
      }
      return;
    }
    if (!options_.status->prints) {
      log_.Warn("job not printed", {{"remote", conn.remote()}, {"bytes", data.size()},
                                    {"status", std::string(options_.status->name)}});
      return;
    }
    saveJob(conn.remote(), data, ended);
  }

  void resetAfterFirstBytes(const Context& ctx, Conn& conn) {
    std::string ended;
    const std::string data = readJobStart(ctx, conn, ended);
    conn.Reset();
    if (data.empty()) {
      log_.Info("connection reset", {{"remote", conn.remote()}, {"bytes", 0}});
      return;
    }
    saveJob(conn.remote(), data, "connection reset after the first bytes");
  }

  void saveJob(const std::string& remote, std::string_view data, const std::string& ended) {
    const std::string name = fmt::format("job-{:04d}", nextJob_++);
    const fs::path bin = options_.out / (name + ".bin");
    const fs::path png = options_.out / (name + ".png");
    if (auto saved = WriteFileAtomically(bin, data); !saved) {
      log_.Error("job not saved", {{"job", name}, {"error", saved.error()}});
      return;
    }
    const DecodedJob job = Decode(data);
    std::string pngText = "none";
    std::string problem = job.problem;
    if (job.page.width > 0 && job.page.height > 0) {
      if (auto written = WritePagePng(png, job.page); written) {
        pngText = png.string();
      } else {
        problem = problem.empty() ? written.error().Message()
                                  : problem + "; " + written.error().Message();
      }
    }
    if (!ended.empty()) problem = problem.empty() ? ended : ended + "; " + problem;
    if (problem.empty()) {
      log_.Info("job saved", {{"job", name}, {"remote", remote}, {"bytes", data.size()},
                              {"width", job.page.width}, {"height", job.page.height},
                              {"bands", job.bands}, {"cuts", job.cuts}, {"png", pngText}});
    } else {
      log_.Warn("job saved with problems",
                {{"job", name}, {"remote", remote}, {"bytes", data.size()},
                 {"decoded_bytes", job.decodedBytes}, {"width", job.page.width},
                 {"height", job.page.height}, {"bands", job.bands}, {"cuts", job.cuts},
                 {"png", pngText}, {"problem", problem}});
    }
  }

  Options options_;
  Logger& log_;
  int nextJob_;
};

int Main(int argc, char** argv) {
  std::string error;
  auto options = ParseArgs(argc, argv, error);
  if (!options) {
    if (error.empty()) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "calverin-escpos-printer: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  auto log = StderrLogger();
  std::error_code ec;
  fs::create_directories(options->out, ec);
  if (ec || !fs::is_directory(options->out)) {
    log->Error("cannot create the output directory",
               {{"out", options->out.string()}, {"error", ec ? ec.message() : "not a directory"}});
    return 1;
  }

  // Stop signals are taken by one thread with sigwait; SIGUSR1 only ends that thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread waiter([&signals, &log, cancel = cancel] {
    int sig = 0;
    while (sigwait(&signals, &sig) == 0) {
      if (sig == SIGUSR1) return;
      log->Info("stop requested", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
      cancel();
      return;
    }
  });

  VirtualPrinter printer(std::move(*options), *log);
  const int status = printer.Run(ctx);
  pthread_kill(waiter.native_handle(), SIGUSR1);
  waiter.join();
  return status;
}

}  // namespace
}  // namespace calverin::escpos

int main(int argc, char** argv) { return calverin::escpos::Main(argc, argv); }
