// CPU and memory of the whole fenrow process while it captures a 30 fps
// 640x480 test camera at one picture a second, beside references measured in
// the same run: the same service encoding every frame (FENROW_FPS 60, the
// highest it takes, so the throttle keeps all 30), and the test source alone (gst-launch into a
// fakesink) as the floor a real camera would not cost.
//
//   bench_camera_cpu [seconds per measurement = 10] [rounds = 3]
//
// Each round measures every process once, in turn, after a warm-up; the
// report gives medians over the rounds and their ratios. Last, this process
// builds and tears down 220 sessions (what the watchdog does every 5 s while
// a camera is gone) and reports how its RSS moved over the last 200.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera/gst_backend.h"
#include "child.h"  // free_port
#include "core/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Sample {
  double cpu_percent = 0;  // of one core
  double rss_mb = 0;
};

// utime + stime of a process, in clock ticks.
long long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime is 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Subject {
  std::string label;
  std::vector<std::string> argv;
  std::string fps;      // FENROW_FPS, empty for non-fenrow subjects
  fs::path ready_file;  // measurement waits until this exists
};

Sample measure(const Subject& s, std::chrono::seconds window) {
  if (!s.fps.empty()) setenv("FENROW_FPS", s.fps.c_str(), 1);
  std::error_code ec;
  if (!s.ready_file.empty()) fs::remove(s.ready_file, ec);
  barkline::ChildProcess child;
  int err = 0;
  if (!child.start(s.argv, false, err)) {
    std::fprintf(stderr, "cannot start %s (errno %d)\n", s.argv[0].c_str(), err);
    std::exit(1);
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!s.ready_file.empty() && !fs::exists(s.ready_file)) {
    if (std::chrono::steady_clock::now() > deadline || child.poll()) {
      std::fprintf(stderr, "%s never produced %s\n", s.label.c_str(), s.ready_file.c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2s);  // warm-up

  const long long t0 = cpu_ticks(child.pid());
  const auto w0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const long long t1 = cpu_ticks(child.pid());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  Sample out;
  out.cpu_percent =
      100.0 * static_cast<double>(t1 - t0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
  out.rss_mb = rss_mb(child.pid());
  child.signal(SIGTERM);
  if (!child.wait_for(20s)) {
    child.signal(SIGKILL);
    child.wait_for(5s);
  }
  return out;
}

// RSS growth of this process over the last 200 of 220 session rebuilds.
double churn_growth_kb() {
  barkline::camera::GstCameraBackend backend;
  double at_20 = 0;
  for (int i = 0; i < 220; ++i) {
    if (i == 20) at_20 = rss_mb(::getpid());
    auto opened = backend.open_session("bench-1", 1, [](std::span<const std::uint8_t>) {});
    if (opened.outcome != barkline::camera::SessionOpen::Outcome::opened) {
      std::fprintf(stderr, "the bench camera did not open\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(40ms);
  }
  return (rss_mb(::getpid()) - at_20) * 1024;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const auto window = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 10);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  // Everything the children write goes into one temporary folder.
  std::string tmpl = (fs::temp_directory_path() / "barkline-bench-XXXXXX").string();
  const fs::path home = ::mkdtemp(tmpl.data());
  std::ofstream(home / "cameras") << "bench-1 640x480@30 removable Bench Camera\n";
  std::ofstream(home / "no-sound.conf") << "pcm.!default { type hw card 99 }\n";
  const std::pair<const char*, std::string> env[] = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"FENROW_ARCHIVE", (home / "archive").string()},
      {"FENROW_PORT", std::to_string(free_port())},
      {"FENROW_OPEN_BROWSER", "0"},
      {"ALSA_CONFIG_PATH", (home / "no-sound.conf").string()},
      {"GST_REGISTRY", (home / "registry.bin").string()},
      {"GST_PLUGIN_PATH", TESTCAM_PLUGIN_DIR},
      {"BARKLINE_TESTCAM", (home / "cameras").string()}};
  for (const auto& [k, v] : env) setenv(k, v.c_str(), 1);
  unsetenv("FENROW_CONFIG");

  const fs::path picture = home / "data" / "Fenrow" / "live" / "camera.jpg";
  const std::vector<Subject> subjects = {
      {"fenrow, CAMERA_HZ 1", {FENROW_PATH}, "1", picture},
      {"fenrow, every frame encoded", {FENROW_PATH}, "60", picture},
      {"test source alone",
       {"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
        "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1", "!", "fakesink"},
       "",
       {}}};

  std::vector<std::vector<double>> cpu(subjects.size()), rss(subjects.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      Sample s = measure(subjects[i], window);
      cpu[i].push_back(s.cpu_percent);
      rss[i].push_back(s.rss_mb);
      std::printf("round %d  %-30s cpu %5.2f %%  rss %5.1f MB\n", r + 1, subjects[i].label.c_str(),
                  s.cpu_percent, s.rss_mb);
      std::fflush(stdout);
    }
  }

  std::printf("\ncamera capture, 640x480 30 fps test source; medians of %d rounds of %lld s\n",
              rounds, static_cast<long long>(window.count()));
  std::printf("%-30s %14s %10s\n", "", "cpu % of core", "rss MB");
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    std::printf("%-30s %14.2f %10.1f\n", subjects[i].label.c_str(), median(cpu[i]), median(rss[i]));
  }
  std::printf("ratio CAMERA_HZ 1 / every frame:  %.2f\n", median(cpu[0]) / median(cpu[1]));
  std::printf("ratio CAMERA_HZ 1 / source alone: %.2f\n", median(cpu[0]) / median(cpu[2]));
  std::printf("targets: <= 2 %% of one core, <= 40 MB RSS\n");
  std::printf("RSS growth over 200 session rebuilds: %.0f kB\n", churn_growth_kb());

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
