// The session audio of a running fenrow with a real microphone: read while
// it grows, kept after a stop, replaced by a new capture, and a recording of
// 1 GiB streamed without the process growing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <cmath>

#include "api_client.h"
#include "child.h"
#include "fenrow_env.h"
#include "fifo_mic.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http_test::get;
using http_test::post;

// fenrow on a free port with the test microphone; nothing in the real home.
struct Fenrow {
  TempDir t;
  int port = free_port();
  std::unique_ptr<FifoMicrophone> mic;
  std::unique_ptr<Child> child;

  explicit Fenrow(const std::vector<float>& signal) {
    mic = std::make_unique<FifoMicrophone>(t.path, signal);
    auto env = fenrow_env(t.path, port);
    env["ALSA_CONFIG_PATH"] = mic->alsa_config().string();
    child =
        std::make_unique<Child>(std::vector<std::string>{FENROW_PATH}, env, t.path / "fenrow.log");
    if (!child->wait_for_output("[capture] started", 20s) || !wait_for_port(port, 10s))
      throw std::runtime_error("fenrow did not come up: " + child->output());
  }

  // Peak resident memory in KiB.
  long peak_rss_kib() const {
    std::ifstream in("/proc/" + std::to_string(child->pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }

  std::vector<fs::path> recordings() const {
    std::vector<fs::path> out;
    if (fs::exists(t.path / "archive"))
      for (auto& e : fs::recursive_directory_iterator(t.path / "archive"))
        if (e.path().filename() == "audio.wav") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
};
// A quiet signal with a loud tone for half a second in every two.
std::vector<float> signal() {
  std::vector<float> s(44100 * 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    double t = static_cast<double>(i) / 44100;
    s[i] = static_cast<float>(0.01 * std::sin(i * 0.3) +
                              (t < 0.5 ? 0.6 * std::sin(2 * M_PI * 440 * t) : 0));
  }
  return s;
}

double duration_of(const std::string& levels) {
  auto at = levels.find("\"duration\":");
  return std::stod(levels.substr(at + 11));
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(FenrowSessionAudio, GrowingRecordingStopAndNewCapture) {
  Fenrow run(signal());
  const int port = run.port;
  ASSERT_TRUE(wait_until([&] { return duration_of(get(port, "/api/levels").body) >= 1.0; }))
      << run.child->output();

  auto first = get(port, "/session.wav");
  ASSERT_EQ(first.status, 200u);
  ASSERT_GT(first.body.size(), 44u);
  EXPECT_EQ(first.body.substr(0, 4), "RIFF");

  // Later the file is longer, and what was there before is unchanged (the
  // header's two size fields aside).
  ASSERT_TRUE(wait_until([&] {
    return get(port, "/session.wav", {{"Range", "bytes=0-0"}}).header("content-range") !=
           "bytes 0-0/" + std::to_string(first.body.size());
  }));
  auto later = get(port, "/session.wav");
  ASSERT_GT(later.body.size(), first.body.size());
  EXPECT_EQ(later.body.substr(44, first.body.size() - 44), first.body.substr(44));

  // A range from the middle of the growing file answers exactly those bytes.
  const std::size_t from = first.body.size() / 2;
  auto part = get(port, "/session.wav", {{"Range", "bytes=" + std::to_string(from) + "-"}});
  EXPECT_EQ(part.status, 206u);
  ASSERT_GE(part.body.size(), later.body.size() - from);
  EXPECT_EQ(part.body.substr(0, later.body.size() - from), later.body.substr(from));
  EXPECT_EQ(part.header("content-length"), std::to_string(part.body.size()));

  // After a stop the last recording is still served, whole and finished.
  ASSERT_EQ(post(port, "/api/capture", R"({"action":"stop"})").body, R"({"capturing":false})");
  auto stopped = get(port, "/session.wav");
  EXPECT_EQ(stopped.status, 200u);
  auto files = run.recordings();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(stopped.body.size(), fs::file_size(files[0]));
  EXPECT_GE(duration_of(get(port, "/api/levels").body), 1.0);

  // The next capture serves its own, new recording.
  ASSERT_EQ(post(port, "/api/capture", R"({"action":"start"})").body, R"({"capturing":true})");
  files = run.recordings();
  ASSERT_EQ(files.size(), 2u);
  ASSERT_TRUE(wait_until([&] {
    return get(port, "/session.wav").body.size() == fs::file_size(files[1]) &&
           fs::file_size(files[1]) < stopped.body.size();
  }));
}

TEST(FenrowSessionAudio, StreamsOneGibWithoutGrowing) {
  Fenrow run(signal());
  const int port = run.port;
  std::vector<fs::path> files;
  ASSERT_TRUE(wait_until([&] { return !(files = run.recordings()).empty(); }));
  // The recorder writes at its own offset near the start; the file reads as 1 GiB.
  constexpr std::uint64_t kSize = 1ull << 30;
  ASSERT_EQ(::truncate(files[0].c_str(), kSize), 0);

  ASSERT_EQ(get(port, "/api/levels").status, 200u);  // the server warmed up
  // The camera side starts in the background after the first answers; its
  // memory is not the stream's.
  ASSERT_TRUE(wait_until([&] {
    auto s = get(port, "/api/status");
    return s.status == 200u && s.body.find("Starting camera") == std::string::npos;
  }));
  const long before = run.peak_rss_kib();

  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::write(sock, asio::buffer(http_test::request_text("GET", "/session.wav", {})));
  std::vector<char> buf(1 << 20);
  std::uint64_t received = 0;
  boost::system::error_code ec;
  while (!ec) received += sock.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_GT(received, kSize);  // headers and every byte of the body

  const long after = run.peak_rss_kib();
  ASSERT_GT(before, 0);
  // The whole span never sat in memory: peak RSS barely moved.
  std::printf("peak RSS before %ld KiB, after streaming 1 GiB %ld KiB\n", before, after);
  EXPECT_LT(after - before, 16 * 1024)
      << "peak RSS grew from " << before << " to " << after << " KiB";
}

}  // namespace
