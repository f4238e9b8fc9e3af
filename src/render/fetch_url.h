// Picture URLs: parsing with the HTTPS engine's URL parser (so the fetch connects to
// exactly the host we checked) and the check that a URL may be fetched at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "net/ip.h"
#include "net/resolve.h"
#include "render/fetch.h"

namespace calverin::render {

using net::IPAddress;
using net::Resolver;

struct ImageURL {
  std::string text;         // the URL in normal form; the original for non-https
  std::string scheme;       // lower case; empty for a relative reference
  bool hasUserInfo = false; // user information present, even an empty one ("https://@h/")
  std::string host;         // lower case, IPv6 without brackets; empty when missing
  std::optional<IPAddress> literal;  // the host when it is an IP address
  int port = 0;
};

namespace internal {

// Parses an absolute or relative URL. Only https URLs are taken apart further; a URL that
// libcurl cannot parse fails with `parse "<url>": <reason>`.
Result<ImageURL> parseImageURL(std::string_view raw);

// The URL check before the first request and before each redirect: https, a host, no user
// information ("only public HTTPS image URLs are allowed"), then every address of the
// host must be allowed ("private image address is not allowed"). The lookup observes ctx.
Status validateRemoteURL(const Context& ctx, const ImageURL& url, Resolver& resolver,
                         const AddressPolicy& allowed);

// The addresses to connect to for a host (lower case, IPv6 without brackets), looked up
// again under ctx right before connecting: all allowed ("private image address is not
// allowed") and at least one ("image host did not resolve").
Result<std::vector<IPAddress>> resolvePublicAddresses(const Context& ctx, const std::string& host,
                                                      Resolver& resolver,
                                                      const AddressPolicy& allowed);

}  // namespace internal

Error NotPublicURLError();       // "only public HTTPS image URLs are allowed"
Error PrivateAddressError();     // "private image address is not allowed"

}  // namespace calverin::render
