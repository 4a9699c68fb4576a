#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <utility>

// A raw HTTP/1.1 connection for tests: sends bytes exactly as given and
// reads one answer (headers, then Content-Length bytes).
class RawClient {
 public:
  explicit RawClient(int port) : socket_(ioc_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"),
                                      static_cast<unsigned short>(port));
    socket_.connect(ep);
  }

  void send(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

  struct Answer {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
    std::string header(const std::string& name) const {
      std::string lower_head = lower(head), key = "\r\n" + lower(name) + ": ";
      auto p = lower_head.find(key);
      if (p == std::string::npos) return {};
      auto start = p + key.size();
      return head.substr(start, head.find("\r\n", start) - start);
    }
    bool has(const std::string& name) const {
      return lower(head).find("\r\n" + lower(name) + ":") != std::string::npos;
    }
    static std::string lower(std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }
  };

  // Reads one answer; a HEAD answer has no body whatever its Content-Length.
  Answer read(bool head_request = false) {
    Answer a;
    while (buf_.find("\r\n\r\n") == std::string::npos) fill();
    auto end = buf_.find("\r\n\r\n");
    a.head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    a.status = std::stoi(a.head.substr(9, 3));
    std::string len = a.header("Content-Length");
    size_t n = len.empty() || head_request ? 0 : std::stoull(len);
    while (buf_.size() < n) fill();
    a.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return a;
  }

  Answer get(const std::string& target, const std::string& extra = "") {
    send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
    return read();
  }

  // What has been read and not yet taken as an answer (a stream's body).
  std::string read_rest() { return std::exchange(buf_, {}); }

  // True when the server has closed the connection.
  bool closed() {
    try {
      fill();
      return false;
    } catch (...) {
      return true;
    }
  }

 private:
  void fill() {
    char tmp[65536];
    size_t n = socket_.read_some(boost::asio::buffer(tmp));
    buf_.append(tmp, n);
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  std::string buf_;
};
