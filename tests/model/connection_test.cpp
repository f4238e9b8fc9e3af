/*
 * Checks how a printer's connection type, given as free text, chooses between network, spooler and
 * unsupported.
 */
#include "model/connection.h"

#include <gtest/gtest.h>

namespace calverin::model {
namespace {

TEST(TransportOf, ConnectionTypes) {
  const struct {
    const char* type;
    Transport want;
  } cases[] = {
      {"tcp", Transport::kNetwork},       {"WiFi", Transport::kNetwork},
      {"network", Transport::kNetwork},   {"Ethernet", Transport::kNetwork},
      {"usb", Transport::kSpooler},       {"USB", Transport::kSpooler},
      {"windows", Transport::kSpooler},   {"Windows_USB", Transport::kSpooler},
      {"", Transport::kUnsupported},      {" tcp", Transport::kUnsupported},
      {"usb2", Transport::kUnsupported},  {"windows usb", Transport::kUnsupported},
      {"serial", Transport::kUnsupported}, {"bluetooth", Transport::kUnsupported},
  };
  // Letter case is ignored but the whole text must match: "WiFi" is a network type, while " tcp"
  // with its leading blank and "usb2" are unsupported.
  for (const auto& c : cases) EXPECT_EQ(TransportOf(c.type), c.want) << '"' << c.type << '"';
}

}  // namespace
}  // namespace calverin::model
