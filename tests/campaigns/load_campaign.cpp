// Load: mixed requests against fenrow capturing the FIFO microphone and the
// test cameras for a while — the page's polls (/api/levels, /api/status,
// /camera.jpg), ranged /session.wav reads, and every few seconds a capture
// stop/start or a camera switch. Every answer must be a good one (no
// connection error, no 500, bodies that parse), and after the warm-up the
// process's resident memory and open descriptors must stay flat.
//
//   load_campaign [--seconds 600] [--clients 4] [--seed N]

#include <signal.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "campaign.h"
#include "temp_dir.h"

using namespace campaigns_test;
using json = nlohmann::json;

namespace {

struct Tally {
  std::mutex lock;
  std::map<std::string, long> answers;  // "<route> <status>"
  std::vector<std::string> errors;
  long requests = 0;
  void add(const std::string& route, int status) {
    std::lock_guard lk(lock);
    ++answers[route + " " + std::to_string(status)];
    ++requests;
  }
  void error(const std::string& what) {
    std::lock_guard lk(lock);
    if (errors.size() < 20) std::printf("error: %s\n", what.c_str());
    errors.push_back(what);
  }
};

bool is_jpeg(const std::string& b) {
  return b.size() > 4 && static_cast<unsigned char>(b[0]) == 0xFF &&
         static_cast<unsigned char>(b[1]) == 0xD8 &&
         static_cast<unsigned char>(b[b.size() - 2]) == 0xFF &&
         static_cast<unsigned char>(b[b.size() - 1]) == 0xD9;
}

// One page-like client: random reads with the expected answers checked.
void client(int port, unsigned seed, const std::atomic<bool>& running, Tally& t) {
  std::mt19937 rng(seed);
  Http http(port);
  while (running) {
    const int pick = std::uniform_int_distribution<int>(0, 9)(rng);
    std::string route;
    std::optional<Answer> a;
    if (pick < 3) {
      route = "/api/levels";
      a = http.get(route);
      if (a && a->status == 200) {
        auto j = json::parse(a->body, nullptr, false);
        if (j.is_discarded() || !j["waveform"].is_array() || !j["duration"].is_number())
          t.error("levels body: " + a->body.substr(0, 200));
      }
    } else if (pick < 6) {
      route = "/api/status";
      a = http.get(route);
      if (a && a->status == 200) {
        auto j = json::parse(a->body, nullptr, false);
        if (j.is_discarded() || !j["capturing"].is_boolean())
          t.error("status body: " + a->body.substr(0, 200));
      }
    } else if (pick < 8) {
      route = "/camera.jpg";
      a = http.get(route);
      if (a && a->status == 200 && !is_jpeg(a->body)) t.error("camera.jpg is not a whole JPEG");
    } else {
      route = "/session.wav";
      // A click on the waveform: from somewhere in the first minute to the end,
      // or a bounded span.
      long from = std::uniform_int_distribution<long>(0, 44100 * 60)(rng);
      std::string range =
          pick == 8 ? "bytes=" + std::to_string(from) + "-"
                    : "bytes=" + std::to_string(from) + "-" + std::to_string(from + 65535);
      a = http.get(route, "Range: " + range + "\r\n");
      if (a && a->status == 206) {
        // Content-Range: bytes <start>-<end>/<total>, and the body as long as it says.
        std::string cr = a->header("Content-Range");
        long s = 0, e = 0, total = 0;
        if (std::sscanf(cr.c_str(), "bytes %ld-%ld/%ld", &s, &e, &total) != 3 ||
            static_cast<long>(a->body.size()) != std::max(0L, e - s + 1))
          t.error("session.wav " + range + ": " + cr + " with " + std::to_string(a->body.size()) +
                  " bytes");
      }
    }
    if (!a) {
      t.error(route + ": " + http.error);
      continue;
    }
    t.add(route, a->status);
    // 503 is the one expected refusal: no picture or no recording yet.
    bool ok = a->status == 200 || (route == "/session.wav" && a->status == 206) ||
              (a->status == 503 && (route == "/camera.jpg" || route == "/session.wav"));
    if (!ok) t.error(route + " answered " + std::to_string(a->status) + ": " + a->body);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = option(argc, argv, "seconds", 600);
  const long clients = option(argc, argv, "clients", 4);
  const auto seed = static_cast<unsigned>(option(argc, argv, "seed", std::random_device{}()));
  std::printf("load campaign: %ld s, %ld clients, seed %u\n", seconds, clients, seed);
  signal(SIGPIPE, SIG_IGN);

  TempDir tmp;
  Rig rig(tmp.path);
  rig.env["FENROW_FPS"] = "2";
  Verdict v;
  auto fenrow = rig.start();
  if (!fenrow->wait_for_output("[capture] started", 30s) || !wait_for_port(rig.port, 10s)) {
    v.fail("fenrow did not start: " + fenrow->output());
    return v.finish("load campaign");
  }

  Tally tally;
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  for (long i = 0; i < clients; ++i)
    threads.emplace_back(client, rig.port, seed + static_cast<unsigned>(i) + 1, std::cref(running),
                         std::ref(tally));

  // Every few seconds: capture stop, start, or a camera switch.
  long controls = 0;
  std::thread control([&] {
    Http http(rig.port, 60s);
    std::mt19937 rng(seed);
    for (int i = 0; running; ++i) {
      for (int k = 0; k < 30 && running; ++k) std::this_thread::sleep_for(100ms);
      if (!running) break;
      std::optional<Answer> a;
      std::string what;
      switch (i % 4) {
        case 0:
          what = "stop";
          a = http.post("/api/capture", R"({"action":"stop"})");
          break;
        case 2:
          what = "start";
          a = http.post("/api/capture", R"({"action":"start"})");
          break;
        default:
          what = std::string("camera ") + (i % 8 < 4 ? kCameraB : kCameraA);
          a = http.post("/api/camera", json{{"uid", i % 8 < 4 ? kCameraB : kCameraA}}.dump());
      }
      ++controls;
      if (!a) {
        tally.error(what + ": " + http.error);
      } else {
        tally.add(what, a->status);
        if (a->status != 200) tally.error(what + " answered " + std::to_string(a->status));
      }
    }
  });

  // Samples of memory and descriptors, every 2 s.
  std::vector<double> t_s, rss, fds;
  const auto began = Clock::now();
  while (seconds_since(began) < static_cast<double>(seconds)) {
    std::this_thread::sleep_for(2s);
    if (fenrow->wait(0ms)) {
      v.fail("fenrow ended under load: " + fenrow->output().substr(0, 2000));
      break;
    }
    t_s.push_back(seconds_since(began));
    rss.push_back(static_cast<double>(rss_kib(fenrow->pid())));
    fds.push_back(static_cast<double>(open_fds(fenrow->pid())));
  }
  running = false;
  for (auto& th : threads) th.join();
  control.join();

  fenrow->signal(SIGTERM);
  auto st = fenrow->wait(30s);
  v.check(st && *st == 0, "fenrow did not end in order");
  const std::string out = fenrow->output();

  // After the warm-up (the first fifth, at least 10 s), the trend per minute.
  std::vector<double> wt, wr, wf;
  const double warm = std::max(10.0, static_cast<double>(seconds) / 5);
  for (std::size_t i = 0; i < t_s.size(); ++i) {
    if (t_s[i] < warm) continue;
    wt.push_back(t_s[i] / 60.0);
    wr.push_back(rss[i]);
    wf.push_back(fds[i]);
  }
  const double rss_slope = slope(wt, wr), fd_slope = slope(wt, wf);
  auto [rmin, rmax] = std::minmax_element(wr.begin(), wr.end());
  auto [fmin, fmax] = std::minmax_element(wf.begin(), wf.end());

  std::printf("  requests: %ld; controls: %ld; errors: %zu\n", tally.requests, controls,
              tally.errors.size());
  for (auto& [k, n] : tally.answers) std::printf("    %-28s %ld\n", k.c_str(), n);
  if (!wr.empty()) {
    std::printf("  after %.0f s of warm-up (%zu samples):\n", warm, wr.size());
    std::printf("    RSS %.0f..%.0f KiB, slope %+.1f KiB/min\n", *rmin, *rmax, rss_slope);
    std::printf("    descriptors %.0f..%.0f, slope %+.3f /min\n", *fmin, *fmax, fd_slope);
  }
  v.check(tally.errors.empty(), std::to_string(tally.errors.size()) + " bad answers or errors");
  long five_hundreds = 0;
  for (auto& [k, n] : tally.answers)
    if (k.size() > 4 && k.compare(k.size() - 4, 4, " 500") == 0) five_hundreds += n;
  v.check(five_hundreds == 0, "answers of 500");
  v.check(out.find("[http]") == std::string::npos, "the server logged failures");
  // Flat: the baseline (the least of the first and of the last third of the
  // samples; pipelines being rebuilt and connections only ever add to it)
  // grows by less than one more camera pipeline or a few connections would.
  if (wt.size() >= 3) {
    auto growth = [](const std::vector<double>& y) {
      const auto third = static_cast<std::ptrdiff_t>(y.size() / 3);
      return *std::min_element(y.end() - third, y.end()) -
             *std::min_element(y.begin(), y.begin() + third);
    };
    const double rss_growth = growth(wr), fd_growth = growth(wf);
    std::printf("    baseline growth: RSS %+.0f KiB, descriptors %+.0f\n", rss_growth, fd_growth);
#ifndef BARKLINE_SANITIZE
    v.check(rss_growth < 2048, "resident memory grows");
#else
    // AddressSanitizer holds freed memory in its quarantine (up to 256 MB), so
    // the resident size grows whatever the service does; LeakSanitizer checks
    // for leaks at exit instead.
    (void)rss_growth;
#endif
    v.check(fd_growth < 4, "open descriptors grow");
  }
  return v.finish("load campaign");
}
