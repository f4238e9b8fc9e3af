#include "net/ip.h"

#include <fmt/format.h>

namespace calverin::net {

IPAddress IPAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddress ip;
  ip.family = Family::kV4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IPAddress IPAddress::V6(const std::array<uint8_t, 16>& bytes) {
  IPAddress ip;
  ip.family = Family::kV6;
  ip.bytes = bytes;
  return ip;
}

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Four decimal parts 0..255, no leading zeros (an octal reading must never be possible).
std::optional<std::array<uint8_t, 4>> parseDotted(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    int value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      value = value * 10 + (s[pos] - '0');
      ++pos;
    }
    const size_t len = pos - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> parseV6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int filled = 0;      // bytes written
  int gap = -1;        // byte index where "::" stands
  size_t pos = 0;
  if (s.starts_with("::")) {
    gap = 0;
    pos = 2;
    if (pos == s.size()) return out;
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (pos < s.size()) {
    if (filled >= 16) return std::nullopt;
    // A dotted IPv4 tail takes the last four bytes.
    size_t end = s.find(':', pos);
    std::string_view piece = s.substr(pos, end == std::string_view::npos ? s.size() - pos : end - pos);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      if (filled > 12) return std::nullopt;
      auto v4 = parseDotted(piece);
      if (!v4) return std::nullopt;
      for (uint8_t b : *v4) out[filled++] = b;
      pos = s.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    int value = 0;
    for (char c : piece) {
      if (!isHexDigit(c)) return std::nullopt;
      value = value * 16 + hexValue(c);
    }
    out[filled++] = static_cast<uint8_t>(value >> 8);
    out[filled++] = static_cast<uint8_t>(value & 0xFF);
    pos += piece.size();
    if (pos == s.size()) break;
    // pos is at ':'
    if (pos + 1 < s.size() && s[pos + 1] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = filled;
      pos += 2;
    } else {
      ++pos;
      if (pos == s.size()) return std::nullopt;  // trailing single colon
    }
  }
  if (gap < 0) {
    if (filled != 16) return std::nullopt;
    return out;
  }
  if (filled == 16) return std::nullopt;  // "::" must stand for at least one group
  const int tail = filled - gap;
  std::array<uint8_t, 16> expanded{};
  for (int i = 0; i < gap; ++i) expanded[i] = out[i];
  for (int i = 0; i < tail; ++i) expanded[16 - tail + i] = out[gap + i];
  return expanded;
}

bool publicV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  if (a == 0) return false;                                         // this network, 0/8
  if (a == 127) return false;                                       // loopback
  if (a == 10) return false;                                        // private
  if (a == 172 && (b & 0xF0) == 16) return false;                   // private
  if (a == 192 && b == 168) return false;                           // private
  if (a == 169 && b == 254) return false;                           // link-local
  if ((a & 0xF0) == 224) return false;                              // multicast
  if (a == 255 && b == 255 && c == 255 && d == 255) return false;   // limited broadcast
  return true;
}

bool publicV4At(const std::array<uint8_t, 16>& b, int i) {
  return publicV4(b[i], b[i + 1], b[i + 2], b[i + 3]);
}

bool allZero(const std::array<uint8_t, 16>& b, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool publicV6(const std::array<uint8_t, 16>& b) {
  if (allZero(b, 0, 16)) return false;                       // ::
  if (allZero(b, 0, 15) && b[15] == 1) return false;         // ::1
  // IPv4-mapped ::ffff:a.b.c.d and IPv4-compatible ::a.b.c.d carry an IPv4 address
  // that the operating system may well connect to as such.
  if (allZero(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF) return publicV4At(b, 12);
  if (allZero(b, 0, 12)) return publicV4At(b, 12);
  // IPv4-translated ::ffff:0:a.b.c.d (stateless translation) reaches IPv4 hosts through a
  // translator that may sit inside the local network.
  if (allZero(b, 0, 8) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0) return false;
  // NAT64, well-known prefix 64:ff9b::/96: the IPv4 address is the last 32 bits.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && allZero(b, 4, 12)) {
    return publicV4At(b, 12);
  }
  // NAT64, local-use prefix 64:ff9b:1::/48. The operator chooses a prefix of 48, 56, 64
  // or 96 bits inside it, which moves the IPv4 address (and skips the reserved byte 8);
  // we cannot know which, so every possible reading must be public.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 &&
      b[5] == 0x01) {
    return publicV4(b[6], b[7], b[9], b[10]) &&   // /48
           publicV4(b[7], b[9], b[10], b[11]) &&  // /56
           publicV4(b[9], b[10], b[11], b[12]) && // /64
           publicV4At(b, 12);                     // /96
  }
  // 6to4 2002::/16: the IPv4 address of the relay site in bits 16..47.
  if (b[0] == 0x20 && b[1] == 0x02) return publicV4At(b, 2);
  // Teredo 2001::/32: the client's IPv4 address, inverted, in the last 32 bits.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) {
    return publicV4(static_cast<uint8_t>(~b[12]), static_cast<uint8_t>(~b[13]),
                    static_cast<uint8_t>(~b[14]), static_cast<uint8_t>(~b[15]));
  }
  if ((b[0] & 0xFE) == 0xFC) return false;                   // unique local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;   // link-local fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;   // site-local fec0::/10
  if (b[0] == 0xFF) return false;                            // multicast ff00::/8
  return true;
}

}  // namespace

std::optional<IPAddress> ParseIP(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parseDotted(text);
    if (!v4) return std::nullopt;
    return IPAddress::V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  }
  auto v6 = parseV6(text);
  if (!v6) return std::nullopt;
  return IPAddress::V6(*v6);
}

std::string IPAddress::ToString() const {
  if (is4()) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  if (allZero(bytes, 0, 10) && bytes[10] == 0xFF && bytes[11] == 0xFF) {
    return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equals) becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

bool IsPublicIP(const IPAddress& address) {
  if (address.is4()) return publicV4At(address.bytes, 0);
  return publicV6(address.bytes);
}

}  // namespace calverin::net
