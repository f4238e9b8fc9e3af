/*
 * Sets up the private surroundings of the end-to-end tests and gives them their views of the
 * running programs. Isolation runs once and must come before any child is started, because
 * children inherit the namespaces and the binds made here. After that the tests observe from
 * outside: JSON over HTTPS from the simulator, captured output from the control client, page files
 * on disk and the kernel's TCP tables. Setup failures come back as text, while failed requests and
 * runs come back as null JSON or an exit status of -1, so polling callers can simply try again.
 */
#include "road_support.h"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "support/temp_dir.h"


namespace calverin::e2e {
namespace {

std::string Errno(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

std::optional<std::string> WriteProc(const char* path, const char* value) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Errno(fmt::format("open {}", path));
  const ssize_t n = ::write(fd, value, std::strlen(value));
  ::close(fd);
  if (n < 0) return Errno(fmt::format("write {}", path));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> IsolateProcess(const fs::path& caDir) {
  if (::geteuid() != 0) {
    return "the end-to-end tests need root: each runs in private network and mount namespaces";
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return Errno("unshare network and mount namespaces");
  // Mounts may be shared with the parent namespace even after unshare; without this the binds
  // below could spread to the rest of the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Errno("make mounts private");

  // The socket carries no traffic: it is only a handle for the interface ioctls, needed because a
  // new network namespace starts with loopback down.
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return Errno("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the flags first and adds IFF_UP to them, so the interface's other flags are kept.
  const bool up = ::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0);
  ::close(sock);
  if (!up) return Errno("bring the loopback interface up");
  // Per network namespace: only this test's sockets get the small buffers.
  if (auto err = WriteProc("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 65536")) return err;
  // The receiving side must be small too, or the kernel would take in much of a receipt for a
  // printer that never reads.
  if (auto err = WriteProc("/proc/sys/net/ipv4/tcp_rmem", "4096 16384 65536")) return err;

  // The service keeps its machine key in /etc/calverin and its default control socket in
  // /run/calverin-print-agent (a socket file, which a network namespace does not separate),
  // and the agent's build names a CA file in the build tree; each gets a private directory,
  // so parallel test programs and the machine's own service never share them.
  static calverin::testing::TempDir dir;
  const std::pair<const char*, fs::path> privates[] = {
      {"machine-key", "/etc/calverin"}, {"run", "/run/calverin-print-agent"}, {"ca", caDir}};
  for (const auto& [own, shared] : privates) {
    std::error_code ec;
    fs::create_directories(dir.path() / own, ec);
    // A bind needs an existing target, so the shared directory is created on the real file system
    // and stays there, while what is later written under it lands in the private one.
    if (!ec) fs::create_directories(shared, ec);
    if (ec) return fmt::format("create {}: {}", shared.string(), ec.message());
    if (::mount((dir.path() / own).c_str(), shared.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return Errno(fmt::format("bind a private directory over {}", shared.string()));
    }
  }
  return std::nullopt;
}

std::optional<std::string> SetTcpSendBuffers(const char* sizes) { return WriteProc("/proc/sys/net/ipv4/tcp_wmem", sizes); }

SimAdmin::SimAdmin(std::string host, int port, fs::path caFile)
    : host_(std::move(host)), port_(port), caFile_(std::move(caFile)) {}

json::Value SimAdmin::Get(const std::string& path) { return exchange("GET", path, ""); }
json::Value SimAdmin::Post(const std::string& path, const std::string& body) { return exchange("POST", path, body); }
json::Value SimAdmin::Put(const std::string& path, const std::string& body) { return exchange("PUT", path, body); }

std::optional<int64_t> SimAdmin::Heartbeats() {
  const json::Value agents = Get("/admin/agents");
  if (agents.is_null() || agents["items"].empty()) return std::nullopt;
  return agents["items"][0]["heartbeats"].get<int64_t>();
}

// Each call opens its own client. A null return normally comes with lastError set; a 2xx answer
// whose body is JSON null also returns null, but with lastError empty.
json::Value SimAdmin::exchange(const std::string& method, const std::string& path, const std::string& body) {
  httplib::SSLClient client(host_, port_);
  client.set_ca_cert_path(caFile_.c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  auto res = method == "GET"   ? client.Get(path.c_str())
             : method == "PUT" ? client.Put(path.c_str(), body, "application/json")
                               : client.Post(path.c_str(), body, "application/json");
  if (!res) {
    lastError = fmt::format("{} {}: {}", method, path, httplib::to_string(res.error()));
    return nullptr;
  }
  if (res->status < 200 || res->status > 299) {
    lastError = fmt::format("{} {}: {} {}", method, path, res->status, res->body);
    return nullptr;
  }
  auto value = json::Decode(res->body);
  if (!value) {
    lastError = fmt::format("{} {}: {}", method, path, value.error().Message());
    return nullptr;
  }
  lastError.clear();
  return *value;
}

void PrintLogTail(const fs::path& log, size_t bytes) {
  const std::string text = ReadFile(log);
  std::cerr << "---- " << log.filename().string() << " (last " << bytes << " bytes)\n"
            << text.substr(text.size() > bytes ? text.size() - bytes : 0) << "\n";
}

CtlResult RunCtl(const std::string& program, const std::vector<std::string>& args, const fs::path& scratch) {
  static int calls = 0;
  const fs::path out = scratch / fmt::format("ctl-{}.out", ++calls);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  CtlResult result;
  {
    // The scope ends the child before its output is read, even when the wait ran out and left -1
    // as the status.
    Child ctl(argv, out);
    result.exitStatus = ctl.Wait(60s).value_or(-1);
  }
  result.out = ReadFile(out);
  // Standard error's message, if any, follows the indented JSON answer.
  if (const size_t start = result.out.find('{'); start != std::string::npos) {
    // If the text from the first brace on does not decode, json stays null and out still holds
    // everything for the failure message.
    if (auto value = json::Decode(std::string_view(result.out).substr(start))) result.json = *value;
  }
  return result;
}

int CountPages(const fs::path& printerDir) {
  int pages = 0;
  std::error_code ec;
  // With the error code overload a directory that does not exist yet counts as zero pages instead
  // of throwing.
  for (const auto& entry : fs::directory_iterator(printerDir, ec)) {
    if (entry.path().extension() == ".png") ++pages;
  }
  return pages;
}

bool SendQueuedTo(int port) {
  std::istringstream lines(ReadFile("/proc/self/net/tcp") + ReadFile("/proc/self/net/tcp6"));
  std::string line;
  // The kernel prints ports as four uppercase hex digits: 9100 becomes ":238C". The tables'
  // heading lines never end that way, so they drop out below.
  const std::string remotePort = fmt::format(":{:04X}", port);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    // Matching the remote port picks the sender's end of the connection; the printer's own end has
    // that port as its local one.
    if (!remote.ends_with(remotePort) || state != "01") continue;  // established
    // The field is tx_queue:rx_queue in hex, so "0000A3F0:00000000" means 41968 bytes not yet
    // acknowledged by the peer.
    const unsigned long txQueue = std::strtoul(queues.substr(0, queues.find(':')).c_str(), nullptr, 16);
    if (txQueue > 0) return true;
  }
  return false;
}

}  // namespace calverin::e2e
