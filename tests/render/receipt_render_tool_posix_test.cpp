// The receipt preview tool as a program (the build's; CALVERIN_RECEIPT_RENDER in the
// environment points elsewhere).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace calverin::render {
namespace {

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

}  // namespace
}  // namespace calverin::render
