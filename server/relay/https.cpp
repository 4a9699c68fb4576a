/*
 * Makes one blocking JSON POST through libcurl and reports each outcome in an HttpsReply. The URL
 * is checked first, then an HttpsRequest supplies the curl handle, and on_data gathers the answer
 * into a local Sink while curl_easy_perform runs. A failure leaves ok false with a text in error.
 */
#include "relay/https.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/https_client.h"

namespace barkline::relay {

namespace {

// A reply larger than this is not an enrolment answer; refuse to buffer it.
constexpr std::size_t kMaxBody = 1 << 20;

struct Sink {
  std::string data;
  bool overflow = false;
};

// libcurl may call this many times per answer. The size is tested before the append, so data stays
// within kMaxBody: with 1,048,000 bytes held, a piece of 1,000 is refused whole.
size_t on_data(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * nmemb;
  if (sink->data.size() + n > kMaxBody) {
    sink->overflow = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  sink->data.append(ptr, n);
  return n;
}

}  // namespace

bool is_https_url(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  char first = url[scheme.size()];
  return first != '/' && first != '?' && first != '#' && first != '@' &&
         !std::isspace(static_cast<unsigned char>(first));
}

HttpsReply https_post_json(const std::string& url, const std::string& body, const TlsTrust& trust,
                           std::chrono::milliseconds timeout) {
  HttpsReply reply;
  if (!is_https_url(url)) {
    reply.error = "not an https:// URL";
    return reply;
  }
  HttpsRequest request(url, trust);
  if (!request) {
    reply.error = HttpsRequest::kNoClient;
    return reply;
  }
  // libcurl keeps only the pointer to this list, so it must live until the transfer ends.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  Sink sink;
  // At least 1 ms, because libcurl reads a zero CURLOPT_TIMEOUT_MS as no limit.
  long ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
  // The low-speed time takes whole seconds, so round up: 1500 ms gives 2.
  long secs = std::max(1L, (ms + 999) / 1000);

  CURL* h = request.get();
  // A redirect is not followed; it ends below as an error such as "HTTP 302".
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Each wait is bounded: connecting, and any stretch without progress;
  // the whole request is bounded by the same figure.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, secs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // Tested first, since rc would only tell of a write error.
    if (sink.overflow) {
      reply.error = "reply too large";
    } else {
      reply.error = request.error(rc);
    }
    return reply;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.data);
  if (reply.status < 200 || reply.status > 299) {
    reply.error = "HTTP " + std::to_string(reply.status);
    return reply;
  }
  reply.ok = true;
  return reply;
}

}  // namespace barkline::relay
