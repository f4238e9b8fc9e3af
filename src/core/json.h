// JSON as the system writes and reads it on every wire and in every file.
//
// Writing: members in insertion order (ordered_json), compact or indented, with the
// escaping used everywhere: <, > and & as \u003c, \u003e and \u0026; U+2028 and U+2029
// escaped; invalid UTF-8 as \ufffd; other control characters as lower-case \u00xx.
//
// Reading: one value from the front of the input, whatever follows; nesting deeper than
// kMaxDepth is refused; invalid UTF-8 inside strings decodes as U+FFFD. Record decoders
// find members by exact name first, then without regard to ASCII letter case; absent and
// null members leave the field unchanged; a member of the wrong type is an error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/time.h"

namespace calverin::json {

using Value = nlohmann::ordered_json;

inline constexpr size_t kMaxDepth = 512;

std::string Encode(const Value& value);
std::string EncodeIndented(const Value& value, int indent = 2);

// Decodes the first JSON value in `data`; anything after it is ignored.
Result<Value> Decode(std::string_view data);

// Finds where the first JSON value of a stream ends, fed chunk by chunk.
class ValueScanner {
 public:
  // Returns the number of bytes (counted over everything fed so far) up to and including
  // the end of the first value once it is complete. A top-level number or literal is
  // complete only at the following delimiter or at Finish().
  std::optional<size_t> Feed(std::string_view chunk);
  // End of input: a pending top-level number or literal ends here.
  std::optional<size_t> Finish();
  // Set when the nesting is deeper than kMaxDepth.
  bool TooDeep() const { return tooDeep_; }

 private:
  size_t offset_ = 0;
  size_t depth_ = 0;
  bool started_ = false;
  bool scalar_ = false;
  bool inString_ = false;
  bool escape_ = false;
  bool tooDeep_ = false;
  std::optional<size_t> end_;
};

// Reads one value through `read` (which returns the bytes read, 0 at end of input) without
// taking more than `cap` bytes; a value that does not end within the cap fails to decode.
using ReadFunction = std::function<Result<size_t>(char* buffer, size_t size)>;
Result<Value> ReadValue(const ReadFunction& read, size_t cap);

// The member named `key`: exact match first, then ASCII case-insensitive. Null when
// `object` is not an object or has no such member.
const Value* Member(const Value& object, std::string_view key);

// Names a field in decoding errors: a text ("agent_name"), or a record and a member key
// ("PrintJob" and "id" read "PrintJob.id"), put together only when a message needs it.
struct FieldName {
  FieldName(const char* text) : record(text) {}
  FieldName(std::string_view text) : record(text) {}
  FieldName(std::string_view record, std::string_view key) : record(record), key(key) {}
  std::string Text() const;

  std::string_view record;
  std::string_view key;
};

// Typed member readers for record decoders. An absent or null member leaves `out` as it
// is; a member of another type fails with "cannot decode <kind> into <where> of type <t>".
Status Read(const Value& object, std::string_view key, const FieldName& where, uint64_t& out);
Status Read(const Value& object, std::string_view key, const FieldName& where, int64_t& out);
Status Read(const Value& object, std::string_view key, const FieldName& where, bool& out);
Status Read(const Value& object, std::string_view key, const FieldName& where, std::string& out);
// A time value: RFC 3339 text.
Status Read(const Value& object, std::string_view key, const FieldName& where, Time& out);

// Fails unless `value` is an object (or null, which decodes as nothing).
Status ExpectObject(const Value& value, const FieldName& where);

// The ASCII name of a value's kind in messages: "null", "object", "array", "string", "bool"
// or "number".
const char* KindName(const Value& value);

}  // namespace calverin::json

template <>
struct fmt::formatter<calverin::json::FieldName> : fmt::formatter<std::string_view> {
  auto format(const calverin::json::FieldName& name, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(name.Text(), ctx);
  }
};
