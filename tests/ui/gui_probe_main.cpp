// calverin-print-agent-probe: the desktop program with a probe that writes what the window
// shows to standard output, one line per event, so that the smoke test and the screenshot
// script can drive the real program with real input at the reported places:
//
//   shown <view> <name>=<x>,<y>,<w>,<h> ...   after each rebuild, once laid out (places in
//                                             the main window, from its origin)
//   dialog <kind> <text>                      before a dialog or the tray menu shows
//   accessible <name> <role> <text>           after each "shown", what the platform's
//                                             accessibility interface says of each control
//                                             (Windows only: Linux's tree is read over AT-SPI)
//
// Built for tests only; the program itself carries no probe.
#include <cstdio>
#include <string>

#include "probe_accessible.h"
#include "ui/entry.h"
#include "ui/probe.h"

namespace {

class StdoutProbe : public calverin::ui::Probe {
 public:
  void Shown(std::string_view view, const calverin::ui::NamedRects& controls) override {
    std::string line = "shown " + std::string(view);
    for (const auto& [name, r] : controls) {
      line += " " + name + "=" + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) +
              "," + std::to_string(r.height);
    }
    write(line);
  }
  void Controls(const std::vector<std::pair<std::string, wxWindow*>>& controls) override {
    for (const auto& [name, window] : controls) {
      if (auto reading = ReadAccessible(window)) {
        write("accessible " + name + " " + std::to_string(reading->role) + " " + reading->name);
      }
    }
  }
  void Dialog(std::string_view kind, std::string_view text) override {
    std::string line = "dialog " + std::string(kind) + " " + std::string(text);
    for (char& c : line) {
      if (c == '\n') c = ' ';
    }
    write(line);
  }

 private:
  static void write(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  StdoutProbe probe;
  return calverin::ui::Main(argc, argv, &probe);
}
