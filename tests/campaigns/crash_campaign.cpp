// Crash at any moment: fenrow records the FIFO microphone with the test
// cameras and a tunnel to a real sshd, and is killed with SIGKILL at random
// moments: while it starts, while it saves config.json during a camera
// switch, while capture stops and starts, and while it simply records.
// After every kill: each WAV file is valid and its declared data lags its
// end by at most one header refresh (2.02 s), config.json is whole, the port
// is free; the next start clears the stale ssh and serves again.
//
//   crash_campaign [--rounds 50] [--seed N]

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "campaign.h"
#include "relay_fixture.h"

using namespace campaigns_test;
using json = nlohmann::json;

namespace {

enum class Moment { starting, camera_switch, capture_toggle, recording };
const char* name_of(Moment m) {
  switch (m) {
    case Moment::starting:
      return "during start-up and capture start";
    case Moment::camera_switch:
      return "during a camera switch (config save)";
    case Moment::capture_toggle:
      return "during capture stop/start";
    default:
      return "while recording";
  }
}

void reap_orphans() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

bool port_taken(int port) {
  return wait_for_port(port, 0ms);
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = option(argc, argv, "rounds", 50);
  const auto seed = static_cast<unsigned>(option(argc, argv, "seed", std::random_device{}()));
  std::mt19937 rng(seed);
  std::printf("crash campaign: %ld kills, seed %u\n", rounds, seed);
  // Ssh children left behind by a killed fenrow become ours, so they are
  // reaped here and never counted alive as zombies.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  signal(SIGPIPE, SIG_IGN);

  relay_test::TempDir tmp("crash-campaign");
  Rig rig(tmp.path);
  Verdict v;

  // The tunnel: a key of our own, allowed to forward one relay port.
  relay_test::SshRelay relay(tmp.path / "relay");
  fs::create_directories(rig.support());
  relay_test::must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fenrow", "-f",
                        (rig.support() / "id_tunnel").string()});
  const int remote_port = relay_test::free_port();
  relay.authorize(relay_test::read_text(rig.support() / "id_tunnel.pub"), remote_port);
  const json initial = {{"label", "Crash"},
                        {"record_audio", true},
                        {"tunnel",
                         {{"host", "127.0.0.1"},
                          {"port", relay.port()},
                          {"user", relay_test::current_user()},
                          {"remote_port", remote_port},
                          {"key", "id_tunnel"}}}};
  relay_test::write_text(rig.support() / "config.json", initial.dump(2));
  const std::string spec = "-R 127.0.0.1:" + std::to_string(remote_port) +
                           ":127.0.0.1:" + std::to_string(rig.port) + " ";

  std::map<Moment, int> kills;
  std::uint64_t worst_lag = 0;
  std::size_t wavs_checked = 0, saves_hit = 0, stale_cleared = 0;
  std::string log;
  std::set<std::string> seen_tmp;

  for (long round = 0; round <= rounds; ++round) {
    const bool last = round == rounds;  // the final start only proves it is clean
    auto stale = relay_test::pids_matching(spec);
    auto fenrow = rig.start("fenrow-" + std::to_string(round) + ".log");
    const auto began = Clock::now();
    Moment moment = static_cast<Moment>(round % 4);

    // Every start after a kill must come up: port bound, capture started,
    // the stale ssh of the killed one gone.
    auto wait_started = [&](std::chrono::milliseconds limit) {
      return fenrow->wait_for_output("[capture] started", limit);
    };
    if (moment != Moment::starting || last) {
      if (!wait_started(30s)) {
        v.fail("round " + std::to_string(round) + ": no capture start: " + fenrow->output());
        break;
      }
      if (!stale.empty()) {
        bool gone = eventually(
            [&] {
              reap_orphans();
              for (pid_t p : stale)
                if (relay_test::pid_alive(p)) return false;
              return true;
            },
            20s);
        v.check(gone, "round " + std::to_string(round) + ": the stale ssh was not cleared");
        stale_cleared += gone ? stale.size() : 0;
      }
    }
    if (last) {
      // The last start is ended in order: every recording finished exactly.
      v.check(eventually([&] { return relay_test::pids_matching(spec).size() == 1; }, 20s),
              "the last start did not bring up one tunnel");
      fenrow->signal(SIGTERM);
      auto st = fenrow->wait(20s);
      v.check(st && *st == 0, "the last start did not end in order: " + fenrow->output());
      log += fenrow->output();
      break;
    }

    std::uniform_real_distribution<double> any(0.0, 1.0);
    std::atomic<bool> busy{true};
    std::thread driver;
    switch (moment) {
      case Moment::starting:
        // Anywhere from the first instruction to shortly after capture runs.
        std::this_thread::sleep_for(std::chrono::duration<double>(any(rng) * 2.5));
        break;
      case Moment::camera_switch:
      case Moment::capture_toggle: {
        // Requests back to back; the kill falls somewhere inside one.
        driver = std::thread([&, moment] {
          Http http(rig.port);
          for (int i = 0; busy; ++i) {
            if (moment == Moment::camera_switch) {
              http.post("/api/camera", json{{"uid", i % 2 ? kCameraA : kCameraB}}.dump());
            } else {
              http.post("/api/capture", json{{"action", i % 2 ? "start" : "stop"}}.dump());
            }
          }
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(0.2 + any(rng) * 3.0));
        break;
      }
      case Moment::recording:
        std::this_thread::sleep_for(std::chrono::duration<double>(0.5 + any(rng) * 5.5));
        break;
    }
    fenrow->signal(SIGKILL);
    auto st = fenrow->wait(10s);
    busy = false;
    if (driver.joinable()) driver.join();
    ++kills[moment];
    log += fenrow->output();
    const std::string at = "kill " + std::to_string(round + 1) + " (" + name_of(moment) + ", " +
                           std::to_string(seconds_since(began)).substr(0, 5) + " s)";
    v.check(st && *st == 128 + SIGKILL, at + ": not ended by the kill");

    // The listening socket went with the process: nothing inherited it.
    v.check(!port_taken(rig.port), at + ": the port is still taken");

    // Every recording so far is a valid WAV file.
    for (const auto& wav : recordings(rig.archive())) {
      std::uint64_t lag = 0;
      std::string problem = wav_problem(wav, &lag);
      v.check(problem.empty(), at + ": " + problem);
      worst_lag = std::max(worst_lag, lag);
      ++wavs_checked;
    }

    // config.json is whole: the old or the new content, never a mix.
    std::string text = relay_test::read_text(rig.support() / "config.json");
    try {
      json c = json::parse(text);
      json expected = initial;
      if (c.contains("camera_uid")) {
        const auto uid = c["camera_uid"].get<std::string>();
        v.check(uid == kCameraA || uid == kCameraB, at + ": camera_uid " + uid);
        expected["camera_uid"] = uid;
      }
      v.check(c == expected, at + ": config.json holds " + text);
    } catch (const std::exception& e) {
      v.fail(at + ": config.json is not whole: " + e.what() + ": " + text);
    }
    // A temporary file beside it means the kill fell inside a save.
    for (auto& e : fs::directory_iterator(rig.support())) {
      auto name = e.path().filename().string();
      if (name.rfind("config.json.tmp-", 0) == 0 && seen_tmp.insert(name).second) ++saves_hit;
    }
    reap_orphans();
  }

  // Nothing of ours may outlive the campaign.
  reap_orphans();
  auto left = relay_test::pids_matching(spec);
  v.check(left.empty(), "ssh processes left after the orderly stop");
  for (pid_t p : left) ::kill(p, SIGKILL);
  reap_orphans();

  const std::size_t listen_failures = count_of(log, "could not listen");
  v.check(listen_failures == 0, "a start found its port taken");
  for (const auto& wav : recordings(rig.archive())) {
    // Every recording but those the kills cut short was finished exactly.
    std::string problem = wav_problem(wav);
    v.check(problem.empty(), "at the end: " + problem);
  }
  int total = 0;
  for (auto& [m, n] : kills) {
    std::printf("  %-40s %d kills\n", name_of(m), n);
    total += n;
  }
  std::printf(
      "  kills: %d; WAV checks: %zu; worst declared-data lag: %llu bytes (%.3f s);\n"
      "  kills inside a config save (temporary file left): %zu; stale ssh cleared: %zu;\n"
      "  port found taken at a restart: %zu\n",
      total, wavs_checked, static_cast<unsigned long long>(worst_lag),
      static_cast<double>(worst_lag) / 44100.0, saves_hit, stale_cleared, listen_failures);
  return v.finish("crash campaign");
}
