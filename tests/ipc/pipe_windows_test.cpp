// Windows only: the pipe carries the protected access list that keeps other accounts out.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>

#include "core/winutf.h"
#include "fake_controller.h"
#include "ipc_test_support.h"

namespace calverin::ipc {
namespace {

using testing::FakeController;
using testing::RunningServer;

TEST(PipeSecurity, ProtectedListForSystemAdministratorsServiceAndInteractiveUsers) {
  FakeController controller;
  RunningServer server(controller);
  auto wide = Utf8ToWide(server.name());
  ASSERT_TRUE(wide);
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    h = CreateFileW(wide->c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(wide->c_str(), 200);
  }
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << SystemErrorText(GetLastError());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   &dacl, nullptr, &sd);
  CloseHandle(h);
  ASSERT_EQ(rc, ERROR_SUCCESS) << SystemErrorText(rc);
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr));
  const std::string sddl = WideToUtf8(text);
  LocalFree(text);
  LocalFree(sd);
  // Generic rights are stored as the pipe's specific rights, so compare the shape: a
  // protected list of four allow entries for exactly these accounts, in this order.
  EXPECT_TRUE(sddl.starts_with("D:P(A;;")) << sddl;
  size_t entries = 0;
  for (size_t at = sddl.find("(A;"); at != std::string::npos; at = sddl.find("(A;", at + 1)) ++entries;
  EXPECT_EQ(entries, 4u) << sddl;
  const size_t sy = sddl.find(";;;SY)"), ba = sddl.find(";;;BA)"), ls = sddl.find(";;;LS)"),
               iu = sddl.find(";;;IU)");
  ASSERT_NE(sy, std::string::npos) << sddl;
  ASSERT_NE(ba, std::string::npos) << sddl;
  ASSERT_NE(ls, std::string::npos) << sddl;
  ASSERT_NE(iu, std::string::npos) << sddl;
  EXPECT_LT(sy, ba);
  EXPECT_LT(ba, ls);
  EXPECT_LT(ls, iu);
  EXPECT_EQ(sddl.find("WD"), std::string::npos) << "no entry for everyone: " << sddl;
}

}  // namespace
}  // namespace calverin::ipc
