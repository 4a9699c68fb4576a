#pragma once

// A small blocking HTTP/1.1 client for tests: sends raw request bytes over a
// fresh loopback connection and reads one answer.
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testhttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The name is taken by value so it can be lowered in place. With a repeated header the first
  // match wins, and nullopt tells an absent header from an empty one.
  std::optional<std::string> header(std::string name) const {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  }
  // Header names, in lower case and sorted, for comparing whole header sets.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // A header sent twice is listed twice, so duplicates show up in a comparison.
    for (auto& [k, v] : headers) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Sends `raw` and reads one answer (the body skipped when `head`).
inline Reply send_raw(int port, const std::string& raw, bool head = false) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::write(sock, asio::buffer(raw));
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast caps the body size by default, and a longer body would end the read with an error.
  parser.body_limit(boost::none);
  // An answer to HEAD may declare a Content-Length without sending a body; without the skip the
  // read would wait for those bytes.
  parser.skip(head);
  bhttp::read(sock, buf, parser);
  auto msg = parser.release();
  Reply r;
  r.status = msg.result_int();
  for (auto& f : msg) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    r.headers.emplace_back(name, std::string(f.value()));
  }
  r.body = std::move(msg.body());
  return r;
}

inline std::string request_text(const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body = "", bool default_host = true) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  // Passing false lets a caller give its own Host header, or none.
  if (default_host) raw += "Host: 127.0.0.1\r\n";
  for (auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  // A POST with an empty body still declares a length of 0.
  if (!body.empty() || method == "POST")
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "Connection: close\r\n\r\n" + body;
  return raw;
}

inline Reply get(int port, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return send_raw(port, request_text("GET", target, headers));
}

inline Reply post(int port, const std::string& target, const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return send_raw(port, request_text("POST", target, headers, body));
}

}  // namespace testhttp
