// Whole receipts from print document to printer bytes: a typical 35-block restaurant
// receipt in English and the same receipt in Chinese (80 mm), the test page, and any print
// document files named on the command line. The renderer is built once, as in the
// service; each iteration is one job's Encode.
//
//   build/release/bench/bench_render --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   build/release/bench/bench_render samples/receipt-latin.json --benchmark_filter=file
//
// The counters say what the first receipt after a start costs: the renderer's start-up
// (start_ms), its warm-up (warmup_ms, on a thread of its own in the service) and the first
// Encode after it (cold_ms, cold_cpu_ms), measured once before any other rendering in the
// process, for each document file or, without files, for the Latin receipt. Name one file
// per run for a truly cold figure; later files find the process's libraries warm.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "render/encoder.h"
#include "render/image_decode.h"
#include "render/image_fixtures.h"

namespace {

using calverin::Context;
using calverin::render::Encoder;

struct Words {
  const char* restaurant;
  const char* address;
  const char* order;
  const char* table;
  const char* server;
  std::vector<const char*> dishes;
  std::vector<const char*> notes;
  const char* tea;
  const char* lemonade;
  const char* subtotal;
  const char* tax;
  const char* service;
  const char* total;
  const char* paid;
  const char* thanks;
  const char* scan;
  const char* wifi;
  const char* hours;
};

const Words kEnglish = {
    "Golden Lantern Kitchen",
    "88 Harbour Street, Springfield",
    "Order #10482",
    "Table 12 - 4 guests",
    "Server: Maria",
    {"Hot and sour soup", "Crispy spring rolls", "Kung Pao chicken", "Beef with broccoli",
     "Steamed jasmine rice", "Mango pudding"},
    {"no peanuts", "extra spicy", "sauce on the side"},
    "Jasmine tea, one pot",
    "Lemonade",
    "Subtotal",
    "Tax 8%",
    "Service",
    "TOTAL",
    "Paid by card",
    "Thank you for dining with us! Please come again soon.",
    "Scan to rate your meal",
    "Wi-Fi: LanternGuest / dumplings88",
    "Open daily 11:00 - 22:00",
};

const Words kChinese = {
    "金灯笼餐厅",
    "春田市海港街88号",
    "订单 #10482",
    "12号桌 - 4位客人",
    "服务员：玛丽亚",
    {"酸辣汤", "香脆春卷", "宫保鸡丁", "西兰花炒牛肉", "茉莉香米饭", "芒果布丁"},
    {"不要花生", "加辣", "酱汁另放"},
    "茉莉花茶一壶",
    "柠檬水",
    "小计",
    "税 8%",
    "服务费",
    "合计",
    "刷卡支付",
    "感谢您的光临，欢迎再次惠顾！",
    "扫码为本餐评分",
    "无线网络：LanternGuest / dumplings88",
    "每日营业 11:00 - 22:00",
};

// 35 blocks: header, order data, six items with details, totals, a QR code and a footer.
std::string Receipt(const Words& w) {
  std::vector<std::string> blocks;
  auto text = [&](std::string_view t, std::string_view extra = "") {
    blocks.push_back(fmt::format(R"({{"type":"text","text":"{}"{}}})", t, extra));
  };
  text(w.restaurant, R"(,"align":"center","size":"large","bold":true)");
  text(w.address, R"(,"align":"center","size":"small")");
  text("+1 555 0100", R"(,"align":"center","size":"small")");
  blocks.push_back(R"({"type":"separator","text":"solid"})");
  text(w.order, R"(,"size":"xlarge","bold":true)");
  text(w.table);
  text(w.server);
  blocks.push_back(R"({"type":"key_value","left":"2024-05-17","right":"19:42"})");
  blocks.push_back(R"({"type":"separator","text":"dashed"})");
  for (size_t i = 0; i < w.dishes.size(); ++i) {
    blocks.push_back(fmt::format(
        R"({{"type":"item","columns":[{{"text":"{}x"}},{{"text":"{}","width":5}},{{"text":"{}.50","align":"right","width":2}}],"details":["{}"]}})",
        i % 3 + 1, w.dishes[i], 8 + i * 3, w.notes[i % w.notes.size()]));
  }
  blocks.push_back(fmt::format(R"({{"type":"item","text":"{}"}})", w.tea));
  blocks.push_back(fmt::format(
      R"({{"type":"columns","columns":[{{"text":"1x"}},{{"text":"{}","width":5}},{{"text":"3.00","align":"right","width":2}}]}})",
      w.lemonade));
  blocks.push_back(R"({"type":"separator","text":"dashed"})");
  blocks.push_back(fmt::format(R"({{"type":"key_value","left":"{}","right":"104.00"}})", w.subtotal));
  blocks.push_back(fmt::format(R"({{"type":"key_value","left":"{}","right":"8.32"}})", w.tax));
  blocks.push_back(fmt::format(R"({{"type":"key_value","left":"{}","right":"10.40"}})", w.service));
  blocks.push_back(R"({"type":"separator","text":"solid"})");
  blocks.push_back(fmt::format(R"({{"type":"key_value","left":"{}","right":"122.72","bold":true}})", w.total));
  blocks.push_back(fmt::format(R"({{"type":"key_value","left":"{}","right":"122.72"}})", w.paid));
  blocks.push_back(R"({"type":"key_value","left":"Visa **** 4242","right":"AUTH 0931"})");
  blocks.push_back(R"({"type":"key_value","left":"Tip","right":"0.00"})");
  blocks.push_back(R"({"type":"separator","text":"none"})");
  text(w.thanks, R"(,"align":"center")");
  blocks.push_back(R"({"type":"qr","data":"https://order.example.com/r/10482?t=7f3a9c"})");
  text(w.scan, R"(,"align":"center","size":"small")");
  blocks.push_back(R"({"type":"separator","text":"dashed"})");
  text(w.wifi, R"(,"size":"small")");
  text(w.hours, R"(,"align":"center","size":"small")");
  text("VAT reg. GB 123 4567 89", R"(,"align":"center","size":"small")");
  text("2024-05-17 19:58  POS-2  #000731", R"(,"align":"center","size":"small")");
  if (blocks.size() != 35) throw std::logic_error(fmt::format("{} blocks, not 35", blocks.size()));
  return fmt::format(R"({{"document":{{"schema_version":1,"kind":"receipt","paper_width_mm":80,"locale":"en","blocks":[{}]}}}})",
                     fmt::join(blocks, ","));
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The renderer's start-up in milliseconds, without and with the warm-up that the service
// leaves to a thread of its own, measured when the shared encoder is made.
double startMs = 0;
double warmupMs = 0;

Encoder& Shared() {
  static std::unique_ptr<Encoder> encoder = [] {
    const auto root = std::filesystem::temp_directory_path() / "calverin-render-bench";
    std::filesystem::create_directories(root);
    auto start = std::chrono::steady_clock::now();
    calverin::render::EncoderOptions options;
    options.warmup = calverin::render::WarmupMode::kNone;
    auto made = calverin::render::NewEncoder(root, std::move(options));
    if (!made) throw std::runtime_error(made.error().Message());
    startMs = MillisecondsSince(start);
    // Done here before anything renders, so that cold_ms is what the first receipt costs
    // once it is over, as in a service whose first job comes after its start.
    start = std::chrono::steady_clock::now();
    (*made)->Warmup();
    warmupMs = MillisecondsSince(start);
    return std::move(*made);
  }();
  return *encoder;
}

struct Cold {
  double ms = -1;     // wall clock
  double cpuMs = -1;  // processor time, steadier on a busy machine
};

// The first Encode of a payload in this process.
Cold ColdRender(const std::string& payload, const std::string& name) {
  Encoder& encoder = Shared();
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpu = std::clock();
  auto out = encoder.Encode(Context::Background(), payload, 0);
  Cold cold{MillisecondsSince(start), 1000.0 * static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC};
  if (!out) throw std::runtime_error(fmt::format("{}: {}", name, out.error().Message()));
  return cold;
}

void Encode(benchmark::State& state, const std::string& payload, int64_t paperMM, const Cold& cold) {
  Encoder& encoder = Shared();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = encoder.Encode(Context::Background(), payload, paperMM);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    bytes = out->bytes.size();
    benchmark::DoNotOptimize(out->bytes.data());
  }
  state.counters["stream_bytes"] = static_cast<double>(bytes);
  if (cold.ms >= 0) {
    state.counters["start_ms"] = startMs;
    state.counters["warmup_ms"] = warmupMs;
    state.counters["cold_ms"] = cold.ms;
    state.counters["cold_cpu_ms"] = cold.cpuMs;
  }
}

Cold latinCold;  // measured in main when no document files are named

void BM_EncodeLatinReceipt(benchmark::State& state) {
  static const std::string payload = Receipt(kEnglish);
  Encode(state, payload, 80, latinCold);
}
// The Latin receipt with every text new to the renderer at each iteration (its lines are
// shaped afresh rather than remembered), as when no two receipts share a line.
void BM_EncodeLatinReceiptNewTexts(benchmark::State& state) {
  static const std::vector<std::string> payloads = [] {
    std::vector<std::string> all;
    const std::string receipt = Receipt(kEnglish);
    for (int i = 0; i < 4096; ++i) {
      std::string p = receipt;
      const std::string key = R"("text":")";
      for (size_t at = p.find(key); at != std::string::npos; at = p.find(key, at + key.size())) {
        p.insert(at + key.size(), fmt::format("{} ", i));
      }
      all.push_back(std::move(p));
    }
    return all;
  }();
  Encoder& encoder = Shared();
  size_t i = 0;
  for (auto _ : state) {
    auto out = encoder.Encode(Context::Background(), payloads[i++ % payloads.size()], 80);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->bytes.data());
  }
}

void BM_EncodeChineseReceipt(benchmark::State& state) {
  static const std::string payload = Receipt(kChinese);
  Encode(state, payload, 80, Cold{});
}

void BM_EncodeTestPage(benchmark::State& state) {
  Encoder& encoder = Shared();
  for (auto _ : state) {
    auto out = encoder.TestPage("Kitchen printer", 80);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
}

// Serves one encoded picture for every URL and decodes it on the caller's thread, as the
// secure fetcher does after its download.
class EncodedPicture final : public calverin::render::ImageFetcher {
 public:
  explicit EncodedPicture(std::string bytes) : bytes_(std::move(bytes)) {}
  calverin::Result<calverin::render::RgbaImage> Fetch(const Context&, std::string_view) override {
    return calverin::render::DecodeImage(calverin::testing::Bytes(bytes_));
  }

 private:
  std::string bytes_;
};

// A hostile document: ten image blocks, each a 10 x 10 PNG carrying 5 MB of deflate data
// behind its rows (5 GB if inflated to the end).
void BM_EncodeTenPngBombs(benchmark::State& state) {
  static Encoder* encoder = [] {
    calverin::render::EncoderOptions options;
    options.fetcher = std::make_unique<EncodedPicture>(calverin::testing::BombPNG(10, 10, 5'000'000));
    const auto root = std::filesystem::temp_directory_path() / "calverin-render-bench";
    auto made = calverin::render::NewEncoder(root, std::move(options));
    if (!made) throw std::runtime_error(made.error().Message());
    return made->release();
  }();
  std::vector<std::string> blocks(10, R"({"type":"image","image_url":"https://images.example/bomb.png"})");
  const std::string payload = fmt::format(R"({{"document":{{"schema_version":1,"blocks":[{}]}}}})", fmt::join(blocks, ","));
  for (auto _ : state) {
    auto out = encoder->Encode(Context::Background(), payload, 80);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->bytes.data());
  }
}

// A hostile document: one "columns" block of 3,400 long, distinct column texts (about
// 1 MB, well inside a claim answer). Every column is too narrow for its text.
void BM_EncodeThousandsOfColumns(benchmark::State& state) {
  static const std::string payload = [] {
    std::vector<std::string> columns;
    for (int i = 0; i < 3400; ++i) {
      std::string text;
      while (text.size() < 300) text += fmt::format("column {} of many, ", i * 7919 + static_cast<int>(text.size()));
      columns.push_back(fmt::format(R"({{"text":"{}"}})", text));
    }
    return fmt::format(R"({{"document":{{"schema_version":1,"blocks":[{{"type":"columns","columns":[{}]}}]}}}})",
                       fmt::join(columns, ","));
  }();
  Encode(state, payload, 80, Cold{});
}

BENCHMARK(BM_EncodeLatinReceipt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeLatinReceiptNewTexts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeChineseReceipt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeTestPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeThousandsOfColumns)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EncodeTenPngBombs)->Unit(benchmark::kMillisecond)->Iterations(1);

struct DocumentFile {
  std::string payload;
  Cold cold;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read {}", path));
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // What benchmark::Initialize leaves are document files. The cold figures are taken
  // first, before anything else in the process has rendered.
  std::vector<std::unique_ptr<DocumentFile>> files;
  try {
    if (argc == 1) latinCold = ColdRender(Receipt(kEnglish), "latin receipt");
    for (int i = 1; i < argc; ++i) {
      auto file = std::make_unique<DocumentFile>();
      file->payload = ReadFile(argv[i]);
      file->cold = ColdRender(file->payload, argv[i]);
      benchmark::RegisterBenchmark(
          fmt::format("file/{}", std::filesystem::path(argv[i]).stem().string()).c_str(),
          [](benchmark::State& state, const DocumentFile* f) { Encode(state, f->payload, 0, f->cold); },
          file.get())
          ->Unit(benchmark::kMicrosecond);
      files.push_back(std::move(file));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_render: %s\n", e.what());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
