// The Windows programs on the road under Wine: the Linux cloud simulator and virtual printer
// on loopback, and the Windows service (console mode) with its control client in a private
// Wine prefix of the test's own (its C:\ProgramData, machine key and named pipes meet no
// other run). Other Windows programs started in the same prefix reach the service on its
// default pipe, as they would on a real machine.
//
// The Windows programs come from the windows preset's build, which names them on the test
// program's command line:
//
//   --service SERVICE.exe --ctl CTL.exe --ca-dir DIR [--probe PROBE.exe]
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "road_fixture.h"

namespace calverin::e2e {

inline constexpr const char* kWine = "/usr/lib/wine/wine64";
inline constexpr const char* kWineServer = "/usr/lib/wine/wineserver";

struct WindowsPrograms {
  fs::path service;
  fs::path ctl;
  fs::path probe;  // the desktop program's probe build, for the tests that drive it
  fs::path caDir;
};
inline WindowsPrograms windowsPrograms;
inline std::optional<std::string> wineSetupProblem;

// Reads the Windows programs' paths, checks they are built and Wine is installed, then
// isolates the process as the Linux road does. Call it first in main; it returns why the
// tests cannot run, or nothing.
inline std::optional<std::string> SetUpWine(int argc, char** argv, bool needsProbe = false) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--service") windowsPrograms.service = argv[i + 1];
    else if (flag == "--ctl") windowsPrograms.ctl = argv[i + 1];
    else if (flag == "--probe") windowsPrograms.probe = argv[i + 1];
    else if (flag == "--ca-dir") windowsPrograms.caDir = argv[i + 1];
    else return fmt::format("unknown argument {}", flag);
  }
  std::vector<fs::path> needed{windowsPrograms.service, windowsPrograms.ctl};
  if (needsProbe) needed.push_back(windowsPrograms.probe);
  for (const fs::path& program : needed) {
    if (program.empty() || !fs::exists(program)) {
      return fmt::format("the Windows program {} is not built (cmake --build --preset windows)", program.string());
    }
  }
  if (windowsPrograms.caDir.empty()) return "no --ca-dir";
  if (::access(kWine, X_OK) != 0) return fmt::format("Wine is not installed ({})", kWine);
  return IsolateProcess(windowsPrograms.caDir);
}

class WineFixture : public RoadFixture {
 protected:
  // A fresh prefix for the test. The caller skips first when wineSetupProblem is set.
  void StartWine() {
    prefix_ = dir_.path() / "wineprefix";
    ::setenv("WINEPREFIX", prefix_.c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    Child boot({kWine, "wineboot", "--init"}, dir_.path() / "wineboot.log");
    ASSERT_EQ(boot.Wait(300s), 0) << ReadFile(boot.log());
    dataDir_ = prefix_ / "drive_c";
  }

  // The programs' logs, the service's own among them wherever this Wine keeps ProgramData.
  void PrintWineLogs() {
    PrintProgramLogs();
    std::error_code ec;
    for (const auto& entry :
         fs::recursive_directory_iterator(dataDir_, fs::directory_options::skip_permission_denied, ec)) {
      if (entry.path().extension() == ".log" && entry.path().parent_path().filename() == "logs") {
        PrintLogTail(entry.path());
      }
    }
  }

  void StopWine() {
    service_.Kill();
    // The prefix's session goes with the test: its console host and services included.
    Child({kWineServer, "-k"}, dir_.path() / "wineserver.log").Wait(30s);
    printer_.Stop(10s);
    sim_.Stop(15s);
  }

  void StartService() override {
    service_ = Child({kWine, windowsPrograms.service.string()},
                     dir_.path() / fmt::format("service-{}.log", ++serviceStarts_));
    ASSERT_TRUE(Eventually([&] { return Ctl({"snapshot"}).exitStatus == 0; }, 120s)) << ReadFile(service_.log());
  }

  CtlResult Ctl(const std::vector<std::string>& args) override {
    std::vector<std::string> all{windowsPrograms.ctl.string()};
    all.insert(all.end(), args.begin(), args.end());
    return RunCtl(kWine, all, dir_.path());
  }

  fs::path prefix_;
  fs::path dataDir_;  // drive C: of the prefix
};

}  // namespace calverin::e2e
