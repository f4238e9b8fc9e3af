// calverin-receipt-render: the preview tool for receipt designers. Renders a print
// document exactly as the service does and writes the page as a PNG and/or the bytes the
// printer would receive. See kHelp for the command line.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/context.h"
#include "gray_png.h"
#include "render/encoder.h"
#include "render/escpos.h"
#include "render/fetch.h"
#include "render/image_decode.h"

namespace calverin::receipt {
namespace {

namespace fs = std::filesystem;

// Turns a command line into one rendered page and one or two output files. ParseArgs fills an
// Options, and main either ends there with status 0 (help) or 2 (bad command line), or hands it to
// Run. Run reads the document, sets up the encoder, with LocalPictures as its image source when
// pictures were named, renders once and passes the same page to the PNG writer and the raster
// encoder. The steps run in order, and the first failure prints its message on stderr and gives
// status 1.
constexpr const char* kUsage =
    "usage: calverin-receipt-render [--paper-mm N] [--png FILE] [--escpos FILE]\n"
    "                               [--picture URL=FILE]...\n"
    "                               (DOCUMENT.json | --test-page PRINTER_NAME)\n";

// Some numbers in this text repeat values set in the code: the 4 MiB of kMaxDocumentBytes, the
// test page's 80 in Run and the exit statuses. Change them together.
constexpr const char* kHelp =
    "Renders a print document the way the Calverin Print Agent prints it.\n"
    "\n"
    "The document is a print job's payload: a JSON object {\"document\": {...}} with\n"
    "schema_version 1 and a list of blocks (text, columns, key_value, item, separator,\n"
    "qr, image), of at most 4 MiB. Give - to read it from standard input.\n"
    "--test-page renders the agent's built-in test page for a printer of that name\n"
    "instead.\n"
    "\n"
    "Options:\n"
    "  --paper-mm N    the printer's paper width in millimetres. 58 renders 384 dots\n"
    "                  wide, 80 renders 576; any other value (and the default, 0) uses\n"
    "                  the document's paper_width_mm, where 58 means 384 dots and\n"
    "                  anything else 576. The test page defaults to 80.\n"
    "  --png FILE      write the page as an 8-bit grey PNG, one pixel per printer dot.\n"
    "                  The printer prints every pixel darker than 160 as a black dot.\n"
    "  --escpos FILE   write the ESC/POS byte stream sent to the printer (reset, raster\n"
    "                  bands, feed and cut); cat it to a raw printer port to print it.\n"
    "  --picture URL=FILE\n"
    "                  print the picture in FILE for image blocks whose image_url is\n"
    "                  exactly URL, instead of fetching it: a logo or a promotion can be\n"
    "                  previewed before it is published. The file must pass the checks a\n"
    "                  fetched picture passes (PNG, JPEG or TIFF, at most 5 MiB and\n"
    "                  16,000,000 pixels). May be given more than once.\n"
    "  -h, --help      show this help.\n"
    "\n"
    "At least one of --png and --escpos is required. Other image blocks are fetched\n"
    "over HTTPS from public addresses only, as the service does. On failure the renderer's\n"
    "message (the text the cloud would receive as the job's failure) is printed and\n"
    "the exit status is 1; a bad command line exits with 2.\n"
    "\n"
    "Examples:\n"
    "  calverin-receipt-render --png receipt.png receipt.json\n"
    "  calverin-receipt-render --paper-mm 58 --png test.png --test-page \"Kitchen\"\n"
    "  calverin-receipt-render --picture https://cdn.example.com/logo.png=logo.png \\\n"
    "      --png receipt.png receipt.json\n";

// Print documents reach the service inside claim answers of at most 4 MiB, so no larger
// document can ever be printed; the preview refuses one before reading further.
constexpr size_t kMaxDocumentBytes = size_t{4} << 20;

// After ParseArgs returns kOk, exactly one of `document` and `testPrinter` is set, and at least
// one of `png` and `escpos`. Run relies on this and does not check it again.
struct Options {
  int64_t paperMM = 0;
  // Tells an explicit "--paper-mm 0" from no option at all: the test page falls back to 80 only
  // when the option is absent.
  bool paperGiven = false;
  std::optional<fs::path> png;
  std::optional<fs::path> escpos;
  std::optional<std::string> document;
  std::optional<std::string> testPrinter;
  std::map<std::string, fs::path> pictures;  // image_url -> local file
};

// kHelp comes without an error text; kBad comes with one in ParseArgs' `error`.
enum class Parse { kOk, kHelp, kBad };

// Arguments are handled left to right, so a help option ends parsing before anything after it is
// looked at, and a mistake before it is reported instead. Repeating a single-valued option
// replaces the earlier value, while a second document is refused.
Parse ParseArgs(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances the loop's own `i`, so the value is not parsed again as an option. It takes the
    // next argument whatever it looks like: "--png --escpos" names a file called "--escpos".
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = fmt::format("{} needs a value", arg);
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "-h" || arg == "--help") return Parse::kHelp;
    if (arg == "--paper-mm") {
      if (!value(v)) return Parse::kBad;
      char* end = nullptr;
      // strtoll sets errno on overflow but never clears it, so a leftover value would make a good
      // number look out of range.
      errno = 0;
      const long long mm = std::strtoll(v.c_str(), &end, 10);
      // `end` must have reached the terminating null, which refuses "80mm" and "abc". An empty
      // value would pass that test and count as 0, hence the separate check for it.
      if (v.empty() || *end != '\0' || errno != 0 || mm < 0) {
        error = fmt::format("--paper-mm takes a whole number of millimetres, not {}", v);
        return Parse::kBad;
      }
      o.paperMM = mm;
      o.paperGiven = true;
    } else if (arg == "--png") {
      if (!value(v)) return Parse::kBad;
      o.png = v;
    } else if (arg == "--escpos") {
      if (!value(v)) return Parse::kBad;
      o.escpos = v;
    } else if (arg == "--picture") {
      if (!value(v)) return Parse::kBad;
      // The URL may hold "=" itself (a query); the file is what follows the last one.
      const size_t eq = v.rfind('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
        error = fmt::format("--picture takes URL=FILE, not {}", v);
        return Parse::kBad;
      }
      // When the same URL is given twice, the last file wins.
      o.pictures[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (arg == "--test-page") {
      if (!value(v)) return Parse::kBad;
      o.testPrinter = v;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" does not get here: it is taken as the document and means standard input in
      // ReadDocument. A file whose name starts with a dash can be given as "./-name".
      error = fmt::format("unknown option {}", arg);
      return Parse::kBad;
    } else {
      if (o.document) {
        error = "only one document can be rendered at a time";
        return Parse::kBad;
      }
      o.document = arg;
    }
  }
  // Equal means both were given or neither was.
  if (o.document.has_value() == o.testPrinter.has_value()) {
    error = "give either a document file or --test-page PRINTER_NAME";
    return Parse::kBad;
  }
  if (!o.png && !o.escpos) {
    error = "give --png FILE, --escpos FILE or both";
    return Parse::kBad;
  }
  return Parse::kOk;
}

Error TooLargeError(const std::string& name) {
  return Errorf("read {}: the document is larger than 4 MiB, the most the agent accepts", name);
}

// At most kMaxDocumentBytes + 1 bytes of the stream: enough to tell that it is too large.
std::string ReadAtMost(std::istream& in) {
  std::string data;
  char buffer[64 * 1024];
  // The size condition keeps the next request at one byte or more. With 4 MiB or more of input
  // read in full 64 KiB chunks, 64 reads reach the limit exactly and the 65th asks for the single
  // byte that tells "full" from "too large".
  while (data.size() <= kMaxDocumentBytes && in) {
    in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, kMaxDocumentBytes + 1 - data.size())));
    // The last read usually comes up short and puts the stream in a failed state; gcount still
    // tells how many bytes arrived, and the loop then ends.
    data.append(buffer, static_cast<size_t>(in.gcount()));
  }
  return data;
}

Result<std::string> ReadDocument(const std::string& name) {
  std::string data;
  if (name == "-") {
    data = ReadAtMost(std::cin);
  } else {
    std::error_code ec;
    const auto size = fs::file_size(name, ec);
    if (ec) return Err(Errorf("read {}: {}", name, ec.message()));
    // Refuses an oversized file without reading it. The check after reading is still needed for
    // standard input, which has no size to ask for, and for a file that grew in between.
    if (size > kMaxDocumentBytes) return Err(TooLargeError(name));
    std::ifstream in(name, std::ios::binary);
    if (!in) return Err(Errorf("read {}: cannot open the file", name));
    data = ReadAtMost(in);
  }
  if (data.size() > kMaxDocumentBytes) return Err(TooLargeError(name));
  return data;
}

// The bytes go to a neighbouring ".partial" file first, so a failed write leaves an earlier file
// at `path` as it was. Being in the same directory lets the rename replace the target in one step.
Status WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::path partial = path;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing before the test matters: buffered bytes may reach the disk only now, and a failure
    // to write them shows in the stream state.
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(partial, ec);
      return Err(Errorf("write {}: cannot write the file", path.string()));
    }
  }
  std::error_code ec;
  fs::rename(partial, path, ec);
  if (ec) {
    fs::remove(partial, ec);
    return Err(Errorf("write {}: {}", path.string(), ec.message()));
  }
  return OkStatus();
}

// Pictures named on the command line come from their files; every other URL is fetched
// as the service fetches it. A file is held to what a fetched body is held to.
class LocalPictures final : public render::ImageFetcher {
 public:
  // Takes ownership of `network`, which must not be null: Fetch calls it for every URL not in the
  // map.
  LocalPictures(std::map<std::string, fs::path> files, std::unique_ptr<render::ImageFetcher> network)
      : files_(std::move(files)), network_(std::move(network)) {}

  // The URL must match the map key character for character. Once it matches, a missing or unusable
  // file is an error; there is no fallback to the network.
  Result<render::RgbaImage> Fetch(const Context& ctx, std::string_view url) override {
    auto it = files_.find(std::string(url));
    if (it == files_.end()) return network_->Fetch(ctx, url);
    const fs::path& path = it->second;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Err(Errorf("read {}: cannot open the file", path.string()));
    // One byte more than the limit, so that a file of exactly kMaxImageBytes passes and a longer
    // one is noticed without reading it whole.
    std::string body(render::kMaxImageBytes + 1, '\0');
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    body.resize(static_cast<size_t>(in.gcount()));
    // A file shorter than the buffer sets the end and fail bits, which is the normal case here;
    // just the bad bit means a real read error.
    if (in.bad()) return Err(Errorf("read {}: cannot read the file", path.string()));
    if (body.size() > render::kMaxImageBytes) return Err("image is too large");
    return render::DecodeImage({reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  }

 private:
  const std::map<std::string, fs::path> files_;
  const std::unique_ptr<render::ImageFetcher> network_;
};

// The installed-font index is cached per user, as the service caches it in its data
// directory; without a usable place the index is simply rebuilt at each run.
fs::path CacheRoot() {
  // A variable set to an empty string counts as unset, here and for HOME below.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg) / "calverin-receipt-render";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".cache" / "calverin-receipt-render";
  }
  std::error_code ec;
  return fs::temp_directory_path(ec) / "calverin-receipt-render";
}

int Run(const Options& o) {
  // The document first: a bad one is refused before the fonts are loaded.
  std::optional<std::string> document;
  if (o.document) {
    auto read = ReadDocument(*o.document);
    if (!read) {
      std::cerr << "calverin-receipt-render: " << read.error().Message() << "\n";
      return 1;
    }
    document = std::move(*read);
  }

  std::error_code ec;
  const fs::path cache = CacheRoot();
  fs::create_directories(cache, ec);
  // One page, then the program ends: warming up for later receipts would be wasted.
  render::EncoderOptions options;
  options.warmup = render::WarmupMode::kNone;
  // The secure fetcher is created here just to stand behind LocalPictures. With no pictures named,
  // `options.fetcher` keeps its default.
  if (!o.pictures.empty()) {
    auto network = render::SecureImageFetcher::Create();
    if (!network) {
      std::cerr << "calverin-receipt-render: " << network.error().Message() << "\n";
      return 1;
    }
    options.fetcher = std::make_unique<LocalPictures>(o.pictures, std::move(*network));
  }
  auto encoder = render::NewEncoder(cache, std::move(options));
  if (!encoder) {
    std::cerr << "calverin-receipt-render: " << encoder.error().Message() << "\n";
    return 1;
  }

  // A placeholder, since a Result has to hold something; both branches below replace it.
  Result<render::GrayImage> page = Err("nothing rendered");
  if (o.testPrinter) {
    // An explicit 0 is passed on as 0, not turned into 80.
    page = (*encoder)->RenderTestPage(*o.testPrinter, o.paperGiven ? o.paperMM : 80);
  } else {
    // `document` is set on this path because ParseArgs demands a document when there is no test
    // printer.
    page = (*encoder)->RenderPage(Context::Background(), *document, o.paperMM);
  }
  if (!page) {
    std::cerr << "calverin-receipt-render: " << page.error().Message() << "\n";
    return 1;
  }
  if (o.png) {
    if (auto written = WriteGrayPng(*o.png, *page); !written) {
      std::cerr << "calverin-receipt-render: " << written.error().Message() << "\n";
      return 1;
    }
  }
  // Runs after the PNG is in place, so a failure here leaves that PNG behind although the exit
  // status is 1.
  if (o.escpos) {
    if (auto written = WriteBytes(*o.escpos, render::EncodeRaster(*page)); !written) {
      std::cerr << "calverin-receipt-render: " << written.error().Message() << "\n";
      return 1;
    }
  }
  // Goes to stderr like the errors; stdout is used for the help text alone.
  std::cerr << fmt::format("rendered a page of {} x {} dots\n", page->width, page->height);
  return 0;
}

}  // namespace
}  // namespace calverin::receipt

int main(int argc, char** argv) {
  using namespace calverin::receipt;
  Options options;
  std::string error;
  switch (ParseArgs(argc, argv, options, error)) {
    case Parse::kHelp:
      std::cout << kUsage << "\n" << kHelp;
      return 0;
    case Parse::kBad:
      std::cerr << "calverin-receipt-render: " << error << "\n" << kUsage
                << "Run calverin-receipt-render --help for details.\n";
      return 2;
    case Parse::kOk:
      break;
  }
  return Run(options);
}
