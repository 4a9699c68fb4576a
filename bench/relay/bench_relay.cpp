// Measures the tunnel with its default periods (2.5 s settle, back-off 1, 2,
// 4, 8 s) against a real sshd on 127.0.0.1:
//  - capture start (TunnelManager::start) to `connected`, against the
//    figure (stale-kill pause + settle) and against the reference measured
//    in the same run: when the forward first carries a request;
//  - after the relay drops the connection: the time until `connected` again,
//    against pause + settle;
//  - with the relay gone: the spacing of failed attempts, against
//    settle + each back-off pause.

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "relay/tunnel.h"
#include "relay_fixture.h"

using namespace barkline;
using namespace barkline::relay;
using namespace relay_test;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Polls `pred` every millisecond; the moment it first held.
Clock::time_point when(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) throw std::runtime_error("timed out");
    std::this_thread::sleep_for(1ms);
  }
  return Clock::now();
}

}  // namespace

int main() try {
  TempDir tmp("bench-relay");
  fs::path support = tmp.path / "Application Support" / "Fenrow";
  fs::create_directories(support);
  fs::create_directories(tmp.path / "home");
  ScopedEnv home("HOME", (tmp.path / "home").string());
  SshRelay relay(tmp.path / "relay");
  LocalServer local;
  int remote_port = free_port();
  must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fenrow", "-f",
            (support / "id_tunnel").string()});
  relay.authorize(read_text(support / "id_tunnel.pub"), remote_port);

  std::mutex m;
  std::vector<std::pair<Clock::time_point, double>> pauses;
  TunnelOptions opt;
  opt.support = support;
  opt.local_port = local.port();
  opt.exe = tmp.path / "app" / "fenrow";
  opt.on_backoff = [&](std::chrono::milliseconds d) {
    std::lock_guard lk(m);
    pauses.emplace_back(Clock::now(), d.count() / 1000.0);
  };
  const double settle = secs(opt.settle), stale = secs(opt.stale_pause);
  json settings = {{"host", "127.0.0.1"},
                   {"port", relay.port()},
                   {"user", current_user()},
                   {"remote_port", remote_port}};
  TunnelManager tunnel(settings, opt);
  auto carries = [&] { return tcp_exchange(remote_port, "", 1s) == kLocalGreeting; };

  // 1. Capture start to connected.
  std::vector<double> start_cost, usable, connected;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    tunnel.start();
    auto t1 = Clock::now();
    auto ready = when(carries);
    auto up = when([&] { return tunnel.connected(); });
    start_cost.push_back(secs(t1 - t0));
    usable.push_back(secs(ready - t0));
    connected.push_back(secs(up - t0));
    tunnel.stop();
  }
  double figure = stale + settle;
  std::printf("relay: start() returns              median %.3f s (its stale-kill pause %.1f s)\n",
              median(start_cost), stale);
  std::printf("relay: start -> forward usable      median %.3f s (reference)\n", median(usable));
  std::printf(
      "relay: start -> connected           median %.3f s  figure %.1f s (pause + settle): ratio "
      "%.3f; vs reference: ratio %.2f\n",
      median(connected), figure, median(connected) / figure, median(connected) / median(usable));

  // 2. The relay drops an established connection.
  tunnel.start();
  when([&] { return tunnel.connected(); });
  std::vector<double> lost, back;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    relay.drop_connections();
    auto gone = when([&] { return !tunnel.connected(); });
    auto again = when([&] { return tunnel.connected(); });
    lost.push_back(secs(gone - t0));
    back.push_back(secs(again - t0));
  }
  double refigure = secs(opt.backoff_initial) + settle;
  std::printf("relay: drop -> connected false      median %.3f s\n", median(lost));
  std::printf(
      "relay: drop -> connected again      median %.3f s  figure %.1f s (first pause + settle): "
      "ratio %.3f\n",
      median(back), refigure, median(back) / refigure);

  // 3. The relay goes away: the spacing of failed attempts.
  {
    std::lock_guard lk(m);
    pauses.clear();
  }
  relay.stop();
  when(
      [&] {
        std::lock_guard lk(m);
        return pauses.size() >= 5;
      },
      120s);
  tunnel.stop();
  std::lock_guard lk(m);
  for (size_t i = 1; i < pauses.size(); ++i) {
    double gap = secs(pauses[i].first - pauses[i - 1].first);
    double want = pauses[i - 1].second + settle;
    std::printf(
        "relay: failed attempt after %.0f s pause: next failure %.3f s later  figure %.1f s "
        "(pause + settle): ratio %.3f\n",
        pauses[i - 1].second, gap, want, gap / want);
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "bench_relay: %s\n", e.what());
  return 1;
}
