#include "net/ip.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace calverin::net {
namespace {

IPAddress IP(const char* text) {
  auto ip = ParseIP(text);
  if (!ip) throw std::invalid_argument(text);
  return *ip;
}

TEST(IPAddress, IsPublicIP) {
  const struct {
    const char* ip;
    bool isPublic;
  } cases[] = {
      {"8.8.8.8", true},           {"0.0.0.0", false},          {"127.0.0.1", false},
      {"127.255.255.254", false},  {"10.0.0.1", false},         {"172.15.255.255", true},
      {"172.16.0.0", false},       {"172.31.255.255", false},   {"172.32.0.0", true},
      {"192.168.1.10", false},     {"192.169.0.1", true},       {"169.254.169.254", false},
      {"224.0.0.1", false},        {"239.255.255.255", false},  {"255.255.255.255", false},
      {"255.255.255.254", true},   {"100.64.0.1", true},        {"100.127.255.255", true},
      {"::", false},               {"::1", false},              {"fc00::1", false},
      {"fdff:ffff::1", false},     {"fe80::1", false},          {"febf::1", false},
      {"ff02::1", false},          {"2606:4700::1111", true},
      // "This network" 0.0.0.0/8, site-local fec0::/10 and IPv4-translated ::ffff:0:0:0/96.
      {"0.0.0.1", false},          {"0.255.255.255", false},    {"1.0.0.0", true},
      {"fec0::1", false},          {"feff:ffff::1", false},     {"::ffff:0:8.8.8.8", false},
      {"::ffff:0:127.0.0.1", false}, {"::ffff:1:808:808", true},
      // IPv4-mapped and IPv4-compatible forms are judged as the IPv4 address.
      {"::ffff:127.0.0.1", false}, {"::ffff:10.1.2.3", false},  {"::ffff:8.8.8.8", true},
      {"::127.0.0.1", false},      {"::10.0.0.1", false},       {"::8.8.8.8", true},
      // NAT64, well-known and local-use prefixes.
      {"64:ff9b::c0a8:10a", false}, {"64:ff9b::808:808", true}, {"64:ff9b::7f00:1", false},
      {"64:ff9b:1::a00:1", false},  {"64:ff9b:1:808:808:808:808:808", true},
      {"64:ff9b:1:a00:1:100::", false},
      // 6to4 carries the site's IPv4 address in bits 16..47.
      {"2002:c0a8:10a::1", false}, {"2002:7f00:1::1", false},   {"2002:808:808::1", true},
      // Teredo: the client address is the last 32 bits, inverted.
      {"2001:0:4136:e378:8000:63bf:f5ff:fffe", false},  // 10.0.0.1
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", false},  // 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},   // 192.0.2.45
      {"2001:db8::1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPublicIP(IP(c.ip)), c.isPublic) << c.ip;
  }
}

TEST(IPAddress, ParsesOnlyStrictNumericForms) {
  for (const char* bad : {"01.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "0x7f.0.0.1",
                          "1::2::3", "1:2:3:4:5:6:7:8:9", "[::1]", "fe80::1%eth0", ":1::", "1:",
                          "1:2:3:4:5:6:7:1.2.3.4", "12345::", "", "::1.2.3"}) {
    EXPECT_FALSE(ParseIP(bad).has_value()) << bad;
  }
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"1.2.3.4", "1.2.3.4"},       {"::", "::"},
               {"::1", "::1"},               {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
               {"1:0:0:1:0:0:0:1", "1:0:0:1::1"}, {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
               {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"}, {"fe80::", "fe80::"}};
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->ToString(), c.out);
  }
}

}  // namespace
}  // namespace calverin::net
