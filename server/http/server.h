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

struct ReplyState;  // private to server.cpp

// An answer that is not ready when its handler returns. Either send() once
// (a deferred answer), or open() a stream and push() pieces of its body until
// close(). Copies share one answer; every call is safe from any thread, and
// the bytes are written on the event loop in the order given.
class Reply {
 public:
  explicit Reply(std::shared_ptr<ReplyState> state) : s_(std::move(state)) {}

  // The whole answer, finished as direct answers are (keep-alive, length,
  // no body for HEAD). Later calls are ignored.
  void send(Response res) const;
  // Sends `head`'s status line and headers and keeps the answer open: its
  // body is what push() gives, chunked for HTTP/1.1, and the connection ends
  // with the stream. For HEAD only the header goes out.
  void open(Response head) const;
  // Adds `bytes` to the open stream's body; false once the stream has ended
  // (client gone, server stopping, or too far behind: a client that does not
  // read is dropped rather than buffered without end).
  bool push(std::string bytes) const;
  // The same for bytes shared by many streams (one text told to every open
  // page): written from the shared buffer itself, never copied.
  bool push(std::shared_ptr<const std::string> bytes) const;
  // push() of one shared text to many streams of one server, in one turn of
  // its event loop; the streams that have ended are taken out of `replies`.
  static void push_all(std::vector<Reply>& replies,
                       const std::shared_ptr<const std::string>& bytes);
  // Ends the stream in order (the last chunk), after what was pushed.
  void close() const;
  bool ended() const;
  // Bytes pushed that the connection has not yet taken: a stream that can
  // skip a piece (a newer picture replaces it) skips it for a slow client.
  std::size_t queued() const;

 private:
  std::shared_ptr<ReplyState> s_;
};

// Given the request and its Reply; answers through the Reply, now or later.
using AsyncHandler = std::function<void(const Request&, Reply)>;

// Small answers shared by the routes.
Response text_answer(unsigned version, bhttp::status status, std::string body,
                     const char* content_type = nullptr);
Response json_answer(unsigned version, bhttp::status status, std::string body);
// A kept JSON text, sent without a copy.
Response json_answer(unsigned version, bhttp::status status,
                     std::shared_ptr<const std::string> body);

// The server's own answer to a path it does not know.
Response not_found_answer(unsigned version);

using RequestParser = bhttp::request_parser<bhttp::string_body>;
// The size limits every connection puts on a request.
void limit_request(RequestParser& parser);

// The request path without its query string.
std::string_view path_of(const Request& req);

// An HTTP/1.1 server on one event-loop thread: handlers run one at a time,
// except controls, which run in order on a worker of their own and answer
// when done, so that a slow control (a camera that takes seconds to open)
// holds up only its own connection.
// Routes match on method and path (the query string is ignored); a path with
// no route answers 404, a known path with another method 405.
class HttpServer {
 public:
  // Listens on host:port over TCP; an empty host listens on no TCP port (a
  // Unix socket only, see listen_unix).
  HttpServer(std::string host, int port);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void route(bhttp::verb method, std::string path, Handler handler);
  // A route answered through a Reply (a stream, or an answer given later);
  // the connection reads nothing more until the answer is done.
  void route_async(bhttp::verb method, std::string path, AsyncHandler handler);
  // A control: the handler runs off the event loop on the server's one
  // control worker, controls in their order of arrival, and its answer is
  // sent when it returns. Other routes are served meanwhile.
  void route_control(bhttp::verb method, std::string path, Handler handler);
  // Answers GET and HEAD for every path under `prefix` (for example "/static/").
  void mount(std::string prefix, Handler handler);
  // Serves on a Unix socket at `path` too (a proxy on the same machine then
  // needs no TCP connection per request). The file is made with `mode`; with
  // its folder, that decides who may connect, so the folder must exist and be
  // writable by its owner only. A socket file nobody answers on (left by an
  // earlier run) is replaced; anything else there makes run() fail. The file
  // is removed when the server ends. Call before run().
  void listen_unix(std::string path, unsigned mode = 0660);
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
  // runs the shutdown hook. Returns 0, or 1 when the port (or the Unix
  // socket) could not be bound
  // (then neither hook runs).
  int run();
  // Serves on a background thread without signal handling (embedded run).
  void start_background();
  // Asks the server to shut down in order; safe from any thread.
  void stop();
  // The port actually bound (useful with port 0 in tests); 0 until bound.
  int bound_port() const { return bound_port_.load(); }

  // The whole answer a connection sends for `req`: routed, keep-alive and
  // length set, and no body for HEAD.
  Response answer(const Request& req);

 private:
  struct Impl;  // the event loop and its sockets, private to server.cpp
  // Runs one request through the router; an answer given later is waited
  // for, and a stream gives only its head.
  Response dispatch(const Request& req);
  // Accepts connections on `acceptor` (TCP or the Unix socket) on the event
  // loop until the server stops; `pause` spaces out retries after a failure.
  template <class AnyAcceptor, class Timer>
  static void accept_loop(Impl& im, HttpServer& server, AnyAcceptor& acceptor, Timer& pause);
  int serve(bool handle_signals);
  struct Routed {
    std::optional<Response> res;
    const AsyncHandler* async = nullptr;
  };
  // The guard, then the route: an answer, or the asynchronous handler to run.
  Routed route_request(const Request& req);
  friend class Session;

  // First made, last destroyed: the routes' handlers (and what they own)
  // go before the event loop that their replies post to.
  std::unique_ptr<Impl> impl_;
  std::string host_;
  int port_;
  std::string unix_path_;
  unsigned unix_mode_ = 0660;
  struct Route {
    bhttp::verb method;
    std::string path;
    Handler handler;
    AsyncHandler async;
  };
  std::vector<Route> routes_;
  std::vector<std::pair<std::string, Handler>> mounts_;
  std::function<void()> startup_;
  std::function<void()> shutdown_;
  std::function<std::optional<Response>(const Request&)> guard_;
  std::atomic<int> bound_port_{0};
  std::thread background_;
};

}  // namespace barkline::http
