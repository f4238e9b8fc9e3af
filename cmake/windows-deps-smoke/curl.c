/* libcurl must speak TLS through Schannel (the Windows certificate store), never OpenSSL. */
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return 1;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const char* ssl = info->ssl_version ? info->ssl_version : "";
  /* A libcurl built with several TLS backends lists them all in this string, so finding Schannel
     is not enough: OpenSSL must be absent too. */
  if (!strstr(ssl, "Schannel") || strstr(ssl, "OpenSSL") || !(info->features & CURL_VERSION_SSL)) {
    printf("curl %s has TLS \"%s\", not Schannel\n", info->version, ssl);
    return 1;
  }
  CURL* handle = curl_easy_init();
  if (!handle) return 1;
  /* The handle goes before curl_global_cleanup, which ends the library's global state. */
  curl_easy_cleanup(handle);
  curl_global_cleanup();
  printf("curl %s %s\n", info->version, ssl);
  return 0;
}
