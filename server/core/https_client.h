#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "core/tls.h"

namespace barkline {

// One libcurl handle set up as every HTTPS request of this program is: libcurl
// initialised once for the process, https:// only (redirects too, where a
// request follows them), the server verified against `trust` (its CA bundle
// only, or libcurl's default trust when there is none) with the host name
// checked, no signals. The request's own options are added by its caller.
class HttpsRequest {
 public:
  HttpsRequest(const std::string& url, const TlsTrust& trust);
  HttpsRequest(const HttpsRequest&) = delete;
  HttpsRequest& operator=(const HttpsRequest&) = delete;

  // Null when libcurl could not make a handle.
  CURL* get() const { return curl_.get(); }
  explicit operator bool() const { return curl_ != nullptr; }

  // What a failed perform returned, with libcurl's own detail.
  std::string error(CURLcode rc) const;

  // Said when no handle could be made.
  static constexpr const char* kNoClient = "could not set up the HTTPS client";

 private:
  std::unique_ptr<CURL, void (*)(CURL*)> curl_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
};

}  // namespace barkline
