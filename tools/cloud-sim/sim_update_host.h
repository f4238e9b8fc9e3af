// The simulated update file host: a directory laid out like the real host
// (print-agent/windows/latest.json and print-agent/windows/v<version>/<installer>.msi, as
// calverin-update-sign --root writes it) served read-only under /print-agent/windows/ on an
// HTTPS port of its own, so an agent built with CALVERIN_UPDATE_HOST=https://HOST:PORT and
// the simulator's CA checks for and downloads updates from it.
//
// Faults and a hold, set through the simulator's admin interface, make it misbehave the way
// a broken host or network would:
//   GET  /admin/update-host                       faults, hold, and the requests served
//   POST /admin/update-host/faults {"fault", "path"?}
//        "wrong_size"          the body has one byte more than the file
//        "wrong_digest"        same size, the last byte changed
//        "redirect_off_origin" 302 to the same path on another host name (localhost and
//                              127.0.0.1 stand for each other)
//        "not_found"           404
//        "stall"               half the body, then nothing until the fault is lifted
//        "none"                lifts the fault
//     for one request path, or for every path when "path" is left out
//   POST /admin/update-host/hold {"hold": true|false}
//        requests wait unanswered until the hold is lifted
//
// Thread-safety: every member may be called from any thread; one lock guards the faults, the
// hold and the request list, and no request waits while holding it.
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "sim_cloud.h"
#include "sim_pki.h"

namespace calverin::cloudsim {

class UpdateHost {
 public:
  explicit UpdateHost(std::filesystem::path root);
  ~UpdateHost();
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  // Starts the HTTPS listener; the identity and the logger must outlive it.
  Status Listen(const ServerIdentity& identity, const std::string& host, int port, Logger& log);
  int port() const;
  // Lets every waiting and stalled request go, then stops the listener.
  void Stop();

  // The admin endpoints below /admin/update-host; `segs` are the path segments after /admin.
  Answer HandleAdmin(const HttpRequest& req, std::span<const std::string_view> segs);

 private:
  struct Served;
  struct Impl;

  std::filesystem::path root_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace calverin::cloudsim
