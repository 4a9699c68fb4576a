/*
 * Builds an HTTP/1.1 request as text, sends it on a connection of its own and returns the parsed
 * answer. get and post both go through request_text and then send_raw, while a test that needs a
 * malformed or hand-made request gives its own text to send_raw. Reply keeps the whole answer, so
 * a test can check a single header or the full list of names.
 */
#pragma once

// One request per fresh connection over RawClient, with the answer's
// headers easy to compare as a whole set.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_client.h"

namespace http_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  unsigned status = 0;
  RawClient::Answer answer;
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    // nullopt means the header was not sent, which a test can tell apart from a header with an
    // empty value.
    if (!answer.has(name)) return std::nullopt;
    return answer.header(name);
  }
  // Header names in lower case, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::size_t at = answer.head.find("\r\n");
    // Starts at the first CRLF, which skips the status line. When no further CRLF is found, the
    // line runs to the end of the head. Repeated headers stay in the list, so a duplicate shows up
    // in a comparison.
    while (at != std::string::npos) {
      std::size_t next = answer.head.find("\r\n", at + 2);
      std::string line =
          answer.head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
      out.push_back(RawClient::Answer::lower(line.substr(0, line.find(':'))));
      at = next;
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

inline std::string request_text(const std::string& method, const std::string& target,
                                const Headers& headers, const std::string& body = "",
                                bool default_host = true) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  if (default_host) raw += "Host: 127.0.0.1\r\n";
  for (auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  // A POST states its length even with an empty body, as Content-Length: 0.
  if (!body.empty() || method == "POST")
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return raw + "Connection: close\r\n\r\n" + body;
}

inline Reply send_raw(int port, const std::string& raw, bool head = false) {
  RawClient c(port);
  c.send(raw);
  Reply r;
  r.answer = c.read(head);
  r.status = static_cast<unsigned>(r.answer.status);
  r.body = r.answer.body;
  return r;
}

inline Reply get(int port, const std::string& target, const Headers& headers = {}) {
  return send_raw(port, request_text("GET", target, headers));
}

inline Reply post(int port, const std::string& target, const std::string& body,
                  const Headers& headers = {}) {
  return send_raw(port, request_text("POST", target, headers, body));
}

}  // namespace http_test
