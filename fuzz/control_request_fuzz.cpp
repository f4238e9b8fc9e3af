// libFuzzer target for the local control channel's request side, as the server runs it: the
// request read from the connection in pieces under the request cap, decoded, and handled by
// a controller. Properties:
// - reading in pieces gives exactly what decoding the whole input at once gives;
// - a decoded request survives its own wire text (decoded, encoded, decoded again: equal);
// - every response, the invalid-request answer included, survives its wire text, carries
//   empty credentials, and its error is valid UTF-8 of at most kMaxErrorBytes bytes.
//
// The controller answers from the request itself, so the fuzzer's texts reach the snapshot,
// the queue names and the error texts the response cuts to size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/utf8.h"
#include "fuzz_check.h"
#include "ipc/protocol.h"

namespace {

using namespace calverin;
using namespace calverin::ipc;

// Stateless (the fuzzer calls it once per input): every answer follows from its arguments.
class EchoController final : public engine::Controller {
 public:
  model::ServiceSnapshot DetectPrinters(const Context&) override {
    model::ServiceSnapshot s = Snapshot();
    model::PrinterRuntime kitchen;
    kitchen.printerID = 7;
    kitchen.printerKey = "7";
    kitchen.name = "Kitchen";
    kitchen.connectionType = "network";
    kitchen.status = std::string(model::kStatusOnline);
    s.printers.push_back(kitchen);
    return s;
  }
  Result<std::vector<std::string>> ListUSBQueues(const Context&) override {
    return std::vector<std::string>{"kitchen-usb", "front \u00e9\u4e2d"};
  }
  Result<model::Credentials> Pair(const Context&, std::string_view code) override {
    if (code.size() == 6) {
      model::Credentials credentials;
      credentials.agentID = 1;
      credentials.agentToken = "secret";
      return credentials;
    }
    // Long codes give long error texts, cut at any byte of a UTF-8 sequence.
    return Err(Errorf("pair agent: code \"{}\" refused ({})", std::string(code), std::string(code)));
  }
  Status SetUSBMappings(const std::vector<model::USBMapping>& mappings) override {
    for (const auto& m : mappings) {
      if (m.queueName.empty() || m.printerID == 0) {
        return Err(Errorf("mapping {} to \"{}\" at {} is incomplete", m.printerID, m.queueName, m.updatedAt));
      }
    }
    return OkStatus();
  }
  model::ServiceSnapshot Snapshot() const override {
    model::ServiceSnapshot s;
    s.serviceOnline = true;
    s.version = "0.1.0.5";
    return s;
  }
  Status TestPrint(const Context&, uint64_t printerID) override {
    if (printerID % 2 == 1) return OkStatus();
    // Longer than the cap, with three-byte characters across it.
    std::string text = "printer " + std::to_string(printerID) + ": ";
    while (text.size() < 2 * kMaxErrorBytes) text += "\u6253\u5370\u673a";
    return Err(text);
  }
  Status Unpair(const Context&) override { return Err("remove the credentials: \xf0\x9f\x96\xa8 busy"); }
};

// Reads `input` the way the server reads a connection: pieces of the size the transport
// delivers, until the first value ends, the input ends or the cap is reached.
Result<json::Value> ReadInPieces(std::string_view input, size_t piece) {
  size_t offset = 0;
  return json::ReadValue(
      [&](char* buffer, size_t size) -> Result<size_t> {
        const size_t n = std::min({size, piece, input.size() - offset});
        std::memcpy(buffer, input.data() + offset, n);
        offset += n;
        return n;
      },
      kMaxRequestBytes);
}

void CheckResponse(const Response& response) {
  FUZZ_CHECK(response.error.size() <= kMaxErrorBytes);
  FUZZ_CHECK(utf8::IsValid(response.error));
  FUZZ_CHECK(response.ok == response.error.empty());
  const std::string wire = EncodeResponse(response);
  FUZZ_CHECK(!wire.empty() && wire.back() == '\n');
  FUZZ_CHECK(wire.find('\n') == wire.size() - 1);
  auto value = json::Decode(wire);
  FUZZ_CHECK(value.has_value());
  const json::Value* credentials = json::Member(*value, "credentials");
  FUZZ_CHECK(credentials != nullptr && *credentials == model::ToJson(model::Credentials{}));
  Response back;
  FUZZ_CHECK(FromJson(*value, back).has_value());
  FUZZ_CHECK(back == response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The piece size follows from the input's length, so bytes after the value (which the
  // reader ignores) let the fuzzer move the piece boundaries.
  const size_t piece = 1 + size % 61;
  auto value = ReadInPieces(input, piece);
  auto whole = json::Decode(input);
  FUZZ_CHECK(value.has_value() == whole.has_value());
  if (!value) {
    FUZZ_CHECK(value.error().Message() == whole.error().Message());
    CheckResponse(InvalidRequestResponse());
    return 0;
  }
  FUZZ_CHECK(*value == *whole);

  Request request;
  if (!FromJson(*value, request)) {
    CheckResponse(InvalidRequestResponse());
    return 0;
  }
  const std::string wire = EncodeRequest(request);
  FUZZ_CHECK(!wire.empty() && wire.back() == '\n');
  auto again = ReadInPieces(wire, piece);
  FUZZ_CHECK(again.has_value());
  Request back;
  FUZZ_CHECK(FromJson(*again, back).has_value());
  FUZZ_CHECK(back == request);

  EchoController controller;
  const Response response = ipc::internal::handle(Context::Background(), controller, request);
  CheckResponse(response);
  return 0;
}
