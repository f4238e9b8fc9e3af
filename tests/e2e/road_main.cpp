// The end-to-end test program's entry: it moves into private namespaces while it still has
// one thread (unsharing the mount namespace needs that), then runs the tests.
#include <gtest/gtest.h>

#include "road_support.h"

namespace calverin::e2e {
// Why the tests cannot run here, if they cannot; each test skips with it.
std::optional<std::string> isolationProblem;
}  // namespace calverin::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  calverin::e2e::isolationProblem = calverin::e2e::IsolateProcess(CALVERIN_E2E_CA_DIR);
  return RUN_ALL_TESTS();
}
