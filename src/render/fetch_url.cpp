#include "render/fetch_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/defer.h"

namespace calverin::render {

namespace {

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// One URL part, or nullopt when the URL has none.
std::optional<std::string> urlPart(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(h, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

Error parseError(std::string_view raw, std::string reason) {
  return Error(fmt::format("parse {}: {}", Quote(raw), lowerFirst(std::move(reason))));
}

Result<std::vector<IPAddress>> addressesOf(const Context& ctx, const ImageURL& url,
                                           Resolver& resolver) {
  if (url.literal) return std::vector<IPAddress>{*url.literal};
  return resolver.LookupIP(ctx, url.host);
}

}  // namespace

Error NotPublicURLError() { return Error("only public HTTPS image URLs are allowed"); }
Error PrivateAddressError() { return Error("private image address is not allowed"); }

Result<ImageURL> parseImageURL(std::string_view raw) {
  ImageURL url;
  url.text = std::string(raw);

  // Without a scheme the text is a relative reference: it parses, and the check refuses it.
  const size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0) return url;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(raw[i], i == 0)) return url;
  }
  url.scheme = lower(raw.substr(0, colon));
  if (url.scheme != "https") return url;

  // The authority is what follows "//" up to the path, query or fragment; libcurl ends it
  // at the same characters. We read it ourselves because libcurl is lenient where we must
  // not be: it takes "https:///x" as host "x" and forgets an empty "@".
  const std::string_view rest = raw.substr(colon + 1);
  if (!rest.starts_with("//")) return url;  // no authority: no host
  const size_t end = rest.find_first_of("/?#", 2);
  const std::string_view authority =
      rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
  if (authority.find('@') != std::string_view::npos) {
    url.hasUserInfo = true;
    return url;
  }
  if (authority.empty()) return url;

  CURLU* h = curl_url();
  if (h == nullptr) return Err(parseError(raw, "out of memory"));
  Defer cleanup([&] { curl_url_cleanup(h); });
  const std::string text(raw);
  if (const CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Err(parseError(raw, curl_url_strerror(rc)));
  }
  auto normal = urlPart(h, CURLUPART_URL);
  auto host = urlPart(h, CURLUPART_HOST, CURLU_PUNYCODE);
  auto port = urlPart(h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!normal || !host || !port) return Err(parseError(raw, "cannot read the host"));
  url.hasUserInfo = urlPart(h, CURLUPART_USER).has_value() ||
                    urlPart(h, CURLUPART_PASSWORD).has_value() ||
                    urlPart(h, CURLUPART_OPTIONS).has_value();
  url.text = *normal;
  url.host = lower(*host);
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
    url.literal = ParseIP(url.host);
    if (!url.literal) return Err(parseError(raw, "bad IPv6 address"));
  } else {
    // libcurl has already rewritten numeric IPv4 spellings (2130706433, 0x7f.1,
    // 0177.0.0.1) to dotted decimal.
    url.literal = ParseIP(url.host);
  }
  int portNumber = 0;
  const auto [ptr, ec] = std::from_chars(port->data(), port->data() + port->size(), portNumber);
  if (ec != std::errc() || ptr != port->data() + port->size() || portNumber <= 0 ||
      portNumber > 65535) {
    return Err(parseError(raw, "bad port number"));
  }
  url.port = portNumber;
  return url;
}

Status validateRemoteURL(const Context& ctx, const ImageURL& url, Resolver& resolver,
                         const AddressPolicy& allowed) {
  if (url.scheme != "https" || url.host.empty() || url.hasUserInfo) return Err(NotPublicURLError());
  ASSIGN_OR_RETURN(const std::vector<IPAddress> addresses, addressesOf(ctx, url, resolver));
  for (const IPAddress& ip : addresses) {
    if (!allowed(ip)) return Err(PrivateAddressError());
  }
  return OkStatus();
}

Result<std::vector<IPAddress>> resolvePublicAddresses(const Context& ctx, const ImageURL& url,
                                                      Resolver& resolver,
                                                      const AddressPolicy& allowed) {
  ASSIGN_OR_RETURN(std::vector<IPAddress> addresses, addressesOf(ctx, url, resolver));
  for (const IPAddress& ip : addresses) {
    if (!allowed(ip)) return Err(PrivateAddressError());
  }
  if (addresses.empty()) return Err("image host did not resolve");
  return addresses;
}

}  // namespace calverin::render
