#include "net/tcp.h"

#include <gtest/gtest.h>

namespace calverin::net {
namespace {

TEST(SplitHostPort, AcceptsBracketedLiteralsAndRejectsMalformedAddresses) {
  EXPECT_EQ(*SplitHostPort("[fe80::1]:9101"), (std::pair<std::string, uint16_t>{"fe80::1", 9101}));
  EXPECT_EQ(*SplitHostPort(":9100"), (std::pair<std::string, uint16_t>{"", 9100}));
  for (const char* bad : {"printer", "printer:", "printer:70000", "printer:9x", "fe80::1:9100",
                          "[fe80::1]", "[[::1]]:9100"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
  EXPECT_EQ(SplitHostPort(std::string("a\0b:1", 5)).error().Message(),
            "address \"a\\x00b:1\": invalid host");
}

}  // namespace
}  // namespace calverin::net
