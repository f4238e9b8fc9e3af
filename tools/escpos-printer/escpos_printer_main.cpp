// calverin-escpos-printer: a virtual network receipt printer for development and tests.
//
//   calverin-escpos-printer --listen HOST:PORT --out DIR [--mode normal|refuse|stall|reset]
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
//   reset   read the first bytes of a job, then drop the connection with a reset (RST);
//           what arrived is saved as a (partial) job.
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

struct Options {
  std::string listen;
  fs::path out;
  Mode mode = Mode::kNormal;
  std::string modeName = "normal";
};

constexpr const char* kUsage =
    "usage: calverin-escpos-printer --listen HOST:PORT --out DIR [--mode normal|refuse|stall|reset]\n";

std::optional<Options> ParseArgs(int argc, char** argv, std::string& error) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      error.clear();
      return std::nullopt;
    }
    if (arg != "--listen" && arg != "--out" && arg != "--mode") {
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
    auto listener = Listener::Listen(options_.listen, {.accept = options_.mode != Mode::kRefuse});
    if (!listener) {
      log_.Error("cannot listen", {{"error", listener.error()}});
      return 1;
    }
    log_.Info("listening", {{"address", listener->address()},
                            {"mode", options_.modeName},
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
  void takeJob(const Context& ctx, Conn& conn) {
    std::string data;
    std::string ended;  // why reading stopped before the end of the stream
    char buffer[64 * 1024];
    for (;;) {
      auto n = conn.Read(ctx, buffer, sizeof buffer, SteadyClock::now() + kIdleLimit);
      if (!n) {
        ended = n.error().Message();
        break;
      }
      if (*n == 0) break;
      data.append(buffer, *n);
      if (data.size() >= kMaxJobBytes) {
        ended = fmt::format("job larger than {} bytes; the rest was refused", kMaxJobBytes);
        conn.Reset();
        break;
      }
    }
    if (data.empty()) {
      if (ended.empty()) {
        log_.Info("connection closed without data", {{"remote", conn.remote()}});
      } else {
        log_.Warn("connection ended without data", {{"remote", conn.remote()}, {"error", ended}});
      }
      return;
    }
    saveJob(conn.remote(), data, ended);
  }

  void resetAfterFirstBytes(const Context& ctx, Conn& conn) {
    char buffer[64 * 1024];
    auto n = conn.Read(ctx, buffer, sizeof buffer, SteadyClock::now() + kIdleLimit);
    conn.Reset();
    if (!n || *n == 0) {
      log_.Info("connection reset", {{"remote", conn.remote()}, {"bytes", 0}});
      return;
    }
    saveJob(conn.remote(), std::string_view(buffer, *n), "connection reset after the first bytes");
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
