#include "core/https_client.h"

#include <mutex>

namespace barkline {

namespace {

void global_init() {
  // curl_global_init is not thread-safe; the first request may come from any thread.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* new_handle() {
  global_init();
  return curl_easy_init();
}

}  // namespace

HttpsRequest::HttpsRequest(const std::string& url, const TlsTrust& trust)
    : curl_(new_handle(), curl_easy_cleanup) {
  CURL* h = curl_.get();
  if (!h) return;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const auto ca = trust.ca_file()) {
    // Only the bundle's roots, as the start-up trust says.
    curl_easy_setopt(h, CURLOPT_CAINFO, ca->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
}

std::string HttpsRequest::error(CURLcode rc) const {
  std::string out = curl_easy_strerror(rc);
  if (errbuf_[0]) out += std::string(": ") + errbuf_;
  return out;
}

}  // namespace barkline
