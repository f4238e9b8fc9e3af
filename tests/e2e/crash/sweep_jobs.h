// The jobs of the crash tests (the kill sweep and the power-loss test), the printers they
// print on and the pages they left: each job's document carries a serial number at its top,
// so every page a printer saved, whole or cut short, and every connection the relay carried,
// belongs to exactly one job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "render/encoder.h"
#include "printer_relay.h"
#include "road_support.h"

namespace calverin::e2e {

// The job's document: its serial number at the top, where the first rows of the page
// already tell jobs apart, and enough lines that the page (about 70 KiB of raster) is
// larger than the socket buffers between the service and the printer, so a kill while
// writing leaves part of a page on paper.
std::string SweepDocument(int serial);

// Renders documents into printer bytes as the service does, with an installed-font index
// of the test's own below `dir`.
class PageRenderer {
 public:
  // nullptr and the reason when the renderer cannot start.
  static std::unique_ptr<PageRenderer> Start(const std::filesystem::path& dir, std::string& error);
  // The bytes; empty, with a test failure, when the document does not render.
  std::string operator()(const std::string& document) const;

 private:
  explicit PageRenderer(std::unique_ptr<render::Encoder> encoder) : encoder_(std::move(encoder)) {}
  std::unique_ptr<render::Encoder> encoder_;
};

// The length of the beginning of each job's printer bytes kept: pages are told apart by
// their first rows already, and the index over it keeps attribution linear in the pages.
inline constexpr size_t kExpectedStart = 4096;

// The virtual printer in each mode asked for ("normal", "reset", "stall"), each saving its
// pages in a directory of its own, all behind one relay.
struct RelayedPrinters {
  std::map<std::string, std::filesystem::path> dirs;  // by mode
  std::map<std::string, Child> programs;
  std::unique_ptr<PrinterRelay> relay;
  // The relay, then the printers.
  void Stop();
};

// Starts them below `work` (pages in printer/ for the normal one, printer-<mode>/ for the
// others, each log beside) and makes the relay's address printer `printerID` at the cloud.
// The problem when something does not start.
std::optional<std::string> StartRelayedPrinters(const std::filesystem::path& work, const std::vector<std::string>& modes,
                                                SimAdmin& admin, uint64_t printerID, RelayedPrinters& printers);

// One page a virtual printer saved: the bytes it received on one connection.
struct Page {
  std::string name;   // job-NNNN
  std::string where;  // which printer saved it
  size_t size = 0;
  bool whole = false;
};

struct SweptJob {
  uint64_t id = 0;
  int serial = 0;
  std::string document;
  // The printer bytes of the document: their beginning, their size and a hash of them all
  // (the whole bytes of thousands of jobs would take too much memory).
  std::string expectedStart;
  size_t expectedSize = 0;
  size_t expectedHash = 0;
  json::Value record;  // the cloud's view at the end: status, counts, reports
  std::vector<Page> pages;

  std::string status() const { return record["job"]["status"].get<std::string>(); }
  std::string describe() const;
};

// Gives a job its expected printer bytes.
void Expect(SweptJob& job, const std::string& bytes);

// The jobs whose printer bytes begin with `bytes` (all of them when `bytes` is whole),
// found through the index of expected beginnings; `render` gives a job's bytes again for
// a beginning longer than kExpectedStart that is not a whole page.
class JobIndex {
 public:
  JobIndex(std::map<uint64_t, SweptJob>& jobs, std::function<std::string(const SweptJob&)> render);
  std::vector<uint64_t> Owners(const std::string& bytes, bool whole) const;

 private:
  std::map<uint64_t, SweptJob>& jobs_;
  std::function<std::string(const SweptJob&)> render_;
  std::map<std::string, std::vector<uint64_t>> byStart_;
};

// The mode of the printer a relay route leads to ("normal", "reset", "stall").
std::string_view ModeOf(PrinterRelay::Route route);

// Which job each saved page in the printers' directories belongs to, added to its pages;
// pages that belong to no job or to several are described in `problems`. `printerDirs`
// names each directory by the mode of the printer that wrote it.
//
// A page names its job by its content, unless it was cut before the first rows of print
// (every job's bytes begin alike): then by the connection that carried it. A printer takes
// one connection after another and saves each that brought bytes, so its nth page came over
// the nth connection the relay sent it; the pages that do name their jobs must agree.
void AttributePages(const std::map<std::string, std::filesystem::path>& printerDirs,
                    const std::vector<PrinterRelay::Connection>& connections, std::map<uint64_t, SweptJob>& jobs,
                    const JobIndex& index, std::vector<std::string>& problems);

}  // namespace calverin::e2e
