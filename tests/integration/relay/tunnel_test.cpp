// The supervised reverse tunnel with the real OpenSSH client against a real
// sshd on 127.0.0.1. Periods are shortened; the behaviour is the product's.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "relay/tunnel.h"
#include "relay/tunnel_testing.h"
#include "relay_fixture.h"

using namespace barkline;
using namespace barkline::relay;
using namespace relay_test;

namespace {

// Set where the user's home folder is an overlay: the folder that takes
// whatever is written under the home folder.
constexpr const char* kHomeWrites = "BARKLINE_TEST_HOME_WRITES";

class TunnelTest : public testing::Test {
 protected:
  TunnelTest()
      : tmp("tunnel"),
        support(tmp.path / "Application Support" / "Fenrow"),
        env_home("HOME", (tmp.path / "home").string()),
        relay(tmp.path / "relay"),
        remote_port(free_port()) {
    fs::create_directories(tmp.path / "home");
    fs::create_directories(support);
    must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fenrow", "-f",
              (support / "id_tunnel").string()});
    relay.authorize(read_text(support / "id_tunnel.pub"), remote_port);
  }

  json settings() const {
    return {{"host", "127.0.0.1"},
            {"port", relay.port()},
            {"user", current_user()},
            {"remote_port", remote_port},
            {"key", "id_tunnel"}};
  }

  TunnelOptions options() {
    TunnelOptions o;
    o.support = support;
    o.local_port = local.port();
    o.exe = tmp.path / "app" / "fenrow";
    o.settle = 400ms;
    o.backoff_initial = 100ms;
    o.backoff_max = 800ms;
    o.stale_pause = 100ms;
    o.on_backoff = [this](std::chrono::milliseconds d) {
      std::lock_guard lk(m);
      pauses.push_back(static_cast<int>(d.count()));
      connected_at_pause.push_back(tunnel && tunnel->connected());
    };
    return o;
  }

  std::vector<int> seen_pauses() {
    std::lock_guard lk(m);
    return pauses;
  }
  bool wait_pauses(std::size_t n, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return seen_pauses().size() >= n; }, limit);
  }

  std::string spec() const {
    return "127.0.0.1:" + std::to_string(remote_port) +
           ":127.0.0.1:" + std::to_string(local.port());
  }
  std::vector<pid_t> ssh_children() const { return pids_matching("-R " + spec() + " "); }
  bool carries() const { return tcp_exchange(remote_port, "") == kLocalGreeting; }

  TempDir tmp;
  fs::path support;
  ScopedEnv env_home;
  SshRelay relay;
  int remote_port;
  LocalServer local;
  std::mutex m;
  std::vector<int> pauses;
  std::vector<bool> connected_at_pause;
  std::unique_ptr<TunnelManager> tunnel;
};

}  // namespace

TEST_F(TunnelTest, ConnectsCarriesRequestsAndRecordsTheHostKeyInTheSupportFolder) {
  tunnel = std::make_unique<TunnelManager>(settings(), options());
  ASSERT_TRUE(tunnel->enabled());
  tunnel->start();
  ASSERT_TRUE(eventually([&] { return tunnel->connected(); }, 20s));
  EXPECT_TRUE(carries());
  // The quoted known_hosts path with its blank reached ssh whole.
  must_run({"ssh-keygen", "-F", "[127.0.0.1]:" + std::to_string(relay.port()), "-f",
            (support / "known_hosts").string()});
  // ssh took no note in the known_hosts of the user's home folder, which it
  // finds in the password database whatever $HOME says. That folder is only
  // looked at as an overlay in a private mount namespace (the next test runs
  // this one there), so a real ~/.ssh is never touched.
  if (const char* written = std::getenv(kHomeWrites)) {
    EXPECT_FALSE(fs::exists(fs::path(written) / ".ssh" / "known_hosts"));
  }

  tunnel->stop();
  EXPECT_FALSE(tunnel->connected());
  EXPECT_TRUE(ssh_children().empty());
  EXPECT_TRUE(seen_pauses().empty());  // the one connection never failed
}

// The test above, again in a private mount namespace where the home folder
// of the password database is an overlay: what ssh would write there lands
// in a scratch tmpfs and is checked there.
TEST(TunnelUserHome, SshLeavesTheKnownHostsOfTheUsersHomeAlone) {
  if (std::getenv(kHomeWrites)) GTEST_SKIP() << "already inside the namespace";
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir);
  const fs::path home = pw->pw_dir;
  if (home == "/" || !fs::is_directory(home)) GTEST_SKIP() << "no home folder of its own: " << home;
  TempDir scratch("home-overlay");
  const std::string script = R"(
mount -t tmpfs none "$1" || exit 97
mkdir "$1/upper" "$1/work" || exit 97
mount -t overlay overlay -o "lowerdir=$2,upperdir=$1/upper,workdir=$1/work" "$2" || exit 97
)" + std::string(kHomeWrites) +
                             R"(="$1/upper" exec "$3" --gtest_filter="$4"
)";
  auto r = run_program(
      {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh",
       scratch.path.string(), home.string(), fs::read_symlink("/proc/self/exe").string(),
       "TunnelTest.ConnectsCarriesRequestsAndRecordsTheHostKeyInTheSupportFolder"},
      120s);
  if (!r.started || r.exit_status == 97 ||
      (r.exit_status == 1 && r.output.find("unshare failed") != std::string::npos)) {
    GTEST_SKIP() << "no private mount namespace with an overlay here: " << r.output;
  }
  EXPECT_EQ(r.exit_status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.output;
}

TEST_F(TunnelTest, ReconnectsWithBackoffAfterTheRelayDropsTheConnection) {
  tunnel = std::make_unique<TunnelManager>(settings(), options());
  tunnel->start();
  ASSERT_TRUE(eventually([&] { return tunnel->connected(); }, 20s));
  auto first = ssh_children();
  ASSERT_EQ(first.size(), 1u);

  // The relay ends the session: the next attempt follows the first pause.
  relay.drop_connections();
  ASSERT_TRUE(wait_pauses(1));
  ASSERT_TRUE(
      eventually([&] { return tunnel->connected() && ssh_children() != first && carries(); }, 20s));

  // The relay goes away: failed attempts back off 1, 2, 4, 8, 8 (scaled).
  relay.stop();
  ASSERT_TRUE(wait_pauses(6));
  EXPECT_FALSE(tunnel->connected());

  // The relay is back: the tunnel comes up again, and a connection that
  // outlived the settle time starts the back-off afresh.
  relay.start();
  ASSERT_TRUE(eventually([&] { return tunnel->connected() && carries(); }, 20s));
  auto before_drop = seen_pauses().size();
  relay.drop_connections();
  ASSERT_TRUE(wait_pauses(before_drop + 1));
  ASSERT_TRUE(eventually([&] { return tunnel->connected(); }, 20s));
  tunnel->stop();

  auto p = seen_pauses();
  EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + 6),
            (std::vector<int>{100, 100, 200, 400, 800, 800}));
  EXPECT_EQ(p.at(before_drop), 100);
  std::lock_guard lk(m);
  for (bool c : connected_at_pause) EXPECT_FALSE(c);  // never "connected" while backing off
}

TEST_F(TunnelTest, StopEndsTheChildAndNoChildFollows) {
  tunnel = std::make_unique<TunnelManager>(settings(), options());
  tunnel->start();
  ASSERT_TRUE(eventually([&] { return tunnel->connected(); }, 20s));
  tunnel->stop();
  EXPECT_FALSE(tunnel->connected());
  EXPECT_TRUE(ssh_children().empty());
  std::this_thread::sleep_for(1500ms);  // longer than settle + the largest pause
  EXPECT_TRUE(ssh_children().empty());
  EXPECT_FALSE(carries());

  // Stopped during a back-off pause: the supervisor starts nothing more.
  relay.stop();
  tunnel->start();
  ASSERT_TRUE(wait_pauses(2));
  tunnel->stop();
  auto after_stop = seen_pauses().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(seen_pauses().size(), after_stop);
  EXPECT_TRUE(ssh_children().empty());

  // A quick stop and start: only the new supervisor runs children.
  relay.start();
  tunnel->start();
  tunnel->stop();
  tunnel->start();
  ASSERT_TRUE(eventually([&] { return tunnel->connected() && carries(); }, 20s));
  EXPECT_EQ(ssh_children().size(), 1u);
  tunnel->stop();
  EXPECT_TRUE(ssh_children().empty());
}

TEST_F(TunnelTest, AStaleTunnelIsRemovedAtStartAndOnlyIt) {
  // A tunnel left behind by an earlier process, which served another local
  // port (FENROW_PORT changed between the runs), holds the relay port.
  TunnelOptions before = options();
  LocalServer old_local;
  before.local_port = old_local.port();
  TunnelManager probe(settings(), before);
  ChildProcess stale;
  int err = 0;
  ASSERT_TRUE(stale.start(TunnelTesting::command(probe, support / "id_tunnel"), false, err));
  ASSERT_TRUE(eventually([&] { return tcp_exchange(remote_port, "") == kLocalGreeting; }, 20s));
  // A process whose arguments merely begin with the same forward, and an
  // ssh of someone else's key for the same relay port.
  ChildProcess bystander, other_key;
  ASSERT_TRUE(bystander.start({python_program(), "-c", "import time; time.sleep(30)", spec() + "1"},
                              false, err));
  auto other = TunnelTesting::command(probe, tmp.path / "someone_else" / "id_tunnel");
  std::string shown;
  for (const auto& a : other) shown += (shown.empty() ? "" : " ") + a;
  // perl shows its $0 as the whole command line, as an ssh with these
  // arguments would appear.
  ASSERT_TRUE(other_key.start({"perl", "-e", "$0 = shift; sleep 30", shown}, false, err));
  ASSERT_TRUE(eventually([&] { return !pids_matching(shown).empty(); }, 5s));

  tunnel = std::make_unique<TunnelManager>(settings(), options());
  tunnel->start();
  EXPECT_TRUE(stale.wait_for(10s).has_value());
  ASSERT_TRUE(eventually([&] { return tunnel->connected() && carries(); }, 20s));
  EXPECT_FALSE(bystander.poll().has_value());  // still running
  EXPECT_FALSE(other_key.poll().has_value());
  tunnel->stop();
  for (auto* c : {&bystander, &other_key}) {
    c->signal(SIGKILL);
    c->wait_for(5s);
  }
}

TEST_F(TunnelTest, AChangedHostKeyIsNamedOnceWithTheWayOutAndNeverConnects) {
  // known_hosts remembers another key for this relay.
  must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "old", "-f",
            (tmp.path / "old_host").string()});
  std::string old_key = read_text(tmp.path / "old_host.pub");
  std::string line = "[127.0.0.1]:" + std::to_string(relay.port()) + " " +
                     old_key.substr(0, old_key.rfind(' ')) + "\n";
  write_text(support / "known_hosts", line);

  tunnel = std::make_unique<TunnelManager>(settings(), options());
  testing::internal::CaptureStdout();
  tunnel->start();
  ASSERT_TRUE(wait_pauses(4));
  EXPECT_FALSE(tunnel->connected());
  tunnel->stop();
  std::string out = testing::internal::GetCapturedStdout();
  // Every attempt failed before its forward was in place: the back-off never reset.
  auto p = seen_pauses();
  EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + 4), (std::vector<int>{100, 200, 400, 800}));
  EXPECT_EQ(read_text(support / "known_hosts"), line);
  EXPECT_EQ(read_text(relay.log_file()).find("Accepted publickey"), std::string::npos);
  EXPECT_FALSE(carries());

  // Said once for the whole capture, with the file and the command that clears it.
  const std::string known_hosts = (support / "known_hosts").string();
  const std::string entry = "[127.0.0.1]:" + std::to_string(relay.port());
  const std::string said = "[tunnel] the relay 127.0.0.1:" + std::to_string(relay.port()) +
                           " shows another host key than the one in " + known_hosts +
                           " \xE2\x80\x94 if the relay was reinstalled, remove its old key with: "
                           "ssh-keygen -R \"" +
                           entry + "\" -f \"" + known_hosts + "\"\n";
  EXPECT_NE(out.find(said), std::string::npos) << out;
  EXPECT_EQ(out.find("host key"), out.rfind("host key")) << out;

  // Doing what the line says lets the next capture connect.
  must_run({"ssh-keygen", "-R", entry, "-f", known_hosts});
  tunnel->start();
  ASSERT_TRUE(eventually([&] { return tunnel->connected() && carries(); }, 20s));
  tunnel->stop();
}

// A relay that accepts TCP and never speaks SSH: no attempt ever counts as
// connected, each ends within the connect time-out (ssh's own, or ours
// when the handshake trickles on), and the cause is said once.
TEST_F(TunnelTest, ARelayThatNeverSpeaksSshIsNeverConnected) {
  SilentListener silent;
  json s = settings();
  s["port"] = silent.port();
  for (bool ssh_times_out : {true, false}) {
    SCOPED_TRACE(ssh_times_out ? "ssh's connect time-out" : "the forward's time-out");
    auto o = options();
    o.connect_timeout = ssh_times_out ? 1s : 30s;
    o.forward_timeout = ssh_times_out ? 30s : 1500ms;
    {
      std::lock_guard lk(m);
      pauses.clear();
    }
    tunnel = std::make_unique<TunnelManager>(s, o);
    testing::internal::CaptureStdout();
    auto began = std::chrono::steady_clock::now();
    tunnel->start();
    bool ever = false;
    ASSERT_TRUE(eventually(
        [&] {
          ever = ever || tunnel->connected();
          return seen_pauses().size() >= 2;
        },
        20s));
    auto took = std::chrono::steady_clock::now() - began;
    tunnel->stop();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ever);
    EXPECT_GE(silent.accepted(), 2);
    // Two attempts (each bounded by the time-out) and one 100 ms pause.
    EXPECT_LT(took, 12s);
    const std::string said =
        "[tunnel] the relay 127.0.0.1:" + std::to_string(silent.port()) +
        " accepted the connection but did not complete SSH (" +
        (ssh_times_out ? "Connection timed out during banner exchange" : "no tunnel after 2 s") +
        ") \xE2\x80\x94 retrying\n";
    EXPECT_NE(out.find(said), std::string::npos) << out;
    EXPECT_EQ(out.find("did not complete"), out.rfind("did not complete")) << out;
    EXPECT_TRUE(pids_matching("-R " + spec() + " ").empty());
  }
}

TEST_F(TunnelTest, ALoginTheRelayRefusesIsNamedOnce) {
  must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fenrow", "-f",
            (support / "id_unknown").string()});
  json s = settings();
  s["key"] = "id_unknown";
  tunnel = std::make_unique<TunnelManager>(s, options());
  testing::internal::CaptureStdout();
  tunnel->start();
  ASSERT_TRUE(wait_pauses(3));
  tunnel->stop();
  std::string out = testing::internal::GetCapturedStdout();
  const std::string said = "[tunnel] the relay 127.0.0.1:" + std::to_string(relay.port()) +
                           " refused the login of " + current_user() + " with the key " +
                           (support / "id_unknown").string() + " \xE2\x80\x94 ";
  EXPECT_NE(out.find(said), std::string::npos) << out;
  EXPECT_EQ(out.find("refused the login"), out.rfind("refused the login")) << out;
  EXPECT_FALSE(tunnel->connected());
}

// The relay port held by another process on the relay: the forward is
// refused (said once) until the port is free again.
TEST_F(TunnelTest, AHeldRelayPortIsNamedOnceAndTheTunnelComesUpWhenFreed) {
  auto holder = std::make_unique<SilentListener>(remote_port);
  tunnel = std::make_unique<TunnelManager>(settings(), options());
  testing::internal::CaptureStdout();
  tunnel->start();
  bool ever = false;
  ASSERT_TRUE(eventually(
      [&] {
        ever = ever || tunnel->connected();
        return seen_pauses().size() >= 3;
      },
      20s));
  holder.reset();
  ASSERT_TRUE(eventually([&] { return tunnel->connected() && carries(); }, 20s));
  tunnel->stop();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ever);
  const std::string said = "[tunnel] the relay 127.0.0.1:" + std::to_string(relay.port()) +
                           " refused to forward its port " + std::to_string(remote_port) +
                           " \xE2\x80\x94 ";
  EXPECT_NE(out.find(said), std::string::npos) << out;
  EXPECT_EQ(out.find("refused to forward"), out.rfind("refused to forward")) << out;
}

// Without ssh the supervisor ends at once; an ssh that cannot be run for
// another reason is logged once and retried with back-off.
TEST_F(TunnelTest, SshThatCannotRun) {
  fs::path bin = tmp.path / "bin";
  fs::create_directories(bin);
  ScopedEnv path("PATH", bin.string());  // pkill is missing too: ignored without a line
  const std::string banner = "[tunnel] " + current_user() +
                             "@127.0.0.1 remote :" + std::to_string(remote_port) +
                             " -> local :" + std::to_string(local.port()) + "\n";

  tunnel = std::make_unique<TunnelManager>(settings(), options());
  testing::internal::CaptureStdout();
  tunnel->start();
  std::this_thread::sleep_for(300ms);
  tunnel->stop();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), banner + "[tunnel] ssh not found\n");
  EXPECT_TRUE(seen_pauses().empty());
  EXPECT_FALSE(tunnel->connected());

  write_text(bin / "ssh", "#!/bin/sh\n");
  fs::permissions(bin / "ssh", fs::perms::owner_read);  // not executable
  testing::internal::CaptureStdout();
  tunnel->start();
  ASSERT_TRUE(wait_pauses(3));
  tunnel->stop();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            banner + "[tunnel] cannot start ssh: Permission denied (will retry)\n");
  auto p = seen_pauses();
  EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + 3), (std::vector<int>{100, 200, 400}));
}
