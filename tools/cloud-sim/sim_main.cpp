// calverin-cloud-sim: a local HTTPS stand-in for the Calverin cloud, for development,
// demonstrations and end-to-end tests.
//
//   calverin-cloud-sim --listen HOST:PORT --ca-out FILE [--state-dir DIR]
//                      [--update-listen HOST:PORT --update-root DIR]
//   calverin-cloud-sim admin --url https://HOST:PORT --ca FILE METHOD PATH [...]
//
// It makes its own certificate authority and writes the CA certificate to FILE; an agent
// built with CALVERIN_API_BASE_URL=https://HOST:PORT/v2 and CALVERIN_EXTRA_CA_FILE=FILE
// talks to it unchanged. The agent API is served under /v2 and the admin interface under
// /admin on the same port (sim_cloud.h lists both). With --state-dir the simulator keeps
// its CA and everything it knows there and carries on from it at the next start;
// otherwise it starts empty every time. With --update-listen it also serves the update
// host's files from DIR on a port of their own (sim_update_host.h). One log line per request goes to standard error.
//
// SIGINT or SIGTERM stop it (exit status 0); 1 when it cannot start, 2 for a bad command
// line. The admin form is a small client of a running simulator's admin interface
// (sim_admin_client.h).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <filesystem>
#include <optional>

#include "core/log.h"
#include "sim_admin_client.h"
#include "sim_cloud.h"
#include "sim_pki.h"
#include "sim_server.h"
#include "sim_update_host.h"

namespace calverin::cloudsim {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: calverin-cloud-sim --listen HOST:PORT --ca-out FILE [--state-dir DIR]\n"
    "                          [--update-listen HOST:PORT --update-root DIR]\n"
    "       calverin-cloud-sim admin --url https://HOST:PORT --ca FILE METHOD PATH\n"
    "                                [--data JSON | --data @FILE] [--field NAME.NAME.0...]\n"
    "\n"
    "A local HTTPS stand-in for the Calverin cloud. The agent API is under /v2, the admin\n"
    "interface (loopback callers only) under /admin; GET /admin lists its endpoints.\n"
    "\n"
    "  --listen HOST:PORT   address to serve on (port 0: any free port, logged at start)\n"
    "  --ca-out FILE        where to write the CA certificate that agents must trust\n"
    "  --state-dir DIR      keep the CA and the simulated cloud's state here across runs\n"
    "  --update-listen HOST:PORT  serve an update host there too (port 0: any free port)\n"
    "  --update-root DIR    the update host's files: print-agent/windows/latest.json and the\n"
    "                       versioned installers (calverin-update-sign manifest --root DIR)\n";

struct Options {
  std::string listen;
  fs::path caOut;
  std::optional<fs::path> stateDir;
  std::string updateListen;
  fs::path updateRoot;
};

Result<std::optional<Options>> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return std::optional<Options>();
    if (arg != "--listen" && arg != "--ca-out" && arg != "--state-dir" && arg != "--update-listen" &&
        arg != "--update-root") {
      return Err(Errorf("unknown option {}", Quote(arg)));
    }
    if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
      return Err(Errorf("option {} needs a value", arg));
    }
    const std::string value = argv[++i];
    if (arg == "--listen") {
      o.listen = value;
    } else if (arg == "--ca-out") {
      o.caOut = value;
    } else if (arg == "--update-listen") {
      o.updateListen = value;
    } else if (arg == "--update-root") {
      o.updateRoot = value;
    } else {
      o.stateDir = fs::path(value);
    }
  }
  if (o.listen.empty() || o.caOut.empty()) return Err("--listen and --ca-out are required");
  if (o.updateListen.empty() != o.updateRoot.empty()) return Err("--update-listen and --update-root go together");
  return std::optional<Options>(std::move(o));
}

// The names the server certificate covers: the usual loopback names plus the host the
// simulator was told to listen on.
void CertificateNames(const std::string& host, std::vector<std::string>& dns, std::vector<std::string>& ips) {
  dns = {"localhost"};
  ips = {"127.0.0.1", "::1"};
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "localhost" || host == "127.0.0.1" ||
      host == "::1") {
    return;
  }
  const bool isIP = host.find_first_not_of("0123456789.") == std::string::npos || host.find(':') != std::string::npos;
  (isIP ? ips : dns).push_back(host);
}

int Main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "admin") {
    return RunAdminClient(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
  }
  auto parsed = ParseArgs(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "calverin-cloud-sim: %s\n\n%s", parsed.error().Message().c_str(), kUsage);
    return 2;
  }
  if (!*parsed) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const Options options = std::move(**parsed);
  auto address = ParseListenAddress(options.listen);
  if (!address) {
    std::fprintf(stderr, "calverin-cloud-sim: %s\n\n%s", address.error().Message().c_str(), kUsage);
    return 2;
  }
  std::optional<std::pair<std::string, int>> updateAddress;
  if (!options.updateListen.empty()) {
    auto parsedUpdate = ParseListenAddress(options.updateListen);
    if (!parsedUpdate) {
      std::fprintf(stderr, "calverin-cloud-sim: %s\n\n%s", parsedUpdate.error().Message().c_str(), kUsage);
      return 2;
    }
    updateAddress = *parsedUpdate;
  }
  auto log = StderrLogger();

  if (options.stateDir) {
    std::error_code ec;
    fs::create_directories(*options.stateDir, ec);
    if (ec) {
      log->Error("cannot create the state directory", {{"dir", options.stateDir->string()}, {"error", ec.message()}});
      return 1;
    }
    fs::permissions(*options.stateDir, fs::perms::owner_all, ec);
  }
  auto pki = Pki::LoadOrCreate(options.stateDir);
  if (!pki) {
    log->Error("cannot set up the certificate authority", {{"error", pki.error()}});
    return 1;
  }
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  CertificateNames(address->first, dns, ips);
  auto identity = pki->IssueServer(dns, ips);
  if (!identity) {
    log->Error("cannot issue the server certificate", {{"error", identity.error()}});
    return 1;
  }
  std::unique_ptr<UpdateHost> updateHost;
  Result<ServerIdentity> updateIdentity = Err("no update host");
  if (updateAddress) {
    std::vector<std::string> updateDns;
    std::vector<std::string> updateIps;
    CertificateNames(updateAddress->first, updateDns, updateIps);
    updateIdentity = pki->IssueServer(updateDns, updateIps);
    if (!updateIdentity) {
      log->Error("cannot issue the update host certificate", {{"error", updateIdentity.error()}});
      return 1;
    }
    updateHost = std::make_unique<UpdateHost>(options.updateRoot);
  }
  SimOptions simOptions;
  simOptions.stateDir = options.stateDir;
  simOptions.logger = log;
  simOptions.updateHost = updateHost.get();
  auto sim = Simulator::Open(std::move(simOptions));
  if (!sim) {
    log->Error("cannot read the simulator state", {{"error", sim.error()}});
    return 1;
  }

  // The stop signals are blocked in every thread and taken by the main thread with sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = Server::Start(**sim, *identity, address->first, address->second, *log);
  if (!server) {
    log->Error("cannot listen", {{"address", options.listen}, {"error", server.error()}});
    return 1;
  }
  if (updateHost) {
    if (auto listening = updateHost->Listen(*updateIdentity, updateAddress->first, updateAddress->second, *log);
        !listening) {
      log->Error("cannot listen", {{"address", options.updateListen}, {"error", listening.error()}});
      (*sim)->Shutdown();
      (*server)->Stop();
      return 1;
    }
  }
  // Written once the port accepts connections, so whoever waits for the file can connect.
  if (auto written = WriteFileAtomically(options.caOut, pki->caPem(),
                                         fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read);
      !written) {
    log->Error("cannot write the CA certificate", {{"error", written.error()}});
    (*sim)->Shutdown();
    if (updateHost) updateHost->Stop();
    (*server)->Stop();
    return 1;
  }
  const std::string host = address->first.find(':') != std::string::npos ? "[" + address->first + "]" : address->first;
  std::string updateOrigin = "none";
  if (updateHost) {
    const std::string& h = updateAddress->first;
    updateOrigin = fmt::format("https://{}:{}", h.find(':') != std::string::npos ? "[" + h + "]" : h, updateHost->port());
  }
  log->Info("listening", {{"address", fmt::format("{}:{}", host, (*server)->port())},
                          {"api", fmt::format("https://{}:{}/v2", host, (*server)->port())},
                          {"admin", fmt::format("https://{}:{}/admin", host, (*server)->port())},
                          {"ca", options.caOut.string()},
                          {"state", options.stateDir ? options.stateDir->string() : std::string("memory only")},
                          {"update_host", updateOrigin}});

  int sig = 0;
  sigwait(&signals, &sig);
  log->Info("stop requested", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
  (*sim)->Shutdown();
  if (updateHost) updateHost->Stop();
  (*server)->Stop();
  log->Info("stopped");
  return 0;
}

}  // namespace
}  // namespace calverin::cloudsim

int main(int argc, char** argv) { return calverin::cloudsim::Main(argc, argv); }
