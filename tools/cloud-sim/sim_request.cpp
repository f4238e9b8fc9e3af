/*
 * Picks a request apart into path parts, headers, ids, pairing codes and a strictly checked JSON
 * body. Segments and Header return views into their argument, so the path or request must outlive
 * what they return; Lower and CanonicalCode build strings of their own.
 */
#include "sim_request.h"

#include <charconv>

namespace calverin::cloudsim {

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    // The slash itself stays in front and is dropped on the next pass, so "/a//b/" gives "a" and
    // "b" and no empty parts.
    path.remove_prefix(slash);
  }
  return out;
}

std::string_view Header(const HttpRequest& req, const std::string& lowerName) {
  auto it = req.headers.find(lowerName);
  return it == req.headers.end() ? std::string_view() : std::string_view(it->second);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Result<json::Value> ObjectBody(const HttpRequest& req, bool emptyIsObject) {
  std::string_view body = req.body;
  while (!body.empty() && IsSpace(body.front())) body.remove_prefix(1);
  if (body.empty()) {
    if (emptyIsObject) return json::Value::object();
    return Err("request body must be a JSON object");
  }
  // The scanner finds where the first value ends and checks its depth before Decode sees the text;
  // *end is both that value's length and the start of what may follow, which must be blank.
  json::ValueScanner scanner;
  auto end = scanner.Feed(body);
  if (!end) end = scanner.Finish();
  if (scanner.TooDeep()) return Err("request body is nested too deeply");
  if (!end) return Err("request body is not valid JSON");
  for (char c : body.substr(*end)) {
    if (!IsSpace(c)) return Err("request body has text after the JSON value");
  }
  auto value = json::Decode(body.substr(0, *end));
  if (!value) return Err("request body is not valid JSON");
  if (!value->is_object()) return Err("request body must be a JSON object");
  return std::move(*value);
}

Answer Invalid(std::string_view message) { return ErrorAnswer(400, "invalid_request", message); }

std::string CanonicalCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == '-' || IsSpace(c)) continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// Parsing must stop exactly at the end of the text: "12" gives 12, while "12x", "-1" and a number
// over 64 bits give 0, as "0" itself does.
uint64_t ParseID(std::string_view text) {
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size() ? v : 0;
}

}  // namespace calverin::cloudsim
