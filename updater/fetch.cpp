#include "updater/fetch.h"

#include <cstdio>

#include "core/https_client.h"

namespace barkline::updater {

namespace {

struct Transfer {
  const BodySink* sink;
  const FetchLimits* limits;
  // Bytes moved at the last change, and when: the wait runs from the start
  // of the transfer, as the rate window does, so a host that never sends a
  // byte is seen to stall by the time its first window ends.
  curl_off_t last_seen = 0;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  // The current rate window: when it began and the bytes received by then.
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
  curl_off_t window_bytes = 0;
  std::uint64_t received = 0;
  bool stalled = false;
  bool too_slow = false;
  bool too_large = false;
  bool sink_stopped = false;
};

size_t on_data(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  t->received += n;
  if (t->limits->max_bytes && t->received > t->limits->max_bytes) {
    t->too_large = true;
    return 0;
  }
  if (!(*t->sink)(ptr, n)) {
    t->sink_stopped = true;
    return 0;  // libcurl stops with CURLE_WRITE_ERROR
  }
  return n;
}

// Called by libcurl at least once a second: ends a transfer that has gone
// without data for longer than one wait, or that stays below the least rate
// for a whole window (a byte now and then never lets the wait run out).
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const FetchLimits& l = *t->limits;
  auto now = std::chrono::steady_clock::now();
  // Nothing at all for a whole wait is said as such, before the rate: when
  // both hold at one call, the stall is what happened.
  if (dlnow + ulnow != t->last_seen) {
    t->last_seen = dlnow + ulnow;
    t->last_progress = now;
  } else if (l.wait.count() > 0 && now - t->last_progress >= l.wait) {
    t->stalled = true;
    return 1;
  }
  if (l.min_rate && l.rate_window.count() > 0 && now - t->window_start >= l.rate_window) {
    auto secs = std::chrono::duration<double>(now - t->window_start).count();
    if (static_cast<double>(dlnow - t->window_bytes) < static_cast<double>(l.min_rate) * secs) {
      t->too_slow = true;
      return 1;
    }
    t->window_start = now;
    t->window_bytes = dlnow;
  }
  return 0;
}

std::string seconds_text(std::chrono::milliseconds ms) {
  char buf[32];
  if (ms.count() % 1000 == 0) {
    std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(ms.count() / 1000));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
  }
  return buf;
}

}  // namespace

std::string https_get(const std::string& url, const TlsTrust& trust, const FetchLimits& limits,
                      const BodySink& sink) {
  HttpsRequest request(url, trust);
  if (!request) return HttpsRequest::kNoClient;
  Transfer t{&sink, &limits};
  CURL* h = request.get();
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (limits.wait.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.wait.count()));
  }
  if (limits.total.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  }
  // A larger announced length is refused before any of the body is taken.
  if (limits.max_bytes) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  }
  // Large pieces: fewer calls into the sink for a big archive.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);

  auto started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return "";
  if (t.stalled) return "no data for " + seconds_text(limits.wait);
  if (t.too_slow) {
    return "fewer than " + std::to_string(limits.min_rate) + " bytes a second for " +
           seconds_text(limits.rate_window);
  }
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return "larger than " + std::to_string(limits.max_bytes) + " bytes";
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && limits.total.count() > 0 &&
      std::chrono::steady_clock::now() - started >= limits.total) {
    return "not done within " + seconds_text(limits.total);
  }
  if (t.sink_stopped) return "the receiver stopped the transfer";
  return request.error(rc);
}

}  // namespace barkline::updater
