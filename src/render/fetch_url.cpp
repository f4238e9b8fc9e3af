#include "render/fetch_url.h"

#include "core/strings.h"
#include "net/url.h"

namespace calverin::render {
namespace {

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Status checkAll(const std::vector<IPAddress>& addresses, const AddressPolicy& allowed) {
  for (const IPAddress& ip : addresses) {
    if (!allowed(ip)) return Err(PrivateAddressError());
  }
  return OkStatus();
}

Result<std::vector<IPAddress>> addressesOf(const Context& ctx, const std::string& host,
                                           Resolver& resolver) {
  if (auto literal = net::ParseIP(host)) return std::vector<IPAddress>{*literal};
  return resolver.LookupIP(ctx, host);
}

}  // namespace

Error NotPublicURLError() { return Error("only public HTTPS image URLs are allowed"); }
Error PrivateAddressError() { return Error("private image address is not allowed"); }

Result<ImageURL> internal::parseImageURL(std::string_view raw) {
  ImageURL url;
  url.text = std::string(raw);

  // Without a scheme the text is a relative reference: it parses, and the check refuses it.
  const size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0) return url;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(raw[i], i == 0)) return url;
  }
  url.scheme = strings::ToLower(raw.substr(0, colon));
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

  ASSIGN_OR_RETURN(net::URLParts parts, net::ParseURL(raw));
  url.text = std::move(parts.text);
  url.hasUserInfo = parts.hasUserInfo;
  url.host = std::move(parts.host);
  url.port = parts.port;
  // libcurl has already rewritten numeric IPv4 spellings (2130706433, 0x7f.1, 0177.0.0.1)
  // to dotted decimal.
  url.literal = net::ParseIP(url.host);
  if (!url.literal && url.host.find(':') != std::string::npos) {
    return Err(Errorf("parse {}: bad IPv6 address", Quote(net::URLWithoutSecrets(raw))));
  }
  return url;
}

Status internal::validateRemoteURL(const Context& ctx, const ImageURL& url, Resolver& resolver,
                         const AddressPolicy& allowed) {
  if (url.scheme != "https" || url.host.empty() || url.hasUserInfo) return Err(NotPublicURLError());
  ASSIGN_OR_RETURN(const std::vector<IPAddress> addresses, addressesOf(ctx, url.host, resolver));
  return checkAll(addresses, allowed);
}

Result<std::vector<IPAddress>> internal::resolvePublicAddresses(const Context& ctx, const std::string& host,
                                                      Resolver& resolver,
                                                      const AddressPolicy& allowed) {
  ASSIGN_OR_RETURN(std::vector<IPAddress> addresses, addressesOf(ctx, host, resolver));
  RETURN_IF_ERROR(checkAll(addresses, allowed));
  if (addresses.empty()) return Err("image host did not resolve");
  return addresses;
}

}  // namespace calverin::render
