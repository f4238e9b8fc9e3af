// The receipt preview tool as a program (the build's; CALVERIN_RECEIPT_RENDER in the
// environment points elsewhere).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "gray_png.h"
#include "render/image_fixtures.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace calverin::render {
namespace {

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// No document larger than a claim answer (4 MiB) can reach a printer, so the preview stops
// reading standard input just past that size instead of swallowing all of it.
TEST(ReceiptRenderTool, StandardInputIsCutOffJustPast4MiB) {
  const std::string program = calverin::testing::ProgramPath("CALVERIN_RECEIPT_RENDER", CALVERIN_RECEIPT_RENDER_BUILT);
  calverin::testing::TempDir dir;
  const auto err = dir.path() / "stderr";
  const std::string command = fmt::format("XDG_CACHE_HOME='{}' '{}' --png '{}' - 2>'{}'", dir.path().string(), program,
                                          (dir.path() / "page.png").string(), err.string());

  // Writing on once the tool has gone must fail with EPIPE, not end this process.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  FILE* in = popen(command.c_str(), "w");
  ASSERT_NE(in, nullptr);
  const std::string chunk(64 * 1024, ' ');
  size_t written = 0;
  while (written < (size_t{64} << 20)) {
    const size_t n = std::fwrite(chunk.data(), 1, chunk.size(), in);
    written += n;
    if (n < chunk.size()) break;
  }
  const int status = pclose(in);
  sigaction(SIGPIPE, &saved, nullptr);

  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // 4 MiB and a byte read, plus what the pipe held when the tool ended.
  EXPECT_LT(written, size_t{5} << 20);
  EXPECT_EQ(calverin::testing::ReadFile(err),
            "calverin-receipt-render: read -: the document is larger than 4 MiB, the most the agent accepts\n");
}

// A picture named on the command line prints from its file, held to a fetched picture's
// checks; a bad --picture is a bad command line.
TEST(ReceiptRenderTool, PicturesComeFromLocalFilesWhenNamed) {
  const std::string program = calverin::testing::ProgramPath("CALVERIN_RECEIPT_RENDER", CALVERIN_RECEIPT_RENDER_BUILT);
  calverin::testing::TempDir dir;
  const auto logo = dir.path() / "logo.png";
  const auto broken = dir.path() / "broken.png";
  const std::string png = calverin::testing::MakePNG(RgbaImage(100, 50, 0, 0, 0), calverin::testing::PngKind::kRGB);
  WriteFile(logo, png);
  WriteFile(broken, png.substr(0, png.size() / 2));
  const auto doc = dir.path() / "doc.json";
  WriteFile(doc, R"({"document":{"schema_version":1,"blocks":[)"
                                    R"({"type":"image","image_url":"https://cdn.test/logo.png?v=2"}]}})");
  const auto page = dir.path() / "page.png";
  const auto err = dir.path() / "stderr";
  auto run = [&](const std::string& args) {
    const std::string command = fmt::format("XDG_CACHE_HOME='{}' '{}' --png '{}' {} '{}' 2>'{}'", dir.path().string(),
                                            program, page.string(), args, doc.string(), err.string());
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  ASSERT_EQ(run(fmt::format("--picture 'https://cdn.test/logo.png?v=2={}'", logo.string())), 0)
      << calverin::testing::ReadFile(err);
  auto printed = receipt::ReadGrayPng(page);
  ASSERT_TRUE(printed.has_value()) << printed.error().Message();
  // 576 wide: the 100 x 50 black picture centred, between its 8-dot margins.
  EXPECT_EQ(printed->height, 24 + 50 + 16);
  EXPECT_EQ(printed->at(238, 16), 0);
  EXPECT_EQ(printed->at(337, 65), 0);
  EXPECT_EQ(printed->at(237, 16), 255);

  const struct {
    std::string args;
    int status;
    std::string message;
  } failures[] = {
      {fmt::format("--picture 'https://cdn.test/logo.png?v=2={}'", broken.string()), 1,
       "calverin-receipt-render: fetch receipt image: png: truncated chunk\n"},
      {fmt::format("--picture 'https://cdn.test/logo.png?v=2={}'", (dir.path() / "missing.png").string()), 1,
       fmt::format("calverin-receipt-render: fetch receipt image: read {}: cannot open the file\n",
                   (dir.path() / "missing.png").string())},
      {"--picture logo.png", 2, "calverin-receipt-render: --picture takes URL=FILE, not logo.png\n"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.args);
    EXPECT_EQ(run(f.args), f.status);
    EXPECT_TRUE(calverin::testing::ReadFile(err).starts_with(f.message)) << calverin::testing::ReadFile(err);
  }
}

}  // namespace
}  // namespace calverin::render
