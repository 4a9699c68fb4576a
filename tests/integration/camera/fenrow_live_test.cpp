// The real fenrow with a test camera and a real microphone: requests that
// never wait behind a control, and the live event stream.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "child.h"
#include "eventually.h"
#include "fenrow_env.h"
#include "fifo_mic.h"
#include "temp_dir.h"
#include "testcam.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct Fenrow {
  TempDir t;
  int port = free_port();
  std::map<std::string, std::string> env;

  Fenrow() {
    env = fenrow_env(t.path, port);
    env["FENROW_FPS"] = "2";
    env["GST_REGISTRY"] = (t.path / "registry.bin").string();
    env["GST_PLUGIN_PATH"] = TESTCAM_PLUGIN_DIR;
    env["BARKLINE_TESTCAM"] = (t.path / "cameras").string();
  }
  void cameras(const std::string& lines) { set_test_cameras(t.path / "cameras", lines); }
  std::unique_ptr<Child> start() {
    return std::make_unique<Child>(std::vector<std::string>{FENROW_PATH}, env,
                                   t.path / "fenrow.log");
  }
};

// One connection over a plain socket, with time limits on every wait.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      ::close(std::exchange(fd_, -1));
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void request(const std::string& method, const std::string& target, const std::string& body = "") {
    send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // Something (or the end) can be read within `limit`.
  bool readable(std::chrono::milliseconds limit) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }
  // More bytes into the buffer; false at the end or on time-out.
  bool fill(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // The status line and headers (lower-case names); nothing on time-out.
  std::optional<std::string> head(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(left(end))) return std::nullopt;
    }
    auto at = buf_.find("\r\n\r\n");
    std::string h = buf_.substr(0, at);
    buf_.erase(0, at + 4);
    for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h;
  }
  // A whole answer with a Content-Length: {status, body}.
  std::optional<std::pair<int, std::string>> answer(std::chrono::milliseconds limit,
                                                    bool head_only = false) {
    auto end = std::chrono::steady_clock::now() + limit;
    auto h = head(limit);
    if (!h) return std::nullopt;
    std::size_t n = 0;
    if (auto at = h->find("\r\ncontent-length: "); at != std::string::npos && !head_only)
      n = std::stoul(h->substr(at + 18));
    while (buf_.size() < n) {
      if (!fill(left(end))) return std::nullopt;
    }
    std::string body = buf_.substr(0, n);
    buf_.erase(0, n);
    return std::pair{std::stoi(h->substr(9, 3)), body};
  }
  std::string& buffer() { return buf_; }

  static std::chrono::milliseconds left(std::chrono::steady_clock::time_point end) {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                             end - std::chrono::steady_clock::now()));
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

std::pair<int, std::string> fetch(int port, const std::string& method, const std::string& target,
                                  const std::string& body = "") {
  Conn c(port);
  c.request(method, target, body);
  auto a = c.answer(10s, method == "HEAD");
  return a ? *a : std::pair{0, std::string()};
}

// A page's episode list as the stream builds it: each `episodes` event holds
// the list from `from` on.
struct EpisodeList {
  json list = json::array();
  int events = 0;
  void apply(const json& d) {
    const auto from = d["from"].get<std::size_t>();
    if (events++ == 0) {
      EXPECT_EQ(from, 0u) << "a stream's first list is whole";
    }
    ASSERT_LE(from, list.size()) << d;
    json next = json::array();
    for (std::size_t i = 0; i < from; ++i) next.push_back(list[i]);
    for (const auto& e : d["events"]) next.push_back(e);
    list = std::move(next);
  }
};

// A chunked answer's body, decoded as it comes.
class Chunked {
 public:
  explicit Chunked(Conn& c) : c_(c) {}
  // One more chunk appended to `out`; false at the end or on time-out.
  bool more(std::chrono::milliseconds limit, std::string& out) {
    auto end = std::chrono::steady_clock::now() + limit;
    auto& b = c_.buffer();
    for (;;) {
      auto nl = b.find("\r\n");
      if (nl != std::string::npos) {
        std::size_t size = std::stoul(b.substr(0, nl), nullptr, 16);
        if (b.size() >= nl + 2 + size + 2) {
          if (size == 0) {
            last_chunk_ = true;
            return false;
          }
          out += b.substr(nl + 2, size);
          b.erase(0, nl + 2 + size + 2);
          return true;
        }
      }
      if (!c_.fill(Conn::left(end))) return false;
    }
  }
  // The last chunk came: the answer ended in order.
  bool ended() const { return last_chunk_; }

 private:
  Conn& c_;
  bool last_chunk_ = false;
};

// GET /api/live: the chunked body decoded, split into events; the episode
// list built from them as a page builds it.
class Live {
 public:
  struct Event {
    std::string name;
    json data;
  };
  explicit Live(int port) : c_(port) {
    c_.send("GET /api/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    head_ = c_.head(10s).value_or("");
  }
  const std::string& head() const { return head_; }

  // The next event (comments skipped); nothing on time-out or at the end.
  std::optional<Event> next(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto at = text_.find("\n\n");
      if (at != std::string::npos) {
        std::string block = text_.substr(0, at);
        text_.erase(0, at + 2);
        if (block.starts_with(":")) continue;
        Event e;
        auto nl = block.find('\n');
        if (!block.starts_with("event: ") || nl == std::string::npos ||
            block.compare(nl + 1, 6, "data: ") != 0) {
          ADD_FAILURE() << "not an event: " << block;
          return std::nullopt;
        }
        e.name = block.substr(7, nl - 7);
        e.data = json::parse(block.substr(nl + 7));
        if (e.name == "episodes") episodes.apply(e.data);
        return e;
      }
      if (!decode(Conn::left(end))) return std::nullopt;
    }
  }
  // Events until one named `name` that `pred` accepts; all of them seen.
  std::optional<Event> until(const std::string& name, const std::function<bool(const json&)>& pred,
                             std::chrono::milliseconds limit, std::vector<Event>* seen = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (auto e = next(Conn::left(end))) {
      if (seen) seen->push_back(*e);
      if (e->name == name && pred(e->data)) return e;
    }
    return std::nullopt;
  }
  bool ended_in_order() const { return body_.ended(); }
  EpisodeList episodes;

 private:
  bool decode(std::chrono::milliseconds limit) { return body_.more(limit, text_); }

  Conn c_;
  Chunked body_{c_};
  std::string head_, text_;
};

// `seconds` of the test signal at RMS `level`.
std::vector<float> stretch(float level, double seconds) {
  auto piece = lfsr_signal(level);
  std::vector<float> out;
  const auto n = static_cast<std::size_t>(seconds * 44100);
  while (out.size() < n) out.insert(out.end(), piece.begin(), piece.end());
  out.resize(n);
  return out;
}

}  // namespace

// A camera switch to a camera that never sends a picture holds its own
// request for seconds; every GET route is answered meanwhile, and controls
// keep their order and their answers.
TEST(FenrowLive, GetRoutesNeverWaitForAControl) {
  Fenrow f;
  f.cameras(
      "hall-1 640x480@30 fixed Hall Camera\n"
      "mute-2 640x480@30 silent Mute Camera\n");
  auto child = f.start();
  ASSERT_TRUE(child->wait_for_output("[camera] using Hall Camera (hall-1)\n", 20s))
      << child->output();

  Conn select(f.port), stop(f.port);
  select.request("POST", "/api/camera", R"({"uid":"mute-2"})");
  stop.request("POST", "/api/capture", R"({"action":"stop"})");
  // The switch waits on the silent camera for its first picture.
  ASSERT_FALSE(select.readable(300ms));

  for (auto [method, target, code] : {std::tuple{"GET", "/api/status", 200},
                                      {"GET", "/api/levels", 200},
                                      {"GET", "/api/events", 200},
                                      {"GET", "/api/cameras", 200},
                                      {"GET", "/camera.jpg", 200},
                                      {"HEAD", "/api/status", 200},
                                      {"GET", "/api/runs", 200}}) {
    SCOPED_TRACE(target);
    auto [status, body] = fetch(f.port, method, target);
    EXPECT_EQ(status, code);
  }
  // The stream opens too, with its first events.
  Live live(f.port);
  auto first = live.next(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "status");
  EXPECT_EQ(first->data["capturing"], true);

  // All of that while both controls were still waiting.
  EXPECT_FALSE(select.readable(0ms));
  EXPECT_FALSE(stop.readable(0ms));

  // The switch answers as before once the open is over, and the state it
  // left is what the status says at once; the stop comes after it.
  auto switched = select.answer(20s);
  ASSERT_TRUE(switched);
  EXPECT_EQ(*switched, (std::pair<int, std::string>{200, R"({"ok":true,"uid":"mute-2"})"}));
  // (Unless the stop queued behind it has run since, and published its own.)
  auto status = json::parse(fetch(f.port, "GET", "/api/status").second);
  if (status["capturing"] == false) {
    EXPECT_EQ(status["cameraError"], "Stopped");
  } else {
    EXPECT_EQ(status["cameraError"],
              "Camera sends no pictures \xE2\x80\x94 unplug it and plug it in again");
  }
  auto stopped = stop.answer(20s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, (std::pair<int, std::string>{200, R"({"capturing":false})"}));
  EXPECT_EQ(json::parse(fetch(f.port, "GET", "/api/status").second)["capturing"], false);

  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(20s), 0);
}

// Start-up does not wait for the camera: with one that never sends a
// picture, the first answers come while it opens, and its failure is told
// once the open gives up; a stop during that open ends in order.
TEST(FenrowLive, StartUpAnswersWhileTheCameraOpens) {
  {
    Fenrow f;
    f.cameras("mute-2 640x480@30 silent Mute Camera\n");
    auto child = f.start();
    ASSERT_TRUE(child->wait_for_output("[capture] started", 20s)) << child->output();
    auto [code, body] = fetch(f.port, "GET", "/api/status");
    ASSERT_EQ(code, 200) << child->output();
    auto status = json::parse(body);
    EXPECT_EQ(status["capturing"], true);
    EXPECT_EQ(status["cameraError"], "Starting camera\xE2\x80\xA6");
    EXPECT_NE(fetch(f.port, "GET", "/api/cameras").second.find("\"uid\":\"mute-2\""),
              std::string::npos);
    EXPECT_TRUE(eventually(
        [&] {
          return json::parse(fetch(f.port, "GET", "/api/status").second)["cameraError"] ==
                 "Camera sends no pictures \xE2\x80\x94 unplug it and plug it in again";
        },
        20s));
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(20s), 0);
  }
  {
    Fenrow f;
    f.cameras("mute-2 640x480@30 silent Mute Camera\n");
    auto child = f.start();
    ASSERT_TRUE(child->wait_for_output("[capture] started", 20s)) << child->output();
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait(20s), 0);
    EXPECT_NE(child->output().find("[capture] stopped"), std::string::npos) << child->output();
  }
}

// The stream tells a page what changed: its first events in order, a bark
// as new waveform values and an episode, a change of one episode as that
// episode alone, a stop as a status event, and it ends in order when the
// service stops. A page that joins midway ends with the same episodes.
TEST(FenrowLive, StreamTellsWhatChanged) {
  Fenrow f;
  f.cameras("hall-1 640x480@30 fixed Hall Camera\n");
  // A quiet room, a bark of a second, quiet, another bark, quiet again.
  auto signal = stretch(0.01f, 4);
  auto bark = stretch(0.5f, 1);
  auto pause = stretch(0.01f, 5);
  auto after = stretch(0.01f, 30);
  signal.insert(signal.end(), bark.begin(), bark.end());
  signal.insert(signal.end(), pause.begin(), pause.end());
  signal.insert(signal.end(), bark.begin(), bark.end());
  signal.insert(signal.end(), after.begin(), after.end());
  FifoMicrophone mic(f.t.path, signal);
  f.env["ALSA_CONFIG_PATH"] = mic.alsa_config().string();
  auto child = f.start();
  ASSERT_TRUE(child->wait_for_output("[capture] started", 20s)) << child->output();
  ASSERT_TRUE(wait_for_port(f.port, 10s));
  // The cameras are listed a moment after start-up (their platform starts in
  // the background); GET /api/cameras answers once they are, and from then
  // on a new stream gets them with its first events.
  EXPECT_NE(fetch(f.port, "GET", "/api/cameras").second.find("hall-1"), std::string::npos);

  Live live(f.port);
  EXPECT_EQ(live.head().substr(0, 15), "http/1.1 200 ok");
  EXPECT_NE(live.head().find("\r\ncontent-type: text/event-stream; charset=utf-8"),
            std::string::npos);
  EXPECT_NE(live.head().find("\r\ncache-control: no-store"), std::string::npos);
  EXPECT_NE(live.head().find("\r\nx-accel-buffering: no"), std::string::npos);
  EXPECT_NE(live.head().find("\r\ntransfer-encoding: chunked"), std::string::npos);

  std::vector<Live::Event> first;
  for (int i = 0; i < 5; ++i) {
    auto e = live.next(5s);
    ASSERT_TRUE(e) << i;
    first.push_back(*e);
  }
  const std::vector<std::string> order = {"status", "levels", "episodes", "picture", "cameras"};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(first[i].name, order[i]);
  EXPECT_EQ(first[0].data["capturing"], true);
  const json& levels = first[1].data;
  EXPECT_EQ(levels["values"], json::array());
  EXPECT_EQ(levels["bucketSeconds"], 0.2);
  EXPECT_EQ(levels["pointsLimit"], 1600);
  EXPECT_TRUE(first[2].data["events"].is_array());
  EXPECT_EQ(first[4].data["cameras"][0]["uid"], "hall-1");

  // The bark: appended values, contiguous from where the stream began, and
  // an episode with the room's floor beside its peak.
  std::vector<Live::Event> seen;
  // Told while under way, then again as it grows to the bark's second; each
  // time the one episode that changed.
  auto lasting = [&live](std::size_t n) {
    return [&live, n](const json& d) {
      EXPECT_LE(d["events"].size(), 1u) << d;
      const json& l = live.episodes.list;
      return l.size() == n && l[n - 1]["end"].get<double>() - l[n - 1]["start"].get<double>() > 0.7;
    };
  };
  auto episode = live.until("episodes", lasting(1), 20s, &seen);
  ASSERT_TRUE(episode) << child->output();
  const json ep = live.episodes.list[0];
  EXPECT_EQ(ep["peak"], 0.5);
  EXPECT_GT(ep["floor"].get<double>(), 0.005);
  EXPECT_LT(ep["floor"].get<double>(), 0.02);
  double from = levels["from"].get<double>();
  bool loud = false, picture = false;
  for (auto& e : seen) {
    if (e.name == "picture") picture = e.data["cameraTs"].get<double>() > 0;
    if (e.name != "levels") continue;
    EXPECT_EQ(e.data["capture"], levels["capture"]);
    EXPECT_EQ(e.data["from"].get<double>(), from);
    EXPECT_FALSE(e.data["values"].empty());
    from += static_cast<double>(e.data["values"].size());
    for (auto& v : e.data["values"]) loud = loud || v.get<double>() == 0.5;
  }
  EXPECT_TRUE(loud);
  EXPECT_TRUE(picture || live.until(
                             "picture", [](const json&) { return true; }, 5s));

  // A page that joins now gets the whole list first, then the changes.
  Live joined(f.port);
  ASSERT_TRUE(joined.until(
      "episodes", [](const json&) { return true; }, 5s));
  EXPECT_GE(joined.episodes.list.size(), 1u);

  // The second bark comes as the second episode alone: the first is not sent again.
  ASSERT_TRUE(live.until("episodes", lasting(2), 20s)) << child->output();
  EXPECT_EQ(live.episodes.list[0]["start"], ep["start"]);
  EXPECT_EQ(live.episodes.list[1]["peak"], 0.5);

  // The levels answer gives the same session start and the points limit.
  auto answer = json::parse(fetch(f.port, "GET", "/api/levels").second);
  EXPECT_EQ(answer["pointsLimit"], 1600);
  ASSERT_TRUE(answer["startedAt"].is_number());
  for (auto& e : seen) {
    if (e.name == "levels") {
      EXPECT_EQ(e.data["startedAt"], answer["startedAt"]);
    }
  }

  // A stop: told as a status event, and the runs listing may have changed.
  EXPECT_EQ(fetch(f.port, "POST", "/api/capture", R"({"action":"stop"})").second,
            R"({"capturing":false})");
  std::vector<Live::Event> later;
  auto st = live.until(
      "status", [](const json& d) { return d["capturing"] == false; }, 5s, &later);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->data["cameraError"], "Stopped");
  EXPECT_TRUE(live.until(
                  "runs", [](const json&) { return true; }, 5s) ||
              std::any_of(later.begin(), later.end(),
                          [](const Live::Event& e) { return e.name == "runs"; }));

  // The service stops: the streams end with their last chunk, and the page
  // that joined midway has the same episodes as the one there from the start.
  child->signal(SIGTERM);
  for (auto* stream : {&live, &joined}) {
    while (stream->next(10s)) {
    }
    EXPECT_TRUE(stream->ended_in_order());
  }
  EXPECT_EQ(live.episodes.list.size(), 2u);
  EXPECT_EQ(joined.episodes.list, live.episodes.list);
  EXPECT_EQ(child->wait(20s), 0);
}

// GET /camera.mjpg: the picture there is at once, then each new picture as
// one more part while the camera delivers, nothing while it does not, and
// the end in order when the service stops. A foreign page or host is refused.
TEST(FenrowLive, PictureStreamSendsEachNewPicture) {
  Fenrow f;
  f.cameras("hall-1 640x480@30 fixed Hall Camera\n");
  FifoMicrophone mic(f.t.path, stretch(0.01f, 60));
  f.env["ALSA_CONFIG_PATH"] = mic.alsa_config().string();
  auto child = f.start();
  ASSERT_TRUE(child->wait_for_output("[capture] started", 20s)) << child->output();
  ASSERT_TRUE(wait_for_port(f.port, 10s));
  const std::string self = "http://127.0.0.1:" + std::to_string(f.port);

  struct Refused {
    const char* host;
    const char* origin;
  };
  for (auto [host, origin] :
       {Refused{"evil.example", nullptr}, Refused{"127.0.0.1", "https://evil.example"},
        Refused{"127.0.0.1", "null"}}) {
    Conn c(f.port);
    std::string req = std::string("GET /camera.mjpg HTTP/1.1\r\nHost: ") + host + "\r\n";
    if (origin) req += std::string("Origin: ") + origin + "\r\n";
    c.send(req + "\r\n");
    auto a = c.answer(10s);
    ASSERT_TRUE(a) << host;
    EXPECT_EQ(a->first, 403) << host << " " << (origin ? origin : "");
  }

  // The page's own origin may open it.
  Conn c(f.port);
  c.send("GET /camera.mjpg HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(f.port) +
         "\r\nOrigin: " + self + "\r\n\r\n");
  auto head = c.head(10s).value_or("");
  EXPECT_EQ(head.substr(0, 15), "http/1.1 200 ok");
  const std::string type = "\r\ncontent-type: multipart/x-mixed-replace; boundary=";
  auto at = head.find(type);
  ASSERT_NE(at, std::string::npos) << head;
  const std::string boundary =
      head.substr(at + type.size(), head.find("\r\n", at + 2) - at - type.size());
  EXPECT_NE(head.find("\r\ncache-control: no-store"), std::string::npos);
  EXPECT_NE(head.find("\r\nx-accel-buffering: no"), std::string::npos);
  EXPECT_NE(head.find("\r\ntransfer-encoding: chunked"), std::string::npos);

  // Parts are whole JPEG pictures, each followed at once by the next part's
  // header (the boundary lower-cased with the head: compare without case).
  Chunked body(c);
  std::string text;
  const auto lower = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  std::vector<std::string> parts;
  auto take = [&](std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (body.more(Conn::left(end), text)) {
    }
    const std::string sep = "--" + boundary + "\r\ncontent-type: image/jpeg\r\n\r\n";
    std::size_t from = lower(text).find(sep);
    if (parts.empty() && !text.empty() && from != 0) ADD_FAILURE() << "no part header first";
    std::string low = lower(text);
    while (from != std::string::npos) {
      auto next = low.find("\r\n" + sep, from + sep.size());
      if (next == std::string::npos) break;
      parts.push_back(text.substr(from + sep.size(), next - from - sep.size()));
      from = next + 2;
    }
    text.erase(0, from == std::string::npos ? 0 : from);
  };
  // FENROW_FPS is 2: the picture there was, and new ones as they came. A
  // loaded machine makes pictures late, not never: wait for them.
  auto enough = std::chrono::steady_clock::now() + 20s;
  while (parts.size() < 4 && std::chrono::steady_clock::now() < enough) take(500ms);
  ASSERT_GE(parts.size(), 4u) << child->output();
  for (const auto& p : parts) {
    ASSERT_GE(p.size(), 4u);
    EXPECT_EQ(p.substr(0, 2), "\xff\xd8");
    EXPECT_EQ(p.substr(p.size() - 2), "\xff\xd9");
  }
  // Each new picture, once: as many parts as picture times told meanwhile.
  Live live(f.port);
  // The first picture told is the one already sent; four more follow.
  std::set<double> times;
  parts.clear();
  auto until = std::chrono::steady_clock::now() + 20s;
  while (times.size() < 5) {
    auto e = live.until(
        "picture", [](const json&) { return true; }, Conn::left(until));
    if (!e) break;
    times.insert(e->data["cameraTs"].get<double>());
  }
  ASSERT_GE(times.size(), 5u) << "pictures told";
  take(500ms);
  EXPECT_GE(parts.size(), 4u);
  EXPECT_LE(parts.size(), times.size() + 2) << "a part for a picture already sent";

  // A stopped camera delivers nothing new, and the stream sends nothing.
  EXPECT_EQ(fetch(f.port, "POST", "/api/capture", R"({"action":"stop"})").second,
            R"({"capturing":false})");
  take(1s);
  parts.clear();
  take(2500ms);
  EXPECT_TRUE(parts.empty()) << parts.size() << " parts after the stop";

  child->signal(SIGTERM);
  take(10s);
  EXPECT_TRUE(body.ended());
  EXPECT_EQ(child->wait(20s), 0);
}
