/*
 * Checks that versions are compared number by number and that malformed ones are refused with the
 * right message. A table drives the comparison, each row giving either an order or an error, and a
 * last test looks at the parsed numbers themselves.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace calverin::update {
namespace {

TEST(Version, CompareTable) {
  struct Case {
    std::string a, b;
    int order;          // when no error
    std::string error;  // the first parse error
  };
  const std::vector<Case> cases = {
      {"0.1.0.6", "0.1.0.5", 1, ""},
      {"0.1.0.5", "0.1.0.6", -1, ""},
      {"0.1.0.10", "0.1.0.9", 1, ""},
      {"v1.2.3.4", "1.2.3.4", 0, ""},
      {" 1.2.3.4\n", "+1.2.3.4", 0, ""},
      {"2.0.0.0", "1.99.99.99", 1, ""},
      {"01.2.3.4", "1.2.3.4", 0, ""},
      {"1.2.3", "1.2.3.4", 0, "version must contain four numeric components"},
      {"1.2.3.4.5", "1.2.3.4", 0, "version must contain four numeric components"},
      {"", "1.2.3.4", 0, "version must contain four numeric components"},
      {"1.2.3.4", "1.2.3.-1", 0, "version contains an invalid component"},
      {"1.2..4", "1.2.3.4", 0, "version contains an invalid component"},
      {"V1.2.3.4", "1.2.3.4", 0, "version contains an invalid component"},
      {"vv1.2.3.4", "1.2.3.4", 0, "version contains an invalid component"},
      {"1.2.3.4a", "1.2.3.4", 0, "version contains an invalid component"},
      {"1.2.3.99999999999999999999", "1.2.3.4", 0, "version contains an invalid component"},
      // The first error wins.
      {"1.2.3", "x.y.z.w", 0, "version must contain four numeric components"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    // The left version is parsed first, so "1.2.3" against "x.y.z.w" reports the component count,
    // not the invalid component.
    auto order = internal::compareVersions(c.a, c.b);
    if (c.error.empty()) {
      ASSERT_TRUE(order) << order.error().Message();
      EXPECT_EQ(*order, c.order);
      // Swapping the sides must flip the sign, so one row tests both directions. Error rows are
      // not swapped, as the other side's error could then come first.
      EXPECT_EQ(*internal::compareVersions(c.b, c.a), -c.order);
    } else {
      ASSERT_FALSE(order);
      EXPECT_EQ(order.error().Message(), c.error);
    }
  }
}

TEST(Version, ParsedNumbers) {
  auto v = internal::parseVersion("v0.1.0.6");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (VersionNumbers{0, 1, 0, 6}));
}

}  // namespace
}  // namespace calverin::update
