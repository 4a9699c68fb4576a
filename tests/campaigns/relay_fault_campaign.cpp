// Relay faults against the real fenrow and a real sshd: the relay killed
// again and again, a relay that accepts TCP but never speaks SSH, the relay
// port held by another process, and a changed host key. fenrow runs with its
// own periods (back-off up to 8 s, 2.5 s settle, 10 s connect time-out), as
// a user runs it. Prints the figures and exits non-zero on any failure.
//
//   relay_fault_campaign --fenrow build/bin/fenrow [--kills 20] [--observe 40]
//
// --kills: how often sshd is killed; --observe: seconds each fault is
// watched for (the silent relay needs more than the 15 s forward time-out).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "core/config.h"
#include "relay_fixture.h"

using namespace relay_test;
using barkline::ChildProcess;
using barkline::json;
using Clock = std::chrono::steady_clock;

namespace {

// Raised by check() alone and read at the end of main for the verdict and the exit status. A
// failed check lets the campaign go on; an exception ends it, and main counts that as one more
// failure.
int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::cout << "  FAILED: " << what << std::endl;
  }
}

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Takes a copy, so sorting leaves the caller's list in time order. The median is the element at
// n/2: with four values the third smallest, not a mean of the middle two. The empty case must
// return first, as front() and back() need an element.
std::string figures(std::vector<double> v) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  char buf[128];
  std::snprintf(buf, sizeof buf, "min %.2f s, median %.2f s, max %.2f s (n=%zu)", v.front(),
                v[v.size() / 2], v.back(), v.size());
  return buf;
}

// One fenrow with its own folders, key pair and local port. The constructor makes the key, so a
// campaign can hand id_tunnel.pub to the relay before anything runs; then come configure(),
// start() and, last, stop(). The log outlives the child and can still be searched after stop().
struct Fenrow {
  fs::path root, support;
  int local_port = free_port();
  std::unique_ptr<ChildProcess> child;
  std::string log;
  std::vector<std::unique_ptr<ScopedEnv>> env;

  // `support` has to stay data/Fenrow under `root`, because start() points XDG_DATA_HOME at
  // root/data. The folder must be new: ssh-keygen asks before it overwrites a key, so each
  // campaign passes a name of its own.
  explicit Fenrow(const fs::path& dir) : root(dir), support(dir / "data" / "Fenrow") {
    fs::create_directories(support);
    fs::create_directories(root / "home");
    must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fenrow", "-f",
              (support / "id_tunnel").string()});
  }
  void configure(int ssh_port, int remote_port) {
    json config = {{"label", "Campaign"},
                   {"tunnel",
                    {{"host", "127.0.0.1"},
                     {"port", ssh_port},
                     {"user", current_user()},
                     {"remote_port", remote_port},
                     {"key", "id_tunnel"}}}};
    write_text(support / "config.json", config.dump(2));
  }
  void start(const std::string& program) {
    env.clear();
    for (auto [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
             {"HOME", (root / "home").string()},
             {"XDG_DATA_HOME", (root / "data").string()},
             {"XDG_CACHE_HOME", (root / "cache").string()},
             {"FENROW_PORT", std::to_string(local_port)},
             {"FENROW_ARCHIVE", (root / "archive").string()},
             {"FENROW_OPEN_BROWSER", "0"}}) {
      // Kept in `env` rather than in the loop, so that the settings are still in force when the
      // child is started below.
      env.push_back(std::make_unique<ScopedEnv>(k, v));
    }
    child = std::make_unique<ChildProcess>();
    int err = 0;
    if (!child->start({program}, true, err)) throw std::runtime_error("cannot run fenrow");
    // stop() leaves the old text in place, and an earlier "[capture] started" would end the wait
    // below at once.
    log.clear();
    // Each poll adds new output to the log and searches all of it, so a line that arrives in two
    // reads is still found.
    if (!eventually([&] { return output().find("[capture] started") != std::string::npos; }, 60s)) {
      throw std::runtime_error("fenrow did not start capture: " + output());
    }
  }
  // Does nothing without a child, so a second call is harmless. An end that takes over 30 s counts
  // as a failure, but the process is still killed so that the campaign can go on.
  void stop() {
    if (!child) return;
    child->signal(SIGTERM);
    if (!child->wait_for(30s)) {
      check(false, "fenrow ends on SIGTERM");
      child->signal(SIGKILL);
      child->wait_for(10s);
    }
    // Collects the last output while the child object still exists; after the reset there is
    // nothing to read from.
    output();
    child.reset();
  }
  const std::string& output() {
    if (child) log += child->read_output();
    return log;
  }
  // Counts in everything logged since start(), not since the last call, so a result of 1 means the
  // line came once in the whole run.
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    const auto& out = output();
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  // tunnelConnected of /api/status; nothing when fenrow does not answer.
  std::optional<bool> connected() {
    // No reply, a reply without a body, invalid JSON and a missing field all give nullopt, and the
    // caller picks its meaning: value_or(false) when waiting for a connection, value_or(true) when
    // waiting for its loss. A fenrow that does not answer thus passes for neither.
    auto reply = tcp_exchange(
        local_port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5s);
    auto body = reply.find("\r\n\r\n");
    if (body == std::string::npos) return std::nullopt;
    // With exceptions off, bad JSON gives a discarded value, which the is_object() test below
    // turns away.
    auto j = json::parse(reply.substr(body + 4), nullptr, false);
    if (!j.is_object() || !j.contains("tunnelConnected")) return std::nullopt;
    return j["tunnelConnected"].get<bool>();
  }
  std::size_t ssh_children(int remote_port) {
    // The closing colon ends the port number: without it, port 4000 would also match an ssh that
    // forwards 40001.
    return pids_matching("-R 127.0.0.1:" + std::to_string(remote_port) + ":").size();
  }
};

// Asks for a missing page through the relay's port and looks for the JSON "Not Found" body. An
// accepted TCP connection is not enough; an HTTP answer has to come back through the tunnel.
bool reaches(int remote_port) {
  return tcp_exchange(remote_port,
                      "GET /no-such-page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                      3s)
             .find("{\"detail\":\"Not Found\"}") != std::string::npos;
}

// Watches `f` for `seconds`: whether the tunnel was ever reported connected.
bool ever_connected(Fenrow& f, double seconds) {
  bool ever = false;
  auto t0 = Clock::now();
  while (since(t0) < seconds) {
    // Once true, no further requests are made, but the watch still runs its full time, so the log
    // lines counted afterwards cover the whole period.
    ever = ever || f.connected().value_or(false);
    std::this_thread::sleep_for(200ms);
  }
  return ever;
}

void kills(const std::string& program, const fs::path& dir, int n) {
  std::cout << "sshd killed " << n << " times" << std::endl;
  SshRelay relay(dir / "relay");
  Fenrow f(dir / "fenrow");
  int remote_port = free_port();
  relay.authorize(read_text(f.support / "id_tunnel.pub"), remote_port);
  f.configure(relay.port(), remote_port);
  f.start(program);
  std::vector<double> to_false, to_back;
  int reconnected = 0;
  // Both are needed: fenrow's own report, and a request that really passes through the forwarded
  // port.
  auto up = [&] { return f.connected().value_or(false) && reaches(remote_port); };
  check(eventually(up, 60s), "first connection");
  for (int i = 0; i < n; ++i) {
    int port = relay.port();
    auto t0 = Clock::now();
    relay.stop();
    bool down = eventually([&] { return !f.connected().value_or(true); }, 30s);
    check(down, "connected turns false after kill " + std::to_string(i + 1));
    // A round that timed out adds no time, so the n printed by figures() can be smaller than the
    // number of kills.
    if (down) to_false.push_back(since(t0));
    // Down for a moment, as a relay restarting would be.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + 700 * (i % 4)));
    // The pause before this goes through 500, 1200, 1900 and 2600 ms and then starts over, so the
    // relay returns at different points of fenrow's back-off.
    relay.start();
    // The configuration still names the old port, so no later round could connect. Leaving the
    // loop also keeps `reconnected` below n, which fails the last check.
    if (relay.port() != port) {
      check(false, "sshd came back on its port");
      break;
    }
    auto t1 = Clock::now();
    if (eventually(up, 60s)) {
      ++reconnected;
      to_back.push_back(since(t1));
    } else {
      check(false, "reconnected after kill " + std::to_string(i + 1));
    }
    // Zero would mean the tunnel's ssh is gone, two that an earlier one was left running beside
    // its successor.
    check(f.ssh_children(remote_port) == 1, "one ssh after kill " + std::to_string(i + 1));
  }
  f.stop();
  check(f.ssh_children(remote_port) == 0, "no ssh left after stop");
  std::cout << "  reconnected " << reconnected << "/" << n << std::endl;
  std::cout << "  kill -> connected false: " << figures(to_false) << std::endl;
  std::cout << "  sshd back -> connected and carrying: " << figures(to_back) << std::endl;
  check(reconnected == n, "reconnected every time");
}

// The relay needs no authorized key here, since no attempt gets as far as logging in. The loop is
// like ever_connected() but also samples how many ssh processes run at once.
void silent_relay(const std::string& program, const fs::path& dir, double observe) {
  std::cout << "relay accepts TCP but never speaks SSH, watched " << observe << " s" << std::endl;
  SilentListener silent;
  Fenrow f(dir / "fenrow-silent");
  int remote_port = free_port();
  f.configure(silent.port(), remote_port);
  f.start(program);
  std::size_t most = 0;
  bool ever = false;
  auto t0 = Clock::now();
  while (since(t0) < observe) {
    ever = ever || f.connected().value_or(false);
    most = std::max(most, f.ssh_children(remote_port));
    std::this_thread::sleep_for(200ms);
  }
  // Counted before stop(), so that output from the shutdown plays no part.
  std::size_t said = f.count("accepted the connection but did not complete SSH");
  std::cout << "  attempts " << silent.accepted() << ", connected ever " << ever
            << ", most ssh at once " << most << ", cause lines " << said << std::endl;
  check(!ever, "never connected");
  // A second accepted connection shows that the first attempt was given up. An --observe too short
  // for one attempt and its back-off fails here.
  check(silent.accepted() >= 2, "attempts end and are retried");
  check(most <= 1, "attempts do not pile up");
  check(said == 1, "the cause is said once");
  f.stop();
}

void held_port(const std::string& program, const fs::path& dir, double observe) {
  std::cout << "relay port held by another process, watched " << observe << " s" << std::endl;
  SshRelay relay(dir / "relay-held");
  Fenrow f(dir / "fenrow-held");
  int remote_port = free_port();
  relay.authorize(read_text(f.support / "id_tunnel.pub"), remote_port);
  f.configure(relay.port(), remote_port);
  // Takes the port before fenrow starts, so the very first forward is refused. It is held by
  // pointer so that it can be let go halfway, while relay and fenrow keep running.
  auto holder = std::make_unique<SilentListener>(remote_port);
  f.start(program);
  bool ever = ever_connected(f, observe);
  std::size_t said = f.count("refused to forward its port");
  holder.reset();
  auto t0 = Clock::now();
  bool back =
      eventually([&] { return f.connected().value_or(false) && reaches(remote_port); }, 60s);
  std::cout << "  connected while held " << ever << ", cause lines " << said
            << ", freed -> connected " << (back ? since(t0) : -1.0) << " s" << std::endl;
  check(!ever, "never connected while the port is held");
  check(said == 1, "the cause is said once");
  check(back, "connects once the port is free");
  f.stop();
}

void host_key(const std::string& program, const fs::path& dir, double observe) {
  std::cout << "relay host key changed, watched " << observe << " s" << std::endl;
  SshRelay relay(dir / "relay-key");
  Fenrow f(dir / "fenrow-key");
  int remote_port = free_port();
  relay.authorize(read_text(f.support / "id_tunnel.pub"), remote_port);
  f.configure(relay.port(), remote_port);
  f.start(program);
  check(eventually([&] { return f.connected().value_or(false) && reaches(remote_port); }, 60s),
        "first connection");
  // Read only after the first connection, when the relay's key has been recorded; this copy is
  // what the file must still equal after the change.
  std::string known = read_text(f.support / "known_hosts");
  relay.replace_host_key();
  check(eventually([&] { return !f.connected().value_or(true); }, 30s), "connected turns false");
  bool ever = ever_connected(f, observe);
  std::size_t said = f.count("shows another host key");
  std::cout << "  connected after the change " << ever << ", cause lines " << said
            << ", known_hosts kept " << (read_text(f.support / "known_hosts") == known)
            << std::endl;
  check(!ever, "never connects to the changed key");
  check(said == 1, "the cause is said once");
  check(read_text(f.support / "known_hosts") == known, "known_hosts unchanged");
  // What the line tells the user to do.
  must_run({"ssh-keygen", "-R", "[127.0.0.1]:" + std::to_string(relay.port()), "-f",
            (f.support / "known_hosts").string()});
  // OpenSSH lists a host on a port other than 22 as [host]:port, hence the form used above. The
  // same fenrow process has to recover by itself, without a restart.
  check(eventually([&] { return f.connected().value_or(false) && reaches(remote_port); }, 60s),
        "connects after the old key is removed");
  f.stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::string program;
  int n = 20;
  double observe = 40;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last, without its value, fails the i + 1 test and ends in the usage message.
    // Wrong usage exits with 2, failed checks with 1.
    if (a == "--fenrow" && i + 1 < argc) {
      program = argv[++i];
    } else if (a == "--kills" && i + 1 < argc) {
      n = std::atoi(argv[++i]);
    } else if (a == "--observe" && i + 1 < argc) {
      observe = std::atof(argv[++i]);
    } else {
      std::cerr << "usage: relay_fault_campaign --fenrow PATH [--kills N] [--observe SECONDS]\n";
      return 2;
    }
  }
  if (program.empty()) {
    std::cerr << "relay_fault_campaign: --fenrow is required\n";
    return 2;
  }
  // ssh children of a killed fenrow become ours and are reaped here.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::signal(SIGPIPE, SIG_IGN);
  auto t0 = Clock::now();
  // The campaigns run one after another, and an exception skips those still to come. The summary
  // below is printed all the same.
  try {
    TempDir tmp("relay-campaign");
    kills(program, tmp.path, n);
    silent_relay(program, tmp.path, observe);
    held_port(program, tmp.path, observe);
    host_key(program, tmp.path, observe);
  } catch (const std::exception& e) {
    check(false, e.what());
  }
  // WNOHANG keeps this from blocking: waitpid returns 0 while the remaining children still run and
  // -1 when there are none, and either ends the loop.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::printf("relay fault campaign: %s, %d failure(s), %.0f s\n", failures ? "FAILED" : "passed",
              failures, since(t0));
  return failures ? 1 : 0;
}
