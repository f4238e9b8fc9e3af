/*
 * Encoding walks a value recursively and appends to one output string, with string escaping done
 * by hand. Decoding first runs a small scanner that finds where the first value ends, then repairs
 * UTF-8 in that slice and hands it to the nlohmann parser, whose exceptions become error results.
 * Reading from a stream feeds the same scanner chunk by chunk to know when to stop, then decodes
 * the collected bytes. The typed readers share one member lookup and assign their output only on
 * success.
 */
#include "core/json.h"

#include <limits>

#include "core/strings.h"
#include "core/utf8.h"

namespace calverin::json {

// The signed, unsigned and floating-point kinds all fall to the default and read "number".
const char* KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::binary: return "binary";
    case Value::value_t::discarded: return "value";
    default: return "number";
  }
}

std::string FieldName::Text() const {
  if (key.empty()) return std::string(record);
  return fmt::format("{}.{}", record, key);
}

namespace {

// Alternates between copying a run of plain bytes and handling the one byte or sequence that
// stopped it. Each pass must advance i, or the loop would not end.
void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Plain printable ASCII is by far the common case: copy such runs in one go.
    size_t run = i;
    while (run < s.size()) {
      const auto r = static_cast<unsigned char>(s[run]);
      // Every byte that needs escaping below has to stop the run here, otherwise it is copied out
      // raw.
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\' || r == '<' || r == '>' || r == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8::SequenceLength(s, i);
      // Length 0 means no valid sequence starts here. Skipping a single byte lets decoding resume
      // at the next one, so two bad bytes in a row give two replacements.
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void Newline(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * level), ' ');
}

// An indent of 0 means compact output. The level counts the enclosing containers: items are
// indented one level deeper than the bracket that closes them.
void Write(std::string& out, const Value& v, int indent, int level) {
  switch (v.type()) {
    case Value::value_t::null: out += "null"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    // Kept apart from the signed case so that values above the int64 maximum keep their digits.
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Value::value_t::number_float: out += v.dump(); return;
    case Value::value_t::string: WriteString(out, v.get_ref<const std::string&>()); return;
    case Value::value_t::array: {
      // Returning early keeps an empty container on one line even when indenting.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) Newline(out, indent, level + 1);
        Write(out, item, indent, level + 1);
      }
      if (indent > 0) Newline(out, indent, level);
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) Newline(out, indent, level + 1);
        WriteString(out, key);
        out += indent > 0 ? ": " : ":";
        Write(out, item, indent, level + 1);
      }
      if (indent > 0) Newline(out, indent, level);
      out.push_back('}');
      return;
    }
    // Binary and discarded values have no JSON form here and are written as null.
    default: out += "null"; return;
  }
}

// The bytes that end a top-level number or literal; the scanner does not count them as part of it.
bool IsDelimiter(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' || c == '[' ||
         c == ']' || c == '{' || c == '}' || c == '"';
}

// Drops the library's bracketed exception tag, so "[json.exception.parse_error.101] parse error"
// becomes "invalid JSON: parse error".
std::string CleanParseMessage(const char* what) {
  std::string_view m(what);
  if (m.starts_with("[json.exception.")) {
    const auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return "invalid JSON: " + std::string(m);
}

Error TypeError(const Value& v, const FieldName& where, std::string_view type) {
  return Errorf("cannot decode {} into {} of type {}", KindName(v), where, type);
}

}  // namespace

std::string Encode(const Value& value) {
  std::string out;
  Write(out, value, 0, 0);
  return out;
}

std::string EncodeIndented(const Value& value, int indent) {
  std::string out;
  Write(out, value, indent, 0);
  return out;
}

// A state machine whose state lives in the members, so a chunk may end anywhere, even between a
// backslash and the character it escapes. Positions are offset_ (bytes of earlier chunks) plus i:
// after feeding {"a" and then :1} the brace is at i = 2, and the end is 4 + 2 + 1 = 7.
std::optional<size_t> ValueScanner::Feed(std::string_view chunk) {
  if (end_ || tooDeep_) return end_;
  for (size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (!started_) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      started_ = true;
      if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == '"') {
        inString_ = true;
      } else {
        // Anything else counts as a scalar, even a stray closing bracket; judging validity is left
        // to the parser.
        scalar_ = true;
      }
      continue;
    }
    if (scalar_) {
      if (IsDelimiter(c)) {
        // The delimiter is left out: "12 " ends at 2.
        end_ = offset_ + i;
        break;
      }
      continue;
    }
    if (inString_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        inString_ = false;
        // Inside a container a closing quote ends only a key or member; at depth 0 the string is
        // the whole value.
        if (depth_ == 0) {
          end_ = offset_ + i + 1;
          break;
        }
      }
      continue;
    }
    if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      // The 513th open bracket trips this. No end is set, so callers must check TooDeep() to tell
      // this from incomplete input.
      if (++depth_ > kMaxDepth) {
        tooDeep_ = true;
        break;
      }
    } else if (c == '}' || c == ']') {
      // Bracket kinds are not matched, so [} also ends here and the parser rejects it. The depth
      // is at least 1 before the decrement, because reaching 0 ends the scan.
      if (--depth_ == 0) {
        end_ = offset_ + i + 1;
        break;
      }
    }
  }
  offset_ += chunk.size();
  return end_;
}

std::optional<size_t> ValueScanner::Finish() {
  // An open string or container, or input of white space alone, stays without an end.
  if (!end_ && scalar_) end_ = offset_;
  return end_;
}

Result<Value> Decode(std::string_view data) {
  ValueScanner scanner;
  auto end = scanner.Feed(data);
  // Tested before the missing end, which a too deep value also has, so that the message names the
  // real cause. It also keeps such input from reaching the parser.
  if (scanner.TooDeep()) return Err("invalid JSON: nesting too deep");
  if (!end) end = scanner.Finish();
  if (!end) {
    // Unterminated, or nothing but white space.
    return Err("unexpected end of JSON input");
  }
  // The parser accepts nothing but white space after a value, so the tail is cut off first:
  // {"a":1} tail is reduced to its first 7 bytes.
  std::string_view value = data.substr(0, *end);
  // Declared outside the block because value may point into it until parsing is done.
  std::string repaired;
  if (!utf8::IsValid(value)) {
    repaired = utf8::ToValid(value);
    value = repaired;
  }
  try {
    return Value::parse(value.begin(), value.end());
  } catch (const Value::exception& e) {
    return Err(CleanParseMessage(e.what()));
  }
}

Result<Value> ReadValue(const ReadFunction& read, size_t cap) {
  std::string data;
  ValueScanner scanner;
  char buffer[4096];
  for (;;) {
    if (data.size() >= cap) break;
    // Never asks for more than the cap leaves: with 5000 bytes allowed, full reads request 4096
    // and then 904.
    const size_t want = std::min(sizeof buffer, cap - data.size());
    auto n = read(buffer, want);
    if (!n) return Err(std::move(n).error());
    if (*n == 0) {
      scanner.Finish();
      break;
    }
    data.append(buffer, *n);
    // Only the new bytes are scanned. Reading stops once the value is complete, but bytes behind
    // it in the same chunk have already been taken from the source.
    if (scanner.Feed(std::string_view(buffer, *n)) || scanner.TooDeep()) break;
  }
  if (scanner.TooDeep()) return Err("invalid JSON: nesting too deep");
  // Decode scans again from the start and drops whatever followed the value.
  return Decode(data);
}

// The result points into the object and is valid only while that member stays in place.
const Value* Member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  // Reached only without an exact match; among keys differing just in case, the first in insertion
  // order wins.
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (strings::EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

Status Read(const Value& object, std::string_view key, const FieldName& where, uint64_t& out) {
  const Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return OkStatus();
  // The library's integer test is true for unsigned values too, so this test comes first. Parsed
  // non-negative integers are stored as unsigned; a signed one may still come from a value built
  // in code.
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
  } else if (v->is_number_integer()) {
    const auto i = v->get<int64_t>();
    if (i < 0) return Err(Errorf("cannot decode number {} into {} of type uint64", i, where));
    // A float is refused even when whole, as in 1.0 or 1e3. Integers too large for 64 bits are
    // also parsed as floats and fail here.
    out = static_cast<uint64_t>(i);
  } else if (v->is_number_float()) {
    return Err(Errorf("cannot decode number {} into {} of type uint64", v->dump(), where));
  } else {
    return Err(TypeError(*v, where, "uint64"));
  }
  return OkStatus();
}

Status Read(const Value& object, std::string_view key, const FieldName& where, int64_t& out) {
  const Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
  } else if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    // 9223372036854775807 still fits; one more is an error rather than a wrapped negative number.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Err(Errorf("cannot decode number {} into {} of type int64", u, where));
    }
    out = static_cast<int64_t>(u);
  } else if (v->is_number_float()) {
    return Err(Errorf("cannot decode number {} into {} of type int64", v->dump(), where));
  } else {
    return Err(TypeError(*v, where, "int64"));
  }
  return OkStatus();
}

Status Read(const Value& object, std::string_view key, const FieldName& where, bool& out) {
  const Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_boolean()) return Err(TypeError(*v, where, "bool"));
  out = v->get<bool>();
  return OkStatus();
}

Status Read(const Value& object, std::string_view key, const FieldName& where, std::string& out) {
  const Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_string()) return Err(TypeError(*v, where, "string"));
  out = v->get<std::string>();
  return OkStatus();
}

Status Read(const Value& object, std::string_view key, const FieldName& where, Time& out) {
  const Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_string()) return Err(TypeError(*v, where, "time"));
  auto t = ParseTime(v->get_ref<const std::string&>());
  // The parse error is wrapped so that the message also names the field.
  if (!t) return Err(Wrap(fmt::format("decode {}", where), std::move(t).error()));
  out = *t;
  return OkStatus();
}

Status ExpectObject(const Value& value, const FieldName& where) {
  // Null may pass because Member finds nothing in it, so the readers that follow leave their
  // fields alone.
  if (value.is_null() || value.is_object()) return OkStatus();
  return Err(TypeError(value, where, "object"));
}

}  // namespace calverin::json
