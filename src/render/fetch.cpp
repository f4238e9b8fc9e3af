#include "render/fetch.h"

#include "core/defer.h"
#include "render/fetch_url.h"
#include "render/image_decode.h"

namespace calverin::render {
namespace {

constexpr int kMaxRequests = 3;  // the first request and two redirects

Error imageStatusError(long status) { return Errorf("image returned HTTP {}", status); }

}  // namespace

Result<std::unique_ptr<SecureImageFetcher>> SecureImageFetcher::Create(ImageFetchOptions options) {
  std::shared_ptr<net::Resolver> resolver = options.resolver ? options.resolver : net::NewSystemResolver();
  AddressPolicy policy = options.addressPolicy ? options.addressPolicy : AddressPolicy(net::IsPublicIP);

  net::HttpsOptions https;
  https.maxIdleConns = 16;
  https.maxIdleConnsPerHost = 4;
  https.keepAlive = options.keepAlive;
  https.extraCAFile = options.extraCAFile;
  // Each target passes the URL check before it is requested; a third redirect is refused.
  https.redirect = [resolver, policy](const Context& ctx, const net::Redirect& redirect) -> Status {
    if (redirect.requestsSoFar >= kMaxRequests) return Err("too many image redirects");
    ASSIGN_OR_RETURN(const ImageURL next, internal::parseImageURL(redirect.target));
    return internal::validateRemoteURL(ctx, next, *resolver, policy);
  };
  https.addresses = [resolver, policy](const Context& ctx, const net::URLParts& url) {
    return internal::resolvePublicAddresses(ctx, url.host, *resolver, policy);
  };
  https.checkAddress = [policy](const net::IPAddress& ip) -> Status {
    if (!policy(ip)) return Err(PrivateAddressError());
    return OkStatus();
  };
  ASSIGN_OR_RETURN(auto client, net::HttpsClient::Create(std::move(https)));
  return std::unique_ptr<SecureImageFetcher>(new SecureImageFetcher(
      std::move(options), std::move(resolver), std::move(policy), std::move(client)));
}

SecureImageFetcher::SecureImageFetcher(ImageFetchOptions options, std::shared_ptr<net::Resolver> resolver,
                                       AddressPolicy policy, std::shared_ptr<net::HttpsClient> https)
    : options_(std::move(options)),
      resolver_(std::move(resolver)),
      policy_(std::move(policy)),
      https_(std::move(https)) {}

Result<std::string> SecureImageFetcher::fetchBody(const Context& parent, std::string_view rawURL) {
  ASSIGN_OR_RETURN(const ImageURL url, internal::parseImageURL(rawURL));
  RETURN_IF_ERROR(parent.Check());
  // The time limit covers the whole fetch, the first URL check included.
  auto [ctx, cancel] = WithTimeout(parent, options_.overallTimeout);
  Defer stopTimer([&] { cancel(); });
  RETURN_IF_ERROR(internal::validateRemoteURL(ctx, url, *resolver_, policy_));

  net::Request request;
  request.url = url.text;
  request.limits.connect = options_.connectTimeout;
  request.limits.tlsHandshake = options_.tlsHandshakeTimeout;
  request.limits.responseHeaders = options_.responseHeaderTimeout;
  request.limits.exchange = {};  // the fetch's context carries the overall limit
  request.maxBodyBytes = kMaxImageBytes;
  // Only a 200 with an acceptable announced size gets its body read.
  request.onHead = [](const net::ResponseHead& head) -> Result<bool> {
    if (head.status != 200) return Err(imageStatusError(head.status));
    if (head.contentLength && *head.contentLength > kMaxImageBytes) return Err("image is too large");
    return true;
  };
  ASSIGN_OR_RETURN(net::Response response, https_->Do(ctx, request));
  if (response.status != 200) return Err(imageStatusError(response.status));
  if (response.truncated) return Err("image is too large");
  return std::move(response.body);
}

Result<RgbaImage> SecureImageFetcher::Fetch(const Context& ctx, std::string_view url) {
  ASSIGN_OR_RETURN(const std::string body, fetchBody(ctx, url));
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  // Only the header is read first: a picture too large to decode is refused before any
  // pixel memory is taken.
  ASSIGN_OR_RETURN(const ImageHeader header, ReadImageHeader(bytes));
  if (!ImageSizeAllowed(header.width, header.height)) return Err(ImageTooLargeError());
  return DecodeImage(bytes);
}

}  // namespace calverin::render
