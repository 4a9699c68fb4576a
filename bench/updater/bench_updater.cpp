// download_and_stage of a 50 MB archive from a loopback HTTPS host, against
// curl fetching the same file from the same host in the same run. Reports
// medians of 5 alternating rounds, the throughput ratio and how much the
// process's peak RSS grew while downloading (the body is streamed to disk).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "update_fixture.h"

using namespace barkline::updater;
using namespace updater_test;
using Clock = std::chrono::steady_clock;

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  TempDir tmp("bench-upd");
  TestCa ca(tmp.path / "ca", "bench");
  fs::path www = tmp.path / "www";
  fs::create_directories(www);
  constexpr std::size_t kSize = 50u << 20;
  {
    // Not a zip: the staging stops at unpacking, so the timed part is the
    // download, its streaming to disk and the checksum over the file.
    std::ofstream out(www / "big.zip", std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 14);
    for (std::size_t done = 0; done < kSize; done += block.size() * 8) {
      for (auto& x : block) x = rng();
      out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    }
  }
  std::string sum = sha256_hex(www / "big.zip");
  UpdateHost host(ca, www);
  auto s = settings_for(tmp.path, ca, host.url("latest.json"));
  s.download_timeout = std::chrono::seconds(60);
  UpdateInfo plain{"2", host.url("big.zip"), ""};
  UpdateInfo checked{"2", host.url("big.zip"), sum};

  std::vector<double> ours, ours_sum, theirs;
  long rss_growth = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    auto r = barkline::run_program({"curl", "-s", "--fail", "--cacert", ca.ca_pem.string(), "-o",
                                    (tmp.path / "curl.out").string(), host.url("big.zip")},
                                   std::chrono::minutes(2));
    theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (r.exit_status != 0) {
      std::fprintf(stderr, "curl failed: %s\n", r.output.c_str());
      return 1;
    }

    // Peak RSS reset, so the growth seen is this download's alone.
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = status_kib("VmHWM:");
    t0 = Clock::now();
    testing::internal::CaptureStdout();
    download_and_stage(s, plain);
    std::string plain_out = testing::internal::GetCapturedStdout();
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    rss_growth = std::max(rss_growth, status_kib("VmHWM:") - before);
    // The refused archive is removed at once, so a whole download shows as
    // staging that got as far as unpacking.
    if (plain_out.find("unzip failed") == std::string::npos) {
      std::fprintf(stderr, "download incomplete: %s\n", plain_out.c_str());
      return 1;
    }

    t0 = Clock::now();
    testing::internal::CaptureStdout();
    download_and_stage(s, checked);
    std::string out = testing::internal::GetCapturedStdout();
    ours_sum.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (out.find("unzip failed") == std::string::npos) {
      std::fprintf(stderr, "checksum differs or download incomplete: %s\n", out.c_str());
      return 1;
    }
  }
  double mb = static_cast<double>(kSize) / (1 << 20);
  double t_curl = median(theirs), t_ours = median(ours), t_sum = median(ours_sum);
  std::printf("updater: 50 MB over loopback HTTPS, medians of 5\n");
  std::printf("  curl                              %7.3f s  %7.1f MB/s\n", t_curl, mb / t_curl);
  std::printf(
      "  download_and_stage                %7.3f s  %7.1f MB/s  ratio %.2f (target >= 0.8)\n",
      t_ours, mb / t_ours, t_curl / t_ours);
  std::printf("  download_and_stage with sha256    %7.3f s  %7.1f MB/s  ratio %.2f\n", t_sum,
              mb / t_sum, t_curl / t_sum);
  std::printf("  peak RSS growth while downloading %7.2f MiB (target < 8)\n",
              static_cast<double>(rss_growth) / 1024.0);
  return 0;
}
