// Small helpers for reading the simulator's requests: path segments, headers, strict JSON
// bodies and typed members. Internal to the simulator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "sim_cloud.h"

namespace calverin::cloudsim {

// The non-empty parts of a path between slashes.
std::vector<std::string_view> Segments(std::string_view path);

// A request header by its lower-case name; empty when absent.
std::string_view Header(const HttpRequest& req, const std::string& lowerName);

std::string Lower(std::string_view text);
bool IsSpace(char c);

// A decimal identifier: digits only, not 0, within 64 bits; 0 for anything else.
uint64_t ParseID(std::string_view text);

// The request body as one JSON object; anything else is refused, including text after
// the value and nesting too deep for a real request. An empty body counts as {} when
// emptyIsObject.
Result<json::Value> ObjectBody(const HttpRequest& req, bool emptyIsObject = false);

// A member that must be present and not null, with the right type.
template <typename T>
Status Required(const json::Value& body, std::string_view key, T& out) {
  const json::Value* member = json::Member(body, key);
  if (member == nullptr || member->is_null()) return Err(Errorf("{} is required", key));
  return json::Read(body, key, key, out);
}

// 400 "invalid_request" with the message.
Answer Invalid(std::string_view message);

// A pairing code as it is stored: letters upper-cased, dashes and blanks removed.
std::string CanonicalCode(std::string_view code);

}  // namespace calverin::cloudsim
