#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/http/parser.hpp>

#include "http/body.h"

namespace barkline::http {

namespace bhttp = beast::http;

using Handler = std::function<Response(const Request&)>;
// How a handler that answers later gives its answer: once, from any thread.
using Later = std::function<void(Response)>;
// A handler that does its quick part on the server's thread and hands the
// slow part elsewhere, so that one slow answer holds up no other request.
using LaterHandler = std::function<void(const Request&, Later)>;

// Small answers shared by the routes.
Response text_answer(unsigned version, bhttp::status status, std::string body,
                     const char* content_type = nullptr);
Response json_answer(unsigned version, bhttp::status status, std::string body);

using RequestParser = bhttp::request_parser<bhttp::string_body>;
// The size limits every connection puts on a request.
void limit_request(RequestParser& parser);

// The request path without its query string.
std::string_view path_of(const Request& req);

// An HTTP/1.1 server on one event-loop thread: handlers run one at a time.
// Routes match on method and path (the query string is ignored); a path with
// no route answers 404, a known path with another method 405.
class HttpServer {
 public:
  HttpServer(std::string host, int port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void route(bhttp::verb method, std::string path, Handler handler);
  // A route answered through `Later`; the guard still sees its requests first.
  // Its connection reads nothing more until the answer is given.
  void route_later(bhttp::verb method, std::string path, LaterHandler handler);
  // Answers GET and HEAD for every path under `prefix` (for example "/static/").
  void mount(std::string prefix, Handler handler);
  // Runs once the port is bound and before any request is accepted, on the
  // server's thread.
  void on_startup(std::function<void()> hook) { startup_ = std::move(hook); }
  // Runs when the server shuts down in order, on the server's thread.
  void on_shutdown(std::function<void()> hook) { shutdown_ = std::move(hook); }
  // Sees every request first; an answer it gives is sent instead of the route's.
  void set_guard(std::function<std::optional<Response>(const Request&)> guard) {
    guard_ = std::move(guard);
  }

  // Serves on the calling thread until SIGINT or SIGTERM (or stop()), then
  // runs the shutdown hook. Returns 0, or 1 when the port could not be bound
  // (then neither hook runs).
  int run();
  // Serves on a background thread without signal handling (embedded run).
  void start_background();
  // Asks the server to shut down in order; safe from any thread.
  void stop();
  // The port actually bound (useful with port 0 in tests); 0 until bound.
  int bound_port() const { return bound_port_.load(); }

  // Runs one request through the router.
  Response dispatch(const Request& req);
  // The whole answer a connection sends for `req`: routed, keep-alive and
  // length set, and no body for HEAD.
  Response answer(const Request& req);
  // The same, or nothing when a route_later handler took the request: then
  // `later` gets the whole answer, on whatever thread the handler gives it.
  std::optional<Response> answer(const Request& req, Later later);

 public:
  struct Impl;  // the event loop and its sockets, private to server.cpp

 private:
  int serve(bool handle_signals);

  std::string host_;
  int port_;
  std::vector<std::pair<std::pair<bhttp::verb, std::string>, Handler>> routes_;
  std::vector<std::pair<std::string, Handler>> mounts_;
  std::vector<std::pair<std::pair<bhttp::verb, std::string>, LaterHandler>> later_routes_;
  std::function<void()> startup_;
  std::function<void()> shutdown_;
  std::function<std::optional<Response>(const Request&)> guard_;
  std::atomic<int> bound_port_{0};
  std::unique_ptr<Impl> impl_;
  std::thread background_;
};

}  // namespace barkline::http
