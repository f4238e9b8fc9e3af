// IP addresses and the rule for which of them may be contacted on the public internet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace calverin::net {

struct IPAddress {
  enum class Family : uint8_t { kV4, kV6 };

  Family family = Family::kV4;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address uses the first four

  static IPAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddress V6(const std::array<uint8_t, 16>& bytes);

  bool is4() const { return family == Family::kV4; }
  // Dotted decimal, or the RFC 5952 text form for IPv6 (IPv4-mapped as ::ffff:a.b.c.d).
  std::string ToString() const;
  bool operator==(const IPAddress&) const = default;
};

// Strict numeric forms only: dotted decimal with four parts (no leading zeros), or IPv6
// text (with an optional dotted IPv4 tail), without brackets or zone.
std::optional<IPAddress> ParseIP(std::string_view text);

// Whether an address is on the public internet (receipt pictures come only from such).
// Refused: "this network" 0.0.0.0/8 and ::, loopback, private (10/8, 172.16/12, 192.168/16,
// fc00::/7), link-local (169.254/16, fe80::/10), the deprecated site-local fec0::/10,
// multicast (224/4, ff00::/8), 255.255.255.255 and the IPv4-translated ::ffff:0:0:0/96.
// IPv6 forms that carry an IPv4 address are judged by that address: IPv4-mapped,
// IPv4-compatible, NAT64 (64:ff9b::/96, 64:ff9b:1::/48), 6to4 (2002::/16) and Teredo
// (2001::/32, client address). 100.64.0.0/10 (carrier-grade NAT) counts as public.
bool IsPublicIP(const IPAddress& address);

}  // namespace calverin::net
