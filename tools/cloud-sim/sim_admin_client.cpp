/*
 * Turns one command line into one HTTPS request and prints the JSON that comes back. Parse checks
 * the arguments and fills an AdminCall, RunAdminClient splits the address, sends the request and
 * decodes the answer, and Pick cuts a single value out of it when a field was asked for. Results
 * go to out and complaints to err, so a script can capture the output on its own. Nothing is kept
 * between calls.
 */
#include "sim_admin_client.h"

#include <httplib.h>

#include <charconv>
#include <fstream>
#include <ostream>
#include <sstream>

#include "core/json.h"
#include "sim_server.h"

namespace calverin::cloudsim {
namespace {

constexpr const char* kAdminUsage =
    "usage: calverin-cloud-sim admin --url https://HOST:PORT --ca FILE METHOD PATH\n"
    "                                [--data JSON | --data @FILE] [--field NAME.NAME.0...]\n";

// The checked command line. An empty data is sent as an empty body by POST and PUT, and an empty
// field means the whole answer is printed.
struct AdminCall {
  std::string url;
  std::string ca;
  std::string method;
  std::string path;
  std::string data;
  std::string field;
};

Result<AdminCall> Parse(const std::vector<std::string>& args) {
  AdminCall call;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Each of these options takes the next argument as its value, even one that begins with "--".
    // A repeated option replaces the earlier value.
    if (arg == "--url" || arg == "--ca" || arg == "--data" || arg == "--field") {
      if (i + 1 >= args.size()) return Err(Errorf("option {} needs a value", arg));
      std::string value = args[++i];
      if (arg == "--url") {
        call.url = std::move(value);
      } else if (arg == "--ca") {
        call.ca = std::move(value);
      } else if (arg == "--field") {
        call.field = std::move(value);
      } else if (value.starts_with("@")) {
        // Binary mode keeps the file's bytes as they are, so line ends reach the server unchanged.
        std::ifstream in(value.substr(1), std::ios::binary);
        if (!in) return Err(Errorf("cannot read {}", Quote(value.substr(1))));
        std::ostringstream text;
        text << in.rdbuf();
        call.data = text.str();
      } else {
        call.data = std::move(value);
      }
    } else if (arg.starts_with("--")) {
      return Err(Errorf("unknown option {}", Quote(arg)));
    } else {
      positional.push_back(arg);
    }
  }
  // Checked after the loop, because options and positional arguments may come in any order.
  if (call.url.empty() || call.ca.empty()) return Err("--url and --ca are required");
  if (positional.size() != 2) return Err("give the METHOD and the PATH");
  call.method = positional[0];
  call.path = positional[1];
  if (call.method != "GET" && call.method != "POST" && call.method != "PUT" && call.method != "DELETE") {
    return Err(Errorf("unknown method {}", Quote(call.method)));
  }
  if (!call.path.starts_with("/")) return Err("the PATH must start with /");
  return call;
}

// The value at a dotted path ("items.0.id"); null when there is none.
json::Value Pick(const json::Value& root, const std::string& path) {
  // With {"items":[{"id":7}]} and "items.0.id", at moves from the root to the array, then to
  // element 0, then to 7. For "items.1.id" the index 1 is not below the size 1, so at becomes null
  // and the loop ends.
  const json::Value* at = &root;
  std::string_view rest = path;
  while (!rest.empty() && at != nullptr) {
    const size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (at->is_array()) {
      size_t index = 0;
      // The whole part must be a number: "1x" stops before its end and "-1" does not parse as
      // unsigned, so both count as no such element.
      const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
      at = ec == std::errc() && ptr == part.data() + part.size() && index < at->size() ? &(*at)[index] : nullptr;
    } else {
      at = json::Member(*at, part);
    }
  }
  return at == nullptr ? json::Value() : *at;
}

}  // namespace

int RunAdminClient(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto call = Parse(args);
  if (!call) {
    err << "calverin-cloud-sim admin: " << call.error().Message() << "\n" << kAdminUsage;
    return 2;
  }
  // A view into call->url, so call has to outlive it.
  std::string_view url = call->url;
  if (!url.starts_with("https://")) {
    err << "calverin-cloud-sim admin: --url must be https://HOST:PORT\n";
    return 2;
  }
  url.remove_prefix(8);
  while (url.ends_with("/")) url.remove_suffix(1);
  auto address = ParseListenAddress(url);
  if (!address) {
    err << "calverin-cloud-sim admin: " << address.error().Message() << "\n";
    return 2;
  }
  httplib::SSLClient client(address->first, address->second);
  // The server's certificate is checked against the given CA file, so a server with a certificate
  // from another issuer ends in the error branch below.
  client.set_ca_cert_path(call->ca.c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(5);
  client.set_read_timeout(60);
  httplib::Result res = call->method == "GET"    ? client.Get(call->path.c_str())
                        : call->method == "POST" ? client.Post(call->path.c_str(), call->data, "application/json")
                        : call->method == "PUT"  ? client.Put(call->path.c_str(), call->data, "application/json")
                                                 : client.Delete(call->path.c_str());
  // No HTTP answer came at all, for example after a refused connection or a timeout. Answers with
  // an error status are dealt with further down.
  if (!res) {
    err << "calverin-cloud-sim admin: " << call->method << " " << call->path << ": "
        << httplib::to_string(res.error()) << "\n";
    return 1;
  }
  auto value = json::Decode(res->body);
  const bool ok = res->status >= 200 && res->status <= 299;
  // A 2xx answer whose body is not JSON fails as well, and the raw body is shown because there may
  // be no decoded value to print.
  if (!ok || !value) {
    err << "calverin-cloud-sim admin: " << call->method << " " << call->path << ": HTTP " << res->status << " "
        << res->body << "\n";
    return 1;
  }
  if (call->field.empty()) {
    out << json::EncodeIndented(*value) << "\n";
    return 0;
  }
  const json::Value picked = Pick(*value, call->field);
  // A field that is present but null looks the same as a missing one here, and both exit with 1.
  if (picked.is_null()) {
    err << "calverin-cloud-sim admin: the answer has no " << call->field << "\n";
    return 1;
  }
  // Text is printed without JSON quotes, so a shell can use it directly as an argument.
  out << (picked.is_string() ? picked.get<std::string>() : json::Encode(picked)) << "\n";
  return 0;
}

}  // namespace calverin::cloudsim
