// Driving the desktop program's probe build in a real window: an X display of the test's own
// (Xvfb) with a window manager (openbox), real keys and clicks (xdotool), and the probe's
// report of what the window shows (tests/ui/gui_probe_main.cpp):
//
//   shown <view> <name>=<x>,<y>,<w>,<h> ...   places in the main window, from its origin
//   dialog <kind> <text>
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "road_support.h"

namespace calverin::e2e {

// The probe's lines so far.
inline std::vector<std::string> Lines(const fs::path& log) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows program's line end
    lines.push_back(line);
  }
  return lines;
}

// The first line after `after` lines that starts with `prefix`.
inline std::optional<std::string> FindLine(const fs::path& log, const std::string& prefix, size_t after = 0) {
  const auto lines = Lines(log);
  for (size_t i = after; i < lines.size(); ++i) {
    if (lines[i].starts_with(prefix)) return lines[i];
  }
  return std::nullopt;
}

// A named control's place in a "shown" line ("window" is the client area).
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  int right() const { return x + w; }
};
inline std::optional<Rect> Place(const std::string& shown, const std::string& name) {
  std::istringstream words(shown);
  for (std::string word; words >> word;) {
    if (!word.starts_with(name + "=")) continue;
    Rect r;
    if (std::sscanf(word.c_str() + name.size() + 1, "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h) == 4) return r;
  }
  return std::nullopt;
}

// The centre of a named control in a "shown" line, in the main window.
inline std::optional<std::pair<int, int>> Centre(const std::string& shown, const std::string& name) {
  std::istringstream words(shown);
  for (std::string word; words >> word;) {
    if (!word.starts_with(name + "=")) continue;
    int x, y, w, h;
    if (std::sscanf(word.c_str() + name.size() + 1, "%d,%d,%d,%d", &x, &y, &w, &h) == 4) {
      return std::make_pair(x + w / 2, y + h / 2);
    }
  }
  return std::nullopt;
}

// Xvfb and openbox for one test, and real input on that display.
class TestDisplay {
 public:
  static constexpr const char* kWindowTitle = "^Calverin Print Agent$";

  // The tool that is not installed, if any (scripts/setup installs them).
  static std::optional<std::string> MissingTool() {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/openbox"}) {
      if (!fs::exists(tool)) return std::string(tool) + " is not installed (scripts/setup installs it)";
    }
    return std::nullopt;
  }

  // Starts the display and its window manager; `env` gains DISPLAY and is what every program
  // on the display gets.
  void Start(const fs::path& dir, std::map<std::string, std::string>& env, const std::string& screen = "1280x800") {
    dir_ = dir;
    // Xvfb picks a free display and writes its number to standard output.
    xvfb_ = Child({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen + "x24", "-nolisten", "tcp"},
                  dir / "xvfb.log");
    ASSERT_TRUE(Eventually([&] { return ReadFile(xvfb_.log()).find('\n') != std::string::npos; }, 30s))
        << ReadFile(xvfb_.log());
    const std::string out = ReadFile(xvfb_.log());
    env["DISPLAY"] = ":" + out.substr(0, out.find('\n'));
    env_ = env;
    openbox_ = Child({"/usr/bin/openbox"}, dir / "openbox.log", env_);
  }

  void Stop() {
    openbox_.Stop(10s);
    xvfb_.Stop(10s);
  }

  const Child& xvfb() const { return xvfb_; }

  // Runs xdotool on the display and waits for it.
  void Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child tool(argv, dir_ / "xdotool.log", env_);
    ASSERT_EQ(tool.Wait(30s), 0) << ReadFile(dir_ / "xdotool.log");
  }

  // A click at a place in the main window, wherever the window manager put it.
  void Click(std::pair<int, int> at) {
    Xdotool({"search", "--onlyvisible", "--name", kWindowTitle, "mousemove", "--window", "%1",
             std::to_string(at.first), std::to_string(at.second), "click", "1"});
  }

  // Types `text` into the field at a place in the main window. Keys go to the window that
  // has the input focus when the server handles them, so the window manager must have
  // activated the main window first; on a loaded machine a click alone may still be on its
  // way to it when the first keys arrive.
  void TypeAt(std::pair<int, int> at, const std::string& text) {
    Xdotool({"search", "--sync", "--onlyvisible", "--name", kWindowTitle, "windowactivate", "--sync"});
    Click(at);
    Xdotool({"type", "--delay", "20", text});
  }

  // Runs a program on the display, waits for it and gives its output; nothing when it failed.
  std::optional<std::string> TryOutput(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 60s) {
    const fs::path log = dir_ / fmt::format("output-{}.log", ++outputs_);
    Child tool(argv, log, env_);
    if (tool.Wait(limit) != 0) return std::nullopt;
    return ReadFile(log);
  }
  // The same, for a program that must succeed (empty output after a failure).
  std::string Output(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 60s) {
    auto out = TryOutput(argv, limit);
    EXPECT_TRUE(out.has_value()) << argv[0] << " failed";
    return out.value_or("");
  }

  // A picture of a part of the main window from the screen (`part` in the window, as the
  // probe reports places), enlarged `scale` times.
  void Picture(const fs::path& png, int scale, const Rect& part) {
    std::string id = Output({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", kWindowTitle});
    id = id.substr(0, id.find('\n'));
    // xwininfo's "Absolute upper-left X:  12" and "Width: 1060" lines.
    std::map<std::string, int> values;
    std::istringstream lines(Output({"/usr/bin/xwininfo", "-id", id}));
    for (std::string line; std::getline(lines, line);) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const size_t start = line.find_first_not_of(' ');
      values[line.substr(start, colon - start)] = std::atoi(line.c_str() + colon + 1);
    }
    Output({"/usr/bin/import", "-window", "root", "-crop",
            fmt::format("{}x{}+{}+{}", part.w, part.h, values["Absolute upper-left X"] + part.x,
                        values["Absolute upper-left Y"] + part.y),
            "+repage", "-resize", fmt::format("{}%", 100 * scale), png.string()});
  }

  // Resizes the main window (the window's own minimum bounds it).
  void Resize(int width, int height) {
    Xdotool({"search", "--onlyvisible", "--name", kWindowTitle, "windowsize", "--sync", "%1", std::to_string(width),
             std::to_string(height)});
  }

  const std::map<std::string, std::string>& env() const { return env_; }

  // Whether the main window is on the screen.
  bool WindowVisible() {
    Child tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", kWindowTitle}, dir_ / "xdotool.log", env_);
    return tool.Wait(30s) == 0;
  }

 private:
  fs::path dir_;
  int outputs_ = 0;
  std::map<std::string, std::string> env_;
  Child xvfb_, openbox_;
};

// Waits for the probe's first line in `log` from `after` on that starts with `prefix`.
inline std::string AwaitLine(const fs::path& log, const std::string& prefix, size_t after = 0,
                             std::chrono::milliseconds limit = 60s) {
  std::optional<std::string> line;
  EXPECT_TRUE(Eventually([&] { return (line = FindLine(log, prefix, after)).has_value(); }, limit))
      << "no \"" << prefix << "\" from the program";
  return line.value_or("");
}

// Pairs the program through its pairing page as an operator would: a code from the cloud typed
// into the entry (with the spaces a paste may bring) and the button clicked. Paired, the program
// shows the printers page with the cloud's printer, and the mapping step, which has nothing to
// map for a network printer, says so in an information dialog; no error dialog comes.
inline void PairThroughThePairingPage(TestDisplay& display, const fs::path& guiLog, SimAdmin& admin,
                                      uint64_t printerID, size_t after = 0) {
  const std::string pairing = AwaitLine(guiLog, "shown pairing ", after);
  ASSERT_FALSE(pairing.empty());
  const auto entry = Centre(pairing, "pair.code");
  const auto button = Centre(pairing, "pair.button");
  ASSERT_TRUE(entry && button) << pairing;

  const json::Value code = admin.Post("/admin/pairing-codes", R"({"agent_name":"Counter PC"})");
  ASSERT_FALSE(code.is_null()) << admin.lastError;
  const size_t before = Lines(guiLog).size();
  display.TypeAt(*entry, "  " + code["pairing_code"].get<std::string>() + "  ");
  display.Click(*button);

  const std::string printers = AwaitLine(guiLog, "shown printers ", before);
  EXPECT_TRUE(Centre(printers, fmt::format("printer.{}.test", printerID)).has_value()) << printers;
  EXPECT_EQ(AwaitLine(guiLog, "dialog ", before), "dialog info No Windows USB print queues require mapping.");
  EXPECT_EQ(FindLine(guiLog, "dialog error", before), std::nullopt);
}

}  // namespace calverin::e2e
