#include "http/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <type_traits>

#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include "core/log.h"

namespace barkline::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Request bodies of this API are a few bytes of JSON.
constexpr std::uint64_t kBodyLimit = 64 * 1024;
// Request line and headers; room for the cookies a relay's domain may carry.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// The most of a file sent in one turn of the event loop.
constexpr std::uint64_t kFileStep = 1024 * 1024;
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

Response json_answer(unsigned version, bhttp::status status,
                     std::shared_ptr<const std::string> body) {
  Response res{status, version};
  res.set(bhttp::field::content_type, "application/json");
  res.body().set_shared(std::move(body));
  return res;
}

Response not_found_answer(unsigned version) {
  return json_answer(version, bhttp::status::not_found, "{\"detail\":\"Not Found\"}");
}

std::string_view path_of(const Request& req) {
  std::string_view target(req.target().data(), req.target().size());
  auto q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// The most of a stream's body waiting to be written before its client counts
// as gone: a page that stopped reading is dropped, not buffered without end.
constexpr std::size_t kStreamBacklog = 4 * 1024 * 1024;

using Clock = std::chrono::steady_clock;
// Sockets bound to the io_context's own executor: no type-erased executor
// on every operation.
using Executor = asio::io_context::executor_type;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using LocalAcceptor = asio::basic_socket_acceptor<asio::local::stream_protocol, Executor>;
// A connection over TCP or a Unix socket: sessions do the same either way.
using Socket = asio::basic_stream_socket<asio::generic::stream_protocol, Executor>;

// Runs the controls one after another, in the order they were posted, on a
// thread of its own (started at the first control).
class ControlWorker {
 public:
  ~ControlWorker() { finish(); }
  void post(std::function<void()> job) {
    std::lock_guard lock(m_);
    if (stopped_) return;
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.notify_one();
  }
  // Drops what has not started, waits for the control under way.
  void finish() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(m_);
      stopped_ = true;
      dropped.swap(jobs_);
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
        if (stopped_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::thread thread_;
};

struct HttpServer::Impl {
  asio::io_context ioc{1};
  ControlWorker controls;
  Acceptor acceptor{ioc.get_executor()};
  LocalAcceptor local_acceptor{ioc.get_executor()};
  // The Unix socket file this server made (removed at the end if it is still
  // that one).
  dev_t local_dev = 0;
  ino_t local_ino = 0;
  std::optional<asio::signal_set> signals;
  // One timer closes the connections whose deadline has passed, instead of
  // a timer per read.
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor> sweep{ioc.get_executor()};
  // Holds the accept loop back after an accept error (out of descriptors).
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor> accept_pause{
      ioc.get_executor()};
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor> local_accept_pause{
      ioc.get_executor()};
  bool accept_failing = false;
  std::list<std::weak_ptr<class Session>> sessions;
  bool stopping = false;
};

namespace {

void fail(beast::error_code ec, const char* what) {
  // Ordinary ends of a connection are not worth a line.
  if (ec == asio::error::operation_aborted || ec == bhttp::error::end_of_stream ||
      ec == asio::error::connection_reset || ec == asio::error::eof ||
      ec == beast::error::timeout || ec == asio::error::broken_pipe ||
      ec == asio::error::bad_descriptor)
    return;
  http_log(std::string(what) + ": " + ec.message());
}

// The status line and header fields of an answer, as sent.
std::string head_of(const Response& res) {
  std::string head;
  head.reserve(256);
  head += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(res.result_int());
  head += ' ';
  head.append(res.reason().data(), res.reason().size());
  head += "\r\n";
  for (const auto& f : res) {
    head.append(f.name_string().data(), f.name_string().size());
    head += ": ";
    head.append(f.value().data(), f.value().size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

class Session;

// One answer given through a Reply. `session` is touched on the loop only:
// it keeps the connection alive while its answer is awaited, and is let go
// when the answer is done or the connection closes.
struct ReplyState {
  ReplyState(asio::io_context& ioc, std::shared_ptr<Session> session, unsigned version, bool head,
             bool keep_alive)
      : ioc(ioc),
        session(std::move(session)),
        version(version),
        head(head),
        keep_alive(keep_alive) {}
  enum Phase { kWaiting, kStreaming, kDone };
  asio::io_context& ioc;
  std::shared_ptr<Session> session;
  const unsigned version;
  const bool head;
  const bool keep_alive;
  std::atomic<int> phase{kWaiting};
  // Set when the answer goes to a caller rather than a connection (answer()
  // outside the loop): the whole answer, or a stream's head.
  std::function<void(Response)> direct;
  std::atomic<std::size_t> backlog{0};  // bytes pushed, not yet handed to the socket
};

// Finishes an answer for its request: keep-alive, length, and no body for HEAD.
static void finish_answer(Response& res, bool head, bool keep_alive) {
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (head) {
    auto length = res.has_content_length() ? res[bhttp::field::content_length] : "0";
    std::string len(length);
    res.body() = {};
    res.set(bhttp::field::content_length, len);
  }
}

// One connection. Owned by the shared_ptrs that its pending operations hold;
// it ends when the last read or write completes without starting another.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket&& socket, HttpServer& server) : socket_(std::move(socket)), server_(server) {}

  ~Session() { end_reply(); }

  void start() { read(); }
  void close() {
    beast::error_code ec;
    // A stream ends with its last chunk when it can go out at once (the
    // service stopping), so the client sees an orderly end.
    if (streaming_ && chunked_ && !writing_ && !terminated_ && socket_.is_open()) {
      terminated_ = true;
      (void)::send(socket_.native_handle(), "0\r\n\r\n", 5, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    end_reply();
  }

  // The answer a Reply gave later; the connection then goes on as usual.
  void deferred_answer(std::shared_ptr<Response> res) {
    auto st = std::exchange(reply_, nullptr);
    if (!st || !socket_.is_open()) return;
    finish_answer(*res, st->head, st->keep_alive);
    write(std::move(res));
  }

  void stream_open(Response head) {
    if (!reply_ || !socket_.is_open()) return;
    streaming_ = true;
    head.keep_alive(false);
    head.body() = {};
    if (reply_->version >= 11 && !reply_->head) {
      head.chunked(true);
      chunked_ = true;
    }
    head_ = head_of(head);
    writing_ = true;
    deadline_ = Clock::now() + kIdleTimeout;
    asio::async_write(socket_, asio::buffer(head_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) return self->fail_write(ec);
                        if (self->reply_ && self->reply_->head) return self->close();
                        self->watch_peer();
                        self->pump();
                      });
  }

  void stream_piece(std::shared_ptr<const std::string> bytes) {
    if (!streaming_ || !socket_.is_open()) return;
    out_.push_back(std::move(bytes));
    pump();
  }

  void stream_close() {
    if (!socket_.is_open()) return;
    closing_ = true;
    if (!streaming_) return close();
    pump();
  }
  // Called by the sweep: a connection idle (or lingering) past its deadline.
  void close_if_due(Clock::time_point now) {
    if (now >= deadline_) close();
  }

 private:
  void read() {
    parser_.emplace();
    limit_request(*parser_);
    deadline_ = Clock::now() + kIdleTimeout;
    bhttp::async_read(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      return send_error(bhttp::status::payload_too_large, "{\"detail\":\"Request Too Large\"}");
    }
    if (ec == bhttp::error::header_limit) {
      return send_error(bhttp::status::request_header_fields_too_large,
                        "{\"detail\":\"Request Header Fields Too Large\"}");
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
    auto routed = server_.route_request(req);
    if (routed.res) {
      finish_answer(*routed.res, req.method() == bhttp::verb::head, req.keep_alive());
      return write(std::make_shared<Response>(std::move(*routed.res)));
    }
    // Answered later: nothing more is read until then, and no deadline
    // applies while the answer is being made.
    deadline_ = Clock::time_point::max();
    reply_ = std::make_shared<ReplyState>(server_.impl_->ioc, shared_from_this(), req.version(),
                                          req.method() == bhttp::verb::head, req.keep_alive());
    Reply reply(reply_);
    try {
      (*routed.async)(req, reply);
    } catch (const std::exception& e) {
      http_log(std::string(req.method_string()) + " " + std::string(path_of(req)) +
               " failed: " + e.what());
      reply.send(text_answer(req.version(), bhttp::status::internal_server_error,
                             "Internal Server Error", "text/plain; charset=utf-8"));
    }
  }

  // The connection no longer waits for its Reply: the Reply's later calls do
  // nothing, and the connection is let go.
  void end_reply() {
    if (!reply_) return;
    auto st = std::move(reply_);
    st->phase = ReplyState::kDone;
    // Let go last: it may be what keeps this connection alive.
    auto self = std::move(st->session);
  }

  // While streaming, the client sends nothing we want; reading tells us when
  // it goes away.
  void watch_peer() {
    socket_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->watch_peer();
                            });
  }

  // Writes everything pushed so far as one chunk, in one gathered write
  // straight from the pushed buffers, then the next.
  void pump() {
    if (writing_ || !socket_.is_open()) return;
    wbufs_.clear();
    writing_pieces_.clear();
    if (out_.empty()) {
      if (!closing_) {
        deadline_ = Clock::time_point::max();
        return;
      }
      if (!chunked_ || terminated_) return close();
      terminated_ = true;
      wbufs_.emplace_back("0\r\n\r\n", 5);
    } else {
      std::size_t size = 0;
      for (auto& piece : out_) size += piece->size();
      writing_pieces_.swap(out_);
      if (reply_) reply_->backlog -= size;
      if (chunked_) {
        int n = std::snprintf(chunk_head_, sizeof chunk_head_, "%zx\r\n", size);
        wbufs_.emplace_back(chunk_head_, static_cast<std::size_t>(n));
      }
      for (auto& piece : writing_pieces_) wbufs_.emplace_back(piece->data(), piece->size());
      if (chunked_) wbufs_.emplace_back("\r\n", 2);
    }
    writing_ = true;
    // A client that stops reading is closed once no byte has gone out for
    // the idle time.
    deadline_ = Clock::now() + kIdleTimeout;
    asio::async_write(socket_, wbufs_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) return self->fail_write(ec);
                        self->pump();
                      });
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
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    deadline_ = Clock::now() + std::chrono::seconds(2);
    socket_.async_read_some(asio::buffer(drain_),
                            [self = shared_from_this()](beast::error_code e, std::size_t) {
                              if (e) return self->close();
                              self->linger();
                            });
  }

  void write(std::shared_ptr<Response> res) {
    // A client that stops reading is closed once no byte has gone out for
    // the idle time; file answers move the deadline on as they progress.
    deadline_ = Clock::now() + kIdleTimeout;
    head_ = head_of(*res);
#ifdef __linux__
    // Bytes that go before the file's (a rewritten WAV header) join the header.
    if (res->body().file) head_ += res->body().head;
#endif
    if (!res->body().file) {
      // Header and text in one write.
      const std::string_view text = res->body().view();
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head_),
                                             asio::buffer(text.data(), text.size())};
      asio::async_write(socket_, bufs,
                        [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                          if (ec) return self->fail_write(ec);
                          self->written(*res);
                        });
      return;
    }
#ifdef __linux__
    write_with_sendfile(std::move(res));
#else
    write_file_pieces(std::move(res));
#endif
  }

  void fail_write(beast::error_code ec) {
    fail(ec, "write");
    close();
  }

  void written(const Response& res) {
    if (lingering_) return linger();
    if (!res.keep_alive()) return close();
    read();
  }

  // A file body read and sent in bounded pieces (AnswerBody's writer).
  void write_file_pieces(std::shared_ptr<Response> res) {
    auto sr = std::make_shared<bhttp::response_serializer<AnswerBody>>(*res);
    bhttp::async_write(socket_, *sr,
                       [self = shared_from_this(), res, sr](beast::error_code ec, std::size_t) {
                         if (ec) return self->fail_write(ec);
                         self->written(*res);
                       });
  }

#ifdef __linux__
  // A file body goes from the page cache to the socket without passing
  // through our memory: the header, held back until the file's first bytes
  // join it, then sendfile() in pieces.
  void write_with_sendfile(std::shared_ptr<Response> res) {
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    const std::uint64_t offset = res->body().offset, length = res->body().length;
    // MSG_MORE holds the header back for the file's first bytes; with no
    // bytes to follow it would hold it for the kernel's 200 ms instead.
    const int more = length > 0 ? MSG_MORE : 0;
    ssize_t n = ::send(socket_.native_handle(), head_.data(), head_.size(), more | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(head_.size())) return send_file(std::move(res), offset, length);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return fail_write(beast::error_code(errno, beast::system_category()));
    }
    std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0;
    asio::async_write(socket_, asio::buffer(head_.data() + done, head_.size() - done),
                      [self = shared_from_this(), res](beast::error_code e, std::size_t) {
                        if (e) return self->fail_write(e);
                        self->send_file(res, res->body().offset, res->body().length);
                      });
  }

  void send_file(std::shared_ptr<Response> res, std::uint64_t offset, std::uint64_t remain) {
    const int in = res->body().file->native_handle();
    std::uint64_t this_turn = 0;
    while (remain > 0) {
      off_t at = static_cast<off_t>(offset);
      ssize_t n = ::sendfile(socket_.native_handle(), in, &at,
                             static_cast<std::size_t>(std::min<std::uint64_t>(remain, kFileStep)));
      if (n > 0) {
        deadline_ = Clock::now() + kIdleTimeout;
        offset += static_cast<std::uint64_t>(n);
        remain -= static_cast<std::uint64_t>(n);
        this_turn += static_cast<std::uint64_t>(n);
        if (remain > 0 && this_turn >= kFileStep) {
          // Let the other connections have a turn.
          asio::post(socket_.get_executor(), [self = shared_from_this(), res, offset, remain] {
            self->send_file(res, offset, remain);
          });
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this(), res, offset, remain](beast::error_code e) {
                             if (e) return self->fail_write(e);
                             self->send_file(res, offset, remain);
                           });
        return;
      }
      // The file shrank under us (n == 0) or the peer went away: the
      // promised length cannot be kept, so the connection ends here.
      return fail_write(n == 0 ? beast::error_code(bhttp::error::short_read)
                               : beast::error_code(errno, beast::system_category()));
    }
    written(*res);
  }
#endif

  Socket socket_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  HttpServer& server_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::string head_;
  bool lingering_ = false;
  char drain_[4096];
  // The answer awaited from a Reply, and the state of a stream.
  std::shared_ptr<ReplyState> reply_;
  bool streaming_ = false, chunked_ = false, writing_ = false, closing_ = false,
       terminated_ = false;
  // Pushed and not yet written; being written (kept alive until done).
  std::vector<std::shared_ptr<const std::string>> out_, writing_pieces_;
  std::vector<asio::const_buffer> wbufs_;
  char chunk_head_[20];
};

void Reply::send(Response res) const {
  int waiting = ReplyState::kWaiting;
  if (!s_->phase.compare_exchange_strong(waiting, ReplyState::kDone)) return;
  if (s_->direct) return s_->direct(std::move(res));
  asio::post(s_->ioc, [st = s_, res = std::make_shared<Response>(std::move(res))]() mutable {
    if (auto s = std::exchange(st->session, nullptr)) s->deferred_answer(std::move(res));
  });
}

void Reply::open(Response head) const {
  int waiting = ReplyState::kWaiting;
  if (s_->direct) {
    if (s_->phase.compare_exchange_strong(waiting, ReplyState::kDone)) s_->direct(std::move(head));
    return;
  }
  if (!s_->phase.compare_exchange_strong(waiting, ReplyState::kStreaming)) return;
  asio::post(s_->ioc, [st = s_, head = std::make_shared<Response>(std::move(head))]() mutable {
    if (st->session) st->session->stream_open(std::move(*head));
  });
}

bool Reply::push(std::string bytes) const {
  return push(std::make_shared<const std::string>(std::move(bytes)));
}

namespace {

// Counts `size` more bytes queued on a stream; false when it has ended, or
// has fallen too far behind and is ended now, without what is queued.
bool queue_on(const std::shared_ptr<ReplyState>& st, std::size_t size) {
  if (st->phase.load() != ReplyState::kStreaming) return false;
  if (st->backlog.fetch_add(size) + size > kStreamBacklog) {
    st->phase = ReplyState::kDone;
    asio::post(st->ioc, [st] {
      if (auto s = st->session) s->close();
    });
    return false;
  }
  return true;
}

}  // namespace

bool Reply::push(std::shared_ptr<const std::string> bytes) const {
  if (bytes->empty()) return s_->phase.load() == ReplyState::kStreaming;
  if (!queue_on(s_, bytes->size())) return false;
  asio::post(s_->ioc, [st = s_, bytes = std::move(bytes)]() mutable {
    if (st->session) st->session->stream_piece(std::move(bytes));
  });
  return true;
}

void Reply::push_all(std::vector<Reply>& replies, const std::shared_ptr<const std::string>& bytes) {
  std::vector<std::shared_ptr<ReplyState>> taken;
  taken.reserve(replies.size());
  std::erase_if(replies, [&](const Reply& r) {
    if (bytes->empty()) return r.s_->phase.load() != ReplyState::kStreaming;
    if (!queue_on(r.s_, bytes->size())) return true;
    taken.push_back(r.s_);
    return false;
  });
  if (taken.empty()) return;
  auto& ioc = taken.front()->ioc;
  asio::post(ioc, [taken = std::move(taken), bytes] {
    for (auto& st : taken) {
      if (st->session) st->session->stream_piece(bytes);
    }
  });
}

void Reply::close() const {
  int phase = s_->phase.exchange(ReplyState::kDone);
  if (phase == ReplyState::kDone || s_->direct) return;
  asio::post(s_->ioc, [st = s_] {
    if (auto s = st->session) s->stream_close();
  });
}

bool Reply::ended() const {
  return s_->phase.load() == ReplyState::kDone;
}

std::size_t Reply::queued() const {
  return s_->backlog.load();
}

HttpServer::HttpServer(std::string host, int port)
    : impl_(std::make_unique<Impl>()), host_(std::move(host)), port_(port) {}

HttpServer::~HttpServer() {
  stop();
  if (background_.joinable()) background_.join();
}

void HttpServer::route(bhttp::verb method, std::string path, Handler handler) {
  routes_.push_back({method, std::move(path), std::move(handler), {}});
}

void HttpServer::route_async(bhttp::verb method, std::string path, AsyncHandler handler) {
  routes_.push_back({method, std::move(path), {}, std::move(handler)});
}

namespace {

Response failed(const Request& req, const char* what) {
  http_log(std::string(req.method_string()) + " " + std::string(path_of(req)) + " failed: " + what);
  return text_answer(req.version(), bhttp::status::internal_server_error, "Internal Server Error",
                     "text/plain; charset=utf-8");
}

}  // namespace

void HttpServer::route_control(bhttp::verb method, std::string path, Handler handler) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  route_async(method, std::move(path), [this, h](const Request& req, Reply reply) {
    impl_->controls.post([h, req, reply] {
      try {
        reply.send((*h)(req));
      } catch (const std::exception& e) {
        reply.send(failed(req, e.what()));
      }
    });
  });
}

void HttpServer::mount(std::string prefix, Handler handler) {
  mounts_.emplace_back(std::move(prefix), std::move(handler));
}

void limit_request(RequestParser& parser) {
  parser.body_limit(kBodyLimit);
  parser.header_limit(kHeaderLimit);
}

Response HttpServer::answer(const Request& req) {
  Response res = dispatch(req);
  finish_answer(res, req.method() == bhttp::verb::head, req.keep_alive());
  return res;
}

Response HttpServer::dispatch(const Request& req) {
  auto routed = route_request(req);
  if (routed.res) return std::move(*routed.res);
  // Answered later: waits for it here (a stream gives its head only).
  auto done = std::make_shared<std::promise<Response>>();
  auto answered = done->get_future();
  auto st = std::make_shared<ReplyState>(impl_->ioc, nullptr, req.version(),
                                         req.method() == bhttp::verb::head, req.keep_alive());
  st->direct = [done](Response res) { done->set_value(std::move(res)); };
  Reply reply(st);
  try {
    (*routed.async)(req, reply);
  } catch (const std::exception& e) {
    reply.send(failed(req, e.what()));
  }
  if (answered.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
    return failed(req, "no answer");
  return answered.get();
}

HttpServer::Routed HttpServer::route_request(const Request& req) {
  const unsigned v = req.version();
  try {
    if (guard_) {
      if (auto refused = guard_(req)) return {std::move(*refused)};
    }
    std::string_view path = path_of(req);
    bhttp::verb method = req.method() == bhttp::verb::head ? bhttp::verb::get : req.method();
    std::string allowed;
    for (auto& r : routes_) {
      if (r.path != path) continue;
      if (r.method == method) {
        if (r.async) return {std::nullopt, &r.async};
        return {r.handler(req)};
      }
      if (!allowed.empty()) allowed += ", ";
      allowed += std::string(bhttp::to_string(r.method));
    }
    if (!allowed.empty()) {
      auto res =
          json_answer(v, bhttp::status::method_not_allowed, "{\"detail\":\"Method Not Allowed\"}");
      res.set(bhttp::field::allow, allowed);
      return {std::move(res)};
    }
    for (auto& [prefix, handler] : mounts_) {
      if (path.substr(0, prefix.size()) != prefix) continue;
      if (method != bhttp::verb::get) {
        auto res = json_answer(v, bhttp::status::method_not_allowed,
                               "{\"detail\":\"Method Not Allowed\"}");
        res.set(bhttp::field::allow, "GET, HEAD");
        return {std::move(res)};
      }
      return {handler(req)};
    }
    return {not_found_answer(v)};
  } catch (const std::exception& e) {
    return {failed(req, e.what())};
  }
}

template <class AnyAcceptor, class Timer>
void HttpServer::accept_loop(Impl& im, HttpServer& server, AnyAcceptor& acceptor, Timer& pause) {
  auto& sessions = im.sessions;
  acceptor.async_accept([&im, &acceptor, &pause, &server, &sessions](beast::error_code ec, auto s) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Usually out of descriptors: retrying at once would spin and flood
      // the log. Say it once, wait a little, then accept again.
      if (!im.accept_failing) fail(ec, "accept");
      im.accept_failing = true;
      pause.expires_after(std::chrono::milliseconds(200));
      pause.async_wait([&im, &server, &acceptor, &pause](beast::error_code e) {
        if (!e && !im.stopping) accept_loop(im, server, acceptor, pause);
      });
      return;
    }
    im.accept_failing = false;
    {
      if constexpr (std::is_same_v<decltype(s), asio::basic_stream_socket<tcp, Executor>>) {
        // Answers go out in several writes (header, file pieces); the last
        // one must not wait for the client's delayed acknowledgement.
        beast::error_code nd;
        s.set_option(tcp::no_delay(true), nd);
      }
      auto session = std::make_shared<Session>(Socket(std::move(s)), server);
      sessions.push_back(session);
      session->start();
    }
    accept_loop(im, server, acceptor, pause);
  });
}

namespace {

// The Unix socket at `path`, made with `mode` from the start (never wider for
// a moment), or -1 with `error` set. A socket file that nobody answers on is
// what an earlier run left behind, and is replaced; anything else at the path
// is left alone.
int bind_unix(const std::string& path, unsigned mode, std::string& error) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    error = "path empty or too long for a Unix socket";
    return -1;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto sys = [&](const char* what) {
    error = std::string(what) + ": " + std::strerror(errno);
    return -1;
  };
  // Who may connect is decided by the folder (traverse) and the file (write):
  // a folder others may write to could have the socket swapped under us.
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return sys("its folder");
  if (!S_ISDIR(st.st_mode)) return error = "its folder is not a folder", -1;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return error = "its folder " + folder + " is writable by group or others", -1;
  }
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return error = "something other than a socket is there", -1;
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return sys("socket");
    int r = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int why = errno;
    ::close(probe);
    if (r == 0) return error = "another server answers on it", -1;
    if (why != ECONNREFUSED) return errno = why, sys("the socket there");
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sys("removing the stale socket");
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sys("socket");
  // Linux makes the file with the socket's own mode (less the umask): set
  // before bind, the file is never more open than asked, even for a moment.
  // The umask may take more away: the mode is set again once it exists.
  if (::fchmod(fd, mode) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    sys("bind");
    ::close(fd);
    return -1;
  }
  if (::chmod(path.c_str(), mode) != 0 ||
      ::listen(fd, asio::socket_base::max_listen_connections) != 0) {
    sys("listen");
    ::unlink(path.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void HttpServer::listen_unix(std::string path, unsigned mode) {
  unix_path_ = std::move(path);
  unix_mode_ = mode;
}

int HttpServer::serve(bool handle_signals) {
  auto& im = *impl_;
  // The port is taken before the start-up hook: a port in use must fail
  // before a capture starts (a stray run folder, the devices opened, the
  // running instance's tunnel cleared away as stale).
  beast::error_code ec;
  if (!host_.empty()) {
    auto address = asio::ip::make_address(host_, ec);
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port_));
    if (!ec) im.acceptor.open(endpoint.protocol(), ec);
    if (!ec) im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) im.acceptor.bind(endpoint, ec);
    if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      http_log("could not listen on " + host_ + ":" + std::to_string(port_) + ": " + ec.message());
      return 1;
    }
    bound_port_ = im.acceptor.local_endpoint().port();
  }
  if (!unix_path_.empty()) {
    std::string why;
    int fd = bind_unix(unix_path_, unix_mode_, why);
    if (fd >= 0) im.local_acceptor.assign(asio::local::stream_protocol(), fd, ec);
    if (fd < 0 || ec) {
      if (fd >= 0) ::close(fd);
      http_log("could not listen on " + unix_path_ + ": " + (ec ? ec.message() : why));
      im.acceptor.close(ec);
      return 1;
    }
    struct stat st {};
    if (::stat(unix_path_.c_str(), &st) == 0) {
      im.local_dev = st.st_dev;
      im.local_ino = st.st_ino;
    }
  }

  // Signals are caught before the hook too: a stop that arrives while the
  // capture starts waits in the set and is honoured as soon as the loop runs.
  if (handle_signals) {
    im.signals.emplace(im.ioc, SIGINT, SIGTERM);
    im.signals->async_wait([this](beast::error_code e, int) {
      if (!e) stop();
    });
  }
  // Connections that arrive meanwhile wait in the backlog: requests are
  // served only once the hook is done.
  if (startup_) startup_();

  if (im.acceptor.is_open()) accept_loop(im, *this, im.acceptor, im.accept_pause);
  if (im.local_acceptor.is_open()) accept_loop(im, *this, im.local_acceptor, im.local_accept_pause);
  // Once a second: close connections past their deadline, forget ended ones.
  struct Sweep {
    Impl& im;
    void operator()() const {
      im.sweep.expires_after(std::chrono::seconds(1));
      im.sweep.async_wait([im = &im](beast::error_code ec) {
        if (ec || im->stopping) return;
        auto now = Clock::now();
        for (auto it = im->sessions.begin(); it != im->sessions.end();) {
          if (auto s = it->lock()) {
            s->close_if_due(now);
            ++it;
          } else {
            it = im->sessions.erase(it);
          }
        }
        Sweep{*im}();
      });
    }
  };
  Sweep{im}();
  im.ioc.run();
  // The control under way ends before the shutdown hook (it may be a
  // capture start); those not yet begun are dropped with their connections.
  im.controls.finish();
  // The socket file goes with the server, unless another has taken its place.
  if (!unix_path_.empty()) {
    struct stat st {};
    if (::stat(unix_path_.c_str(), &st) == 0 && st.st_dev == im.local_dev &&
        st.st_ino == im.local_ino)
      ::unlink(unix_path_.c_str());
  }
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
    im.local_acceptor.close(ec);
    if (im.signals) im.signals->cancel(ec);
    im.sweep.cancel();
    im.accept_pause.cancel();
    im.local_accept_pause.cancel();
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
