#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http_client.h"

using namespace barkline::http;

namespace {

// A server on a free port, embedded on its own thread.
struct Running {
  HttpServer server{"127.0.0.1", 0};
  std::atomic<int> startups{0}, shutdowns{0};

  Running() {
    server.route(bhttp::verb::get, "/hello", [](const Request& req) {
      return text_answer(req.version(), bhttp::status::ok, "hi", "text/plain");
    });
    server.route(bhttp::verb::post, "/echo", [](const Request& req) {
      return json_answer(req.version(), bhttp::status::ok, req.body());
    });
    server.route(bhttp::verb::get, "/boom",
                 [](const Request&) -> Response { throw std::runtime_error("kaput"); });
    server.on_startup([this] { ++startups; });
    server.on_shutdown([this] { ++shutdowns; });
    server.start_background();
    for (int i = 0; i < 500 && server.bound_port() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int port() const { return server.bound_port(); }
};

}  // namespace

TEST(HttpServer, RoutingAnswers) {
  Running r;
  ASSERT_NE(r.port(), 0);
  EXPECT_EQ(r.startups, 1);
  RawClient c(r.port());
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 200, "hi"},
      {"GET /hello?t=123 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "hi"},
      {"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", 404, "{\"detail\":\"Not Found\"}"},
      {"POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
       "{\"detail\":\"Method Not Allowed\"}"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n{\"a\":1}", 200, "{\"a\":1}"},
      {"GET /boom HTTP/1.1\r\nHost: x\r\n\r\n", 500, "Internal Server Error"},
  };
  testing::internal::CaptureStdout();
  for (const auto& cs : cases) {
    c.send(cs.request);  // all on one keep-alive connection
    auto a = c.read();
    EXPECT_EQ(a.status, cs.status) << cs.request;
    EXPECT_EQ(a.body, cs.body) << cs.request;
  }
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("kaput"), std::string::npos);  // the failure is logged, once
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

  c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "2");
  EXPECT_EQ(c.get("/hello").body, "hi");  // nothing stray after the HEAD answer
}

TEST(HttpServer, OversizeBodyAndGarbage) {
  Running r;
  {
    RawClient c(r.port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" +
           std::string(70000, 'x'));
    EXPECT_EQ(c.read().status, 413);
  }
  {
    RawClient c(r.port());
    c.send("GARBAGE\x01\x02 nonsense\r\n\r\n");
    EXPECT_EQ(c.read().status, 400);
  }
  {
    RawClient c(r.port());
    c.send("GET /hello HTTP/1.1\r\nContent-Length: banana\r\n\r\n");
    EXPECT_EQ(c.read().status, 400);
  }
  RawClient after(r.port());
  EXPECT_EQ(after.get("/hello").status, 200);  // still serving
}

TEST(HttpServer, ManyKeepAliveConnectionsAtOnce) {
  Running r;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 64; ++i) clients.push_back(std::make_unique<RawClient>(r.port()));
  for (int round = 0; round < 3; ++round) {
    // Every connection stays open between rounds, as a browser's do.
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      auto a = (*it)->get("/hello");
      ASSERT_EQ(a.status, 200);
    }
  }
}

TEST(HttpServer, StopRunsShutdownHookAndBindFailureTouchesNothing) {
  auto r = std::make_unique<Running>();
  int port = r->port();
  EXPECT_EQ(r->startups, 1);
  HttpServer second("127.0.0.1", port);
  std::atomic<int> up{0}, down{0};
  second.on_startup([&] { ++up; });
  second.on_shutdown([&] { ++down; });
  testing::internal::CaptureStdout();
  EXPECT_EQ(second.run(), 1);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("could not listen"), std::string::npos) << log;
  // The port is taken before the start-up hook: nothing was started, so
  // there is nothing to stop.
  EXPECT_EQ(up, 0);
  EXPECT_EQ(down, 0);

  r->server.stop();
  for (int i = 0; i < 500 && r->shutdowns == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(r->shutdowns, 1);
}

TEST(HttpServer, StopSignalledDuringTheStartupHookIsHonouredAfterIt) {
  for (int sig : {SIGTERM, SIGINT}) {
    HttpServer server("127.0.0.1", 0);
    std::vector<std::string> events;
    bool listening_in_hook = false;
    server.route(bhttp::verb::get, "/hello", [](const Request& req) {
      return text_answer(req.version(), bhttp::status::ok, "hi", "text/plain");
    });
    server.on_startup([&] {
      listening_in_hook = server.bound_port() != 0;
      // The stop arrives while the hook is still busy (a capture starting).
      ::raise(sig);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      events.push_back("started");
    });
    server.on_shutdown([&] { events.push_back("stopped"); });
    EXPECT_EQ(server.run(), 0) << sig;
    EXPECT_TRUE(listening_in_hook);
    EXPECT_EQ(events, (std::vector<std::string>{"started", "stopped"})) << sig;
  }
}

TEST(HttpServer, OutOfDescriptorsNeitherSpinsNorFloodsTheLog) {
#ifdef BARKLINE_SANITIZE
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own to report";
#endif
  Running r;
  testing::internal::CaptureStdout();  // needs a descriptor: before the limit
  // Client sockets made while descriptors are still free, connected once
  // none are left, so the server's accept is what runs out.
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  std::vector<int> clients = fds;
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(*std::max_element(fds.begin(), fds.end()) + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fds.push_back(fd);  // fill the gaps
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(r.port()));
  for (int c : clients) ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  for (int fd : fds) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[http] accept: "), std::string::npos) << "the limit was never reached";
  EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 2) << log.substr(0, 400);
  RawClient after(r.port());  // serving again once descriptors are free
  EXPECT_EQ(after.get("/hello").status, 200);
}

// Controls run in order off the event loop and answer when done; other
// routes are served meanwhile, and the control's connection goes on with
// keep-alive afterwards.
TEST(HttpServer, ControlsAnswerLaterInOrderWithoutHoldingOthers) {
  HttpServer server{"127.0.0.1", 0};
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  std::vector<std::string> done;
  server.route(bhttp::verb::get, "/hello", [](const Request& req) {
    return text_answer(req.version(), bhttp::status::ok, "hi", "text/plain");
  });
  server.route_control(bhttp::verb::post, "/slow", [&](const Request& req) {
    std::unique_lock lock(m);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    done.push_back(req.body());
    return text_answer(req.version(), bhttp::status::ok, "slow " + req.body(), "text/plain");
  });
  server.start_background();
  for (int i = 0; i < 500 && server.bound_port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int port = server.bound_port();

  RawClient first(port), second(port);
  first.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n1");
  // The second arrives once the first is under way (two connections have no
  // order of their own); it waits behind it.
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered == 1; }));
  }
  second.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n2");
  // Served while both controls wait, on its own connection and as HEAD.
  RawClient other(port);
  EXPECT_EQ(other.get("/hello").body, "hi");
  other.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = other.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "2");
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(done.empty());
    open = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.read().body, "slow 1");
  EXPECT_EQ(second.read().body, "slow 2");
  EXPECT_EQ(done, (std::vector<std::string>{"1", "2"}));
  // The connection reads its next request after a later answer.
  EXPECT_EQ(first.get("/hello").body, "hi");
  // Outside a connection (the fuzzer's way in) the later answer is waited for.
  Request req{bhttp::verb::post, "/slow", 11};
  req.body() = "3";
  req.prepare_payload();
  EXPECT_EQ(server.answer(req).body().view(), "slow 3");
  server.stop();
}

// A stream: the header at once, pushed pieces as chunks in order, the last
// chunk at close(); HTTP/1.0 gets the bare body up to the end of the
// connection; a client that leaves ends the stream for the pusher.
TEST(HttpServer, StreamingAnswers) {
  HttpServer server{"127.0.0.1", 0};
  std::mutex m;
  std::vector<Reply> replies;
  server.route_async(bhttp::verb::get, "/stream", [&](const Request& req, Reply reply) {
    Response head{bhttp::status::ok, req.version()};
    head.set(bhttp::field::content_type, "text/event-stream");
    reply.open(std::move(head));
    reply.push("first\n");
    std::lock_guard lock(m);
    replies.push_back(reply);
  });
  server.start_background();
  for (int i = 0; i < 500 && server.bound_port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int port = server.bound_port();
  auto reply_count = [&] {
    std::lock_guard lock(m);
    return replies.size();
  };

  RawClient c11(port);
  c11.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = c11.read();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
  for (int i = 0; i < 500 && reply_count() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(reply_count(), 1u);
  Reply r = replies[0];
  EXPECT_TRUE(r.push("second\n"));
  r.close();
  EXPECT_TRUE(r.ended());
  EXPECT_FALSE(r.push("too late"));
  std::string body;
  while (!c11.closed()) {
  }
  // What came after the header: chunks of the pieces in order (pieces
  // waiting together share a chunk), then the last chunk.
  body = c11.read_rest();
  std::string decoded;
  bool last = false;
  for (std::size_t at = 0; at < body.size() && !last;) {
    auto nl = body.find("\r\n", at);
    ASSERT_NE(nl, std::string::npos) << body;
    std::size_t n = std::stoul(body.substr(at, nl - at), nullptr, 16);
    ASSERT_EQ(body.substr(nl + 2 + n, 2), "\r\n") << body;
    decoded += body.substr(nl + 2, n);
    last = n == 0;
    at = nl + 4 + n;
  }
  EXPECT_TRUE(body.ends_with("\r\n0\r\n\r\n")) << body;
  EXPECT_TRUE(last) << body;
  EXPECT_EQ(decoded, "first\nsecond\n");

  {
    RawClient c10(port);
    c10.send("GET /stream HTTP/1.0\r\nHost: x\r\n\r\n");
    auto h = c10.read();
    EXPECT_EQ(h.status, 200);
    EXPECT_FALSE(h.has("Transfer-Encoding"));
    for (int i = 0; i < 500 && reply_count() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(reply_count(), 2u);
    replies[1].close();
    while (!c10.closed()) {
    }
    EXPECT_EQ(c10.read_rest(), "first\n");
    RawClient gone(port);
    gone.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    gone.read();
    for (int i = 0; i < 500 && reply_count() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(reply_count(), 3u);
  }
  // The client left: pushes soon say so.
  Reply left = replies[2];
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = !left.push("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ended);
  server.stop();
}

// A route answered later, from another thread: other connections are served
// meanwhile, the answer is finished as any other (HEAD has no body, the
// connection stays open), and the guard sees its requests first.
TEST(HttpServer, RoutesAnsweredLaterHoldUpNothingElse) {
  HttpServer server{"127.0.0.1", 0};
  std::mutex lock;
  using Later = std::function<void(Response)>;
  std::vector<Later> waiting;
  server.route(bhttp::verb::get, "/hello", [](const Request& req) {
    return text_answer(req.version(), bhttp::status::ok, "hi", "text/plain");
  });
  server.route_async(bhttp::verb::get, "/slow", [&](const Request& req, Reply reply) {
    std::lock_guard lk(lock);
    unsigned v = req.version();
    waiting.push_back([v, reply](Response) {
      reply.send(text_answer(v, bhttp::status::ok, "at last", "text/plain"));
    });
  });
  server.set_guard([](const Request& req) -> std::optional<Response> {
    if (req.find("X-Refuse") == req.end()) return std::nullopt;
    return text_answer(req.version(), bhttp::status::forbidden, "no", "text/plain");
  });
  server.start_background();
  for (int i = 0; i < 500 && server.bound_port() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto pending = [&] {
    std::lock_guard lk(lock);
    return waiting.size();
  };

  RawClient slow(server.bound_port()), head(server.bound_port()), other(server.bound_port());
  slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  head.send("HEAD /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 1000 && pending() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(pending(), 2u);
  // Both wait; another connection is answered meanwhile, and the guard
  // answers a later route's request itself.
  EXPECT_EQ(other.get("/hello").body, "hi");
  EXPECT_EQ(other.get("/slow", "X-Refuse: 1\r\n").status, 403);
  EXPECT_EQ(pending(), 2u);

  std::vector<Later> answer;
  {
    std::lock_guard lk(lock);
    answer.swap(waiting);
  }
  std::thread([&] {
    for (auto& later : answer) later(Response{});
  }).join();
  auto a = slow.read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "at last");
  auto h = head.read(true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_NE(h.head.find("Content-Length: 7"), std::string::npos) << h.head;
  // The connection goes on after a later answer.
  EXPECT_EQ(slow.get("/hello").body, "hi");
  server.stop();
}

namespace {

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

// One request over the Unix socket at `path`: the whole answer, or "" when
// the connection was refused (errno says why).
std::string unix_get(const std::string& path, const std::string& target) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = unix_address(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return "";
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return "";
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Whether uid/gid 65534 (nobody) may connect to the socket at `path`:
// the kernel's own permission check, from a child that drops root.
bool nobody_may_connect(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto a = unix_address(path);
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0
            : errno == EACCES                                             ? 1
                                                                          : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "child status " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A server on a Unix socket only (no TCP port), on its own thread; up once
// the socket answers, or failed (run() returned).
struct OnUnixSocket {
  HttpServer server{"", 0};
  std::atomic<int> result{-1};
  std::thread t;
  explicit OnUnixSocket(const std::string& path, unsigned mode = 0660) {
    server.route(bhttp::verb::get, "/hello", [](const Request& req) {
      return text_answer(req.version(), bhttp::status::ok, "hi", "text/plain");
    });
    server.listen_unix(path, mode);
    t = std::thread([this] { result = server.run(); });
    for (int i = 0; i < 1000 && result == -1 && unix_get(path, "/hello").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int finish() {
    server.stop();
    t.join();
    return result;
  }
};

std::string temp_folder(mode_t mode) {
  char tmpl[] = "/tmp/http-unix-XXXXXX";
  std::string d = ::mkdtemp(tmpl);
  ::chmod(d.c_str(), mode);
  return d;
}

}  // namespace

TEST(HttpServer, UnixSocketServesWithItsModeAndIsRemovedAtTheEnd) {
  auto dir = temp_folder(0755);
  std::string path = dir + "/s.sock";
  // A socket file an earlier run left behind (bound, then closed; nobody
  // answers on it) is replaced.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto a = unix_address(path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  {
    OnUnixSocket s(path);
    ASSERT_EQ(s.result, -1) << "did not start";
    std::string a = unix_get(path, "/hello");
    EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
    EXPECT_EQ(a.substr(a.size() - 2), "hi");
    EXPECT_EQ(s.server.bound_port(), 0) << "listened on TCP too";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // A second server on the same path finds it answered and leaves it be.
    HttpServer second("", 0);
    second.listen_unix(path);
    testing::internal::CaptureStdout();
    EXPECT_EQ(second.run(), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("another server answers"),
              std::string::npos);
    EXPECT_EQ(unix_get(path, "/hello").substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(s.finish(), 0);
  }
  struct stat st {};
  EXPECT_NE(::lstat(path.c_str(), &st), 0) << "socket file left behind";
  std::filesystem::remove_all(dir);
}

TEST(HttpServer, UnixSocketAdmitsOnlyWhomItsModeAndFolderAllow) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  struct Case {
    mode_t folder;
    unsigned mode;
    bool nobody;
  } cases[] = {
      {0755, 0660, false},  // the file keeps others out
      {0755, 0666, true},   // the file lets them in
      {0750, 0666, false},  // the folder keeps them out (owned by root's group)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.folder) + "/" + std::to_string(c.mode));
    auto dir = temp_folder(c.folder);
    std::string path = dir + "/s.sock";
    OnUnixSocket s(path, c.mode);
    ASSERT_EQ(s.result, -1) << "did not start";
    EXPECT_EQ(nobody_may_connect(path), c.nobody);
    EXPECT_EQ(unix_get(path, "/hello").substr(0, 12), "HTTP/1.1 200");  // its owner may
    EXPECT_EQ(s.finish(), 0);
    std::filesystem::remove_all(dir);
  }
}

TEST(HttpServer, UnixSocketRefusesAnUnsafeFolderAndLeavesOtherFilesAlone) {
  struct Case {
    const char* what;
    mode_t folder;
    bool regular_file_there;
    const char* said;
  } cases[] = {
      {"folder others may write", 0777, false, "writable by group or others"},
      {"folder its group may write", 0775, false, "writable by group or others"},
      {"a regular file at the path", 0755, true, "other than a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = temp_folder(c.folder);
    std::string path = dir + "/s.sock";
    if (c.regular_file_there) std::ofstream(path) << "keep me";
    HttpServer server("", 0);
    server.listen_unix(path);
    testing::internal::CaptureStdout();
    EXPECT_EQ(server.run(), 1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    if (c.regular_file_there) {
      std::ifstream in(path);
      std::string text;
      std::getline(in, text);
      EXPECT_EQ(text, "keep me");
    } else {
      struct stat st {};
      EXPECT_NE(::lstat(path.c_str(), &st), 0) << "a socket made in an unsafe folder";
    }
    std::filesystem::remove_all(dir);
  }
}
