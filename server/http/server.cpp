#include "http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>

#include "core/log.h"

namespace barkline::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Request bodies of this API are a few bytes of JSON.
constexpr std::uint64_t kBodyLimit = 64 * 1024;
// A connection idle this long (a browser's spare keep-alive) is closed.
constexpr auto kIdleTimeout = std::chrono::seconds(120);

Response text_answer(unsigned version, bhttp::status status, std::string body,
                     const char* content_type) {
  Response res{status, version};
  if (content_type) res.set(bhttp::field::content_type, content_type);
  res.body().text = std::move(body);
  return res;
}

Response json_answer(unsigned version, bhttp::status status, std::string body) {
  return text_answer(version, status, std::move(body), "application/json");
}

std::string_view path_of(const Request& req) {
  std::string_view target(req.target().data(), req.target().size());
  auto q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

struct HttpServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::optional<asio::signal_set> signals;
  std::list<std::weak_ptr<class Session>> sessions;
  bool stopping = false;
};

namespace {

void fail(beast::error_code ec, const char* what) {
  // Ordinary ends of a connection are not worth a line.
  if (ec == asio::error::operation_aborted || ec == bhttp::error::end_of_stream ||
      ec == asio::error::connection_reset || ec == asio::error::eof ||
      ec == beast::error::timeout || ec == asio::error::broken_pipe)
    return;
  log_line(std::string("[http] ") + what + ": " + ec.message());
}

}  // namespace

// One connection. Owned by the shared_ptrs that its pending operations hold;
// it ends when the last read or write completes without starting another.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HttpServer& server) : stream_(std::move(socket)), server_(server) {}

  void start() { read(); }
  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIdleTimeout);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      return send_error(bhttp::status::payload_too_large, "{\"detail\":\"Request Too Large\"}");
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) return close();
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::partial_message) {
        return send_error(bhttp::status::bad_request, "{\"detail\":\"Bad Request\"}");
      }
      fail(ec, "read");
      return close();
    }
    Request req = parser_->release();
    bool head = req.method() == bhttp::verb::head;
    auto res = std::make_shared<Response>(server_.dispatch(req));
    res->keep_alive(req.keep_alive());
    res->prepare_payload();
    if (head) {
      auto length = res->has_content_length() ? (*res)[bhttp::field::content_length] : "0";
      std::string len(length);
      res->body() = {};
      res->set(bhttp::field::content_length, len);
    }
    write(std::move(res));
  }

  void send_error(bhttp::status status, std::string body) {
    auto res = std::make_shared<Response>(json_answer(11, status, std::move(body)));
    res->keep_alive(false);
    res->prepare_payload();
    lingering_ = true;
    write(std::move(res));
  }

  // After an error answer the client may still be sending its request:
  // closing at once would reset the connection and lose the answer. Stop
  // sending, read and drop what still arrives for a moment, then close.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    stream_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code e, std::size_t) {
                              if (e) return self->close();
                              self->linger();
                            });
  }

  void write(std::shared_ptr<Response> res) {
    // Large files are sent over minutes by a slow client; no write deadline.
    stream_.expires_never();
    auto sr = std::make_shared<bhttp::response_serializer<AnswerBody>>(*res);
    bhttp::async_write(stream_, *sr,
                       [self = shared_from_this(), res, sr](beast::error_code ec, std::size_t) {
                         if (ec) {
                           self->fail_write(ec);
                           return;
                         }
                         if (self->lingering_) return self->linger();
                         if (!res->keep_alive()) return self->close();
                         self->read();
                       });
  }

  void fail_write(beast::error_code ec) {
    fail(ec, "write");
    close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  HttpServer& server_;
  bool lingering_ = false;
  char drain_[4096];
};

HttpServer::HttpServer(std::string host, int port)
    : host_(std::move(host)), port_(port), impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  stop();
  if (background_.joinable()) background_.join();
}

void HttpServer::route(bhttp::verb method, std::string path, Handler handler) {
  routes_.push_back({{method, std::move(path)}, std::move(handler)});
}

void HttpServer::mount(std::string prefix, Handler handler) {
  mounts_.emplace_back(std::move(prefix), std::move(handler));
}

Response HttpServer::dispatch(const Request& req) {
  const unsigned v = req.version();
  try {
    if (guard_) {
      if (auto refused = guard_(req)) return std::move(*refused);
    }
    std::string_view path = path_of(req);
    bhttp::verb method = req.method() == bhttp::verb::head ? bhttp::verb::get : req.method();
    std::string allowed;
    for (auto& [key, handler] : routes_) {
      if (key.second != path) continue;
      if (key.first == method) return handler(req);
      if (!allowed.empty()) allowed += ", ";
      allowed += std::string(bhttp::to_string(key.first));
    }
    if (!allowed.empty()) {
      auto res =
          json_answer(v, bhttp::status::method_not_allowed, "{\"detail\":\"Method Not Allowed\"}");
      res.set(bhttp::field::allow, allowed);
      return res;
    }
    for (auto& [prefix, handler] : mounts_) {
      if (path.substr(0, prefix.size()) != prefix) continue;
      if (method != bhttp::verb::get) {
        auto res = json_answer(v, bhttp::status::method_not_allowed,
                               "{\"detail\":\"Method Not Allowed\"}");
        res.set(bhttp::field::allow, "GET, HEAD");
        return res;
      }
      return handler(req);
    }
    return json_answer(v, bhttp::status::not_found, "{\"detail\":\"Not Found\"}");
  } catch (const std::exception& e) {
    log_line("[http] " + std::string(req.method_string()) + " " + std::string(path_of(req)) +
             " failed: " + e.what());
    return text_answer(v, bhttp::status::internal_server_error, "Internal Server Error",
                       "text/plain; charset=utf-8");
  }
}

namespace {

void accept_loop(tcp::acceptor& acceptor, HttpServer& server,
                 std::list<std::weak_ptr<Session>>& sessions) {
  acceptor.async_accept([&acceptor, &server, &sessions](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      auto session = std::make_shared<Session>(std::move(s), server);
      sessions.remove_if([](auto& w) { return w.expired(); });
      sessions.push_back(session);
      session->start();
    } else {
      fail(ec, "accept");
    }
    accept_loop(acceptor, server, sessions);
  });
}

}  // namespace

int HttpServer::serve(bool handle_signals) {
  auto& im = *impl_;
  if (startup_) startup_();

  beast::error_code ec;
  auto address = asio::ip::make_address(host_, ec);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port_));
  if (!ec) im.acceptor.open(endpoint.protocol(), ec);
  if (!ec) im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(endpoint, ec);
  if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log_line("[http] could not listen on " + host_ + ":" + std::to_string(port_) + ": " +
             ec.message());
    if (shutdown_) shutdown_();
    return 1;
  }
  bound_port_ = im.acceptor.local_endpoint().port();

  if (handle_signals) {
    im.signals.emplace(im.ioc, SIGINT, SIGTERM);
    im.signals->async_wait([this](beast::error_code e, int) {
      if (!e) stop();
    });
  }
  accept_loop(im.acceptor, *this, im.sessions);
  im.ioc.run();
  if (shutdown_) shutdown_();
  return 0;
}

void HttpServer::stop() {
  auto& im = *impl_;
  asio::post(im.ioc, [this] {
    auto& im = *impl_;
    if (im.stopping) return;
    im.stopping = true;
    beast::error_code ec;
    im.acceptor.close(ec);
    if (im.signals) im.signals->cancel(ec);
    for (auto& w : im.sessions) {
      if (auto s = w.lock()) s->close();
    }
    im.ioc.stop();
  });
}

int HttpServer::run() {
  return serve(true);
}

void HttpServer::start_background() {
  background_ = std::thread([this] { serve(false); });
}

}  // namespace barkline::http
