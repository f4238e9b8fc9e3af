// Text measuring, wrapping and drawing as a receipt uses them: Wrap of long paragraphs
// (Latin, Chinese, mixed) at an 80 mm page width, Measure of a typical line (repeated, as
// column fits ask again, and always new), Draw of a typical line, and start-up with a warm
// font index.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "render/text.h"

namespace {

using calverin::render::RgbaImage;
using calverin::render::TextRenderer;

constexpr float kSize = 24;
constexpr float kPageWidth = 576;
const std::string kLine = "2 x Kung Pao Chicken 宫保鸡丁   ¥76.00";

std::filesystem::path DataRoot() {
  static const std::filesystem::path root = [] {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / fmt::format("calverin-text-bench-{:08x}", rd());
    std::filesystem::create_directories(dir);
    return dir;
  }();
  static const struct Remover {
    ~Remover() {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  } remover;
  return root;
}

TextRenderer& Renderer() {
  static std::unique_ptr<TextRenderer> renderer = [] {
    auto r = TextRenderer::New(DataRoot());
    if (!r) throw std::runtime_error(r.error().Message());
    return std::move(*r);
  }();
  return *renderer;
}

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string& Paragraph(int kind) {
  static const std::string latin = Repeat(
      "Please deliver to the side entrance, ring twice and leave the bag with the doorman. "
      "Extra napkins and chopsticks, no plastic cutlery. ",
      4);
  static const std::string chinese =
      Repeat("请送到侧门，按两次门铃，把袋子交给门卫。多放餐巾纸和筷子，不要塑料餐具。", 4);
  static const std::string mixed = Repeat(
      "Table 12 桌: 宫保鸡丁 Kung Pao Chicken x2 少辣 less spicy, 麻婆豆腐 Mapo Tofu x1, "
      "米饭 rice x3 — allergy 过敏: peanuts 花生. ",
      3);
  return kind == 0 ? latin : kind == 1 ? chinese : mixed;
}

void BM_Wrap(benchmark::State& state) {
  auto& r = Renderer();
  const std::string& text = Paragraph(static_cast<int>(state.range(0)));
  size_t lines = 0;
  for (auto _ : state) {
    auto out = r.Wrap(text, kPageWidth, kSize);
    lines = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(state.range(0) == 0 ? "latin" : state.range(0) == 1 ? "chinese" : "mixed");
  state.counters["chars"] = static_cast<double>(text.size());
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_Wrap)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A paragraph that fits on one line: the common case on a receipt.
void BM_WrapShortLine(benchmark::State& state) {
  auto& r = Renderer();
  for (auto _ : state) {
    auto out = r.Wrap(kLine, kPageWidth, kSize);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WrapShortLine)->Unit(benchmark::kMicrosecond);

void BM_MeasureRepeated(benchmark::State& state) {
  auto& r = Renderer();
  for (auto _ : state) benchmark::DoNotOptimize(r.Measure(kLine, kSize));
}
BENCHMARK(BM_MeasureRepeated);

// Every call a text not measured before, so nothing comes from the width cache.
void BM_MeasureNew(benchmark::State& state) {
  auto& r = Renderer();
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) texts.push_back(fmt::format("{} #{}", kLine, i));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.Measure(texts[i], kSize));
    if (++i == texts.size()) i = 0;
  }
}
BENCHMARK(BM_MeasureNew);

void BM_Draw(benchmark::State& state) {
  auto& r = Renderer();
  RgbaImage image(576, 40);
  const bool bold = state.range(0) != 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.Draw(image, kLine, 0, 30, bold, kSize));
  }
  state.SetLabel(bold ? "bold" : "regular");
}
BENCHMARK(BM_Draw)->Arg(0)->Arg(1);

// Start-up with the font index already cached: the embedded font and the cached index.
void BM_NewWarm(benchmark::State& state) {
  Renderer();  // makes sure the cache exists
  for (auto _ : state) {
    auto r = TextRenderer::New(DataRoot());
    benchmark::DoNotOptimize(r.has_value());
  }
}
BENCHMARK(BM_NewWarm)->Unit(benchmark::kMillisecond);

}  // namespace
