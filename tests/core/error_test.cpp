/*
 * Checks the error type: wrapping, lookup through causes, the propagation macros and quoting. Wrap
 * puts its text and a colon before the message and keeps the cause, so Is, As, SystemCode and the
 * cancel and deadline tests still find what lies beneath.
 */
#include <gtest/gtest.h>

#include "core/error.h"

namespace calverin {
namespace {

// The function-local static gives every caller the same sentinel object, which Is needs to
// recognize it.
const Error& TestSentinel() {
  static const Error e = Error::Sentinel("print agent is not configured");
  return e;
}

struct StageDetail : ErrorDetail {
  std::string stage;
};

Status FailsWith(Error e) { return Err(std::move(e)); }
Result<int> Value(int v) { return v; }
Result<int> NoValue() { return Err("no value"); }

// Each flag pair leaves through a different macro. With failFirst set, out is never touched.
// Otherwise out becomes 7, then 7 + 8 = 15, and the failing third step returns before assigning,
// so 15 remains and the final OkStatus is not reached.
Status UseMacros(bool failFirst, bool withContext, int& out) {
  if (failFirst) {
    if (withContext) {
      RETURN_IF_ERROR(FailsWith(Error("boom")), "step one");
    } else {
      RETURN_IF_ERROR(FailsWith(Error("boom")));
    }
  }
  ASSIGN_OR_RETURN(out, Value(7));
  ASSIGN_OR_RETURN(const int second, Value(8), "step two");
  out += second;
  ASSIGN_OR_RETURN(out, NoValue(), "step three");
  return OkStatus();
}

TEST(Error, WrappingKeepsCausesInspectable) {
  Error sentinel = Wrap("read journal 9.bin", Wrap("load", TestSentinel()));
  EXPECT_EQ(sentinel.Message(), "read journal 9.bin: load: print agent is not configured");
  EXPECT_TRUE(Is(sentinel, TestSentinel()));
  // Equal text is not enough: a fresh error with the sentinel's message does not match it.
  EXPECT_FALSE(Is(Error("print agent is not configured"), TestSentinel()));

  Error cancelled = Wrap("connect printer", Error::Cancelled());
  EXPECT_TRUE(IsCancelled(cancelled));
  EXPECT_FALSE(IsDeadlineExceeded(cancelled));
  EXPECT_EQ(cancelled.Message(), "connect printer: context canceled");
  EXPECT_TRUE(IsDeadlineExceeded(Wrap("x", Error::DeadlineExceeded())));

  Error sys = Wrap("create directory", Error::System(5, "Access is denied."));
  EXPECT_EQ(SystemCode(sys), 5);
  EXPECT_EQ(SystemCode(Error("plain")), std::nullopt);

  auto detail = std::make_shared<StageDetail>();
  detail->stage = "data_permissions";
  // Both the detail and the system error below it must be reachable from the outer wrap, so code 5
  // is found two levels down.
  Error staged = Wrap("outer", Error::WithDetail("data_permissions: denied", detail, sys));
  ASSERT_NE(As<StageDetail>(staged), nullptr);
  EXPECT_EQ(As<StageDetail>(staged)->stage, "data_permissions");
  EXPECT_EQ(SystemCode(staged), 5);
  EXPECT_EQ(As<StageDetail>(Error("plain")), nullptr);
}

TEST(Error, PropagationMacros) {
  int out = 0;
  auto s = UseMacros(true, true, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "step one: boom");
  s = UseMacros(true, false, out);
  EXPECT_EQ(s.error().Message(), "boom");
  s = UseMacros(false, false, out);
  EXPECT_EQ(s.error().Message(), "step three: no value");
  EXPECT_EQ(out, 15);
}

TEST(Error, QuoteEscapesLikePercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Text", R"("Text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n\x01\x7f", R"("tab\tnl\n\x01\x7f")"},
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},
      {"bad\xff", R"("bad\xff")"},
  };
  // Valid UTF-8 passes through unchanged, while control bytes and a stray 0xff come out as
  // escapes.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Error, SystemErrorHasText) {
  Error e = SystemError(2);
  EXPECT_EQ(SystemCode(e), 2);
  EXPECT_FALSE(e.Message().empty());
}

}  // namespace
}  // namespace calverin
