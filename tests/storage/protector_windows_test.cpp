/*
 * Runs the protector from NewMachineProtector against the real Windows DPAPI: a round trip, empty
 * input, and bytes DPAPI never produced. It also defines MachineProtectorForTest, through which
 * the store tests obtain this same protector.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "storage/machine_protector.h"
#include "storage/protector.h"

namespace calverin::storage {

// The path goes unused here: the protector is built without a key file, so callers may pass one
// that does not exist.
std::shared_ptr<Protector> testing::MachineProtectorForTest(const std::filesystem::path&) {
  return NewMachineProtector();
}

namespace {

TEST(DpapiProtectorTest, RoundTrip) {
  auto p = NewMachineProtector();
  const std::string plain = R"({"agent_id":1,"agent_token":"secret"})";
  auto sealed = p->Protect(plain);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  // Finding the token in the sealed bytes would mean Protect had only wrapped the text.
  EXPECT_EQ(sealed->find("secret"), std::string::npos);
  auto back = p->Unprotect(*sealed);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, plain);
}

TEST(DpapiProtectorTest, EmptyInput) {
  auto p = NewMachineProtector();
  EXPECT_EQ(p->Protect("").error().Message(), "empty DPAPI input");
  EXPECT_EQ(p->Unprotect("").error().Message(), "empty DPAPI input");
}

TEST(DpapiProtectorTest, ForeignBytesFailWithTheSystemError) {
  auto p = NewMachineProtector();
  auto plain = p->Unprotect("not a data protection blob at all");
  ASSERT_FALSE(plain);
  // The system's own error, with its code, or the fallback when it reported none.
  if (SystemCode(plain.error())) {
    EXPECT_EQ(plain.error().Message(), SystemErrorText(*SystemCode(plain.error())));
  } else {
    EXPECT_EQ(plain.error().Message(), "DPAPI operation failed");
  }
}

}  // namespace
}  // namespace calverin::storage
