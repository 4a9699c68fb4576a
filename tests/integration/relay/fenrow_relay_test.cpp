// fenrow itself with the relay fixture: a fresh installation enrols, its
// live interface is reachable through the relay port while capture runs, the
// tunnel of a killed fenrow ends with it, and failures keep it serving.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "relay_fixture.h"
#include "service/service.h"

using namespace barkline;
using namespace barkline::service;
using namespace relay_test;

namespace {

// Member order matters here: members are built in declaration order, so the folder and the port
// exist before the environment names them, and that environment is in place before fenrow is
// started and inherits it. Destruction runs backwards, so the variables are restored before the
// folder is removed.
class FenrowRelayTest : public testing::Test {
 protected:
  // SSL_CERT_FILE and SSL_CERT_DIR replace OpenSSL's default trust store, which lets the
  // endpoint's certificate, signed only by the test CA, verify in fenrow as well as in a Service
  // run in this process.
  FenrowRelayTest()
      : tmp("fenrow-relay"),
        data(tmp.path / "Application Support"),
        support(data / "Fenrow"),
        local_port(free_port()),
        env{{"HOME", (tmp.path / "home").string()},
            {"XDG_DATA_HOME", data.string()},
            {"XDG_CACHE_HOME", (tmp.path / "cache").string()},
            {"XDG_CONFIG_HOME", (tmp.path / "config").string()},
            {"FENROW_PORT", std::to_string(local_port)},
            {"FENROW_ARCHIVE", (tmp.path / "archive").string()},
            {"FENROW_OPEN_BROWSER", "0"}},
        ca(tmp.path / "ca", "relay"),
        trust_file("SSL_CERT_FILE", ca.ca_pem.string()),
        trust_dir("SSL_CERT_DIR", (tmp.path / "ca").string()) {
    fs::create_directories(tmp.path / "home");
    fs::create_directories(support);
    // An ssh left behind by a killed fenrow becomes our child, so it is reaped here.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  // Starts fenrow; its output is collected by output().
  std::unique_ptr<ChildProcess> launch() {
    auto child = std::make_unique<ChildProcess>();
    int err = 0;
    if (!child->start({FENROW_BINARY}, true, err)) throw std::runtime_error("cannot run fenrow");
    // The log belongs to the fixture, not to the child, so it starts empty for each launch;
    // otherwise a line from the previous run could satisfy or spoil a check on this one.
    log.clear();
    return child;
  }
  // Appends to what was read before, so text that arrived during an earlier poll can still be
  // found later.
  std::string& output(ChildProcess& child) {
    log += child.read_output();
    return log;
  }
  bool logged(ChildProcess& child, const std::string& text, std::chrono::milliseconds limit) {
    return eventually([&] { return output(child).find(text) != std::string::npos; }, limit);
  }
  static std::string get(int port, const std::string& path) {
    // "Connection: close" has the server end the connection after its reply; tcp_exchange reads
    // until then and would otherwise sit out its time limit.
    return tcp_exchange(
        port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  // The body of fenrow's own 404 is the proof: a port that merely accepts, or a forward with
  // nothing behind it, does not return it.
  static bool reaches_fenrow(int port) {
    return get(port, "/no-such-page").find("{\"detail\":\"Not Found\"}") != std::string::npos;
  }
  void reap_orphans() {
    // WNOHANG gives 0 while the remaining children still run and -1 when there are none, so the
    // loop ends without blocking in both cases.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  struct Env {
    Env(std::initializer_list<std::pair<std::string, std::string>> vars) {
      for (auto& [k, v] : vars) held.push_back(std::make_unique<ScopedEnv>(k, v));
    }
    // Held by pointer because a growing vector of plain values would copy them and destroy the old
    // ones, and each destructor would put its variable back too early.
    std::vector<std::unique_ptr<ScopedEnv>> held;
  };

  TempDir tmp;
  fs::path data, support;
  int local_port;
  Env env;
  TestCa ca;
  ScopedEnv trust_file, trust_dir;
  std::string log;
};

}  // namespace

TEST_F(FenrowRelayTest, FreshInstallationEnrolsAndIsReachableThroughTheRelay) {
  SshRelay relay(tmp.path / "relay");
  // The endpoint is given the path of the relay's authorized_keys, so the relay has to be built
  // first.
  EnrollEndpoint endpoint(tmp.path / "endpoint", ca,
                          {"--token", "enrol-token-123", "--code", "PAW5", "--authorized-keys",
                           relay.authorized_keys().string()});
  write_text(support / "enroll.json", json({{"enroll_url", endpoint.url()},
                                            {"token", "enrol-token-123"},
                                            {"label", "Hall"},
                                            {"host", "127.0.0.1"},
                                            {"ssh_port", relay.port()},
                                            {"user", current_user()}})
                                          .dump());

  auto fenrow = launch();
  ASSERT_TRUE(logged(*fenrow, "[capture] started", 30s)) << output(*fenrow);
  // Enrolment has to have written config.json before capture starts, since the remote port is read
  // from it here without polling.
  auto config = json::parse(read_text(support / "config.json"));
  int remote_port = config["tunnel"]["remote_port"];
  std::string spec =
      "127.0.0.1:" + std::to_string(remote_port) + ":127.0.0.1:" + std::to_string(local_port);
  ASSERT_TRUE(eventually([&] { return reaches_fenrow(remote_port); }, 30s)) << output(*fenrow);
  EXPECT_NE(output(*fenrow).find("[enroll] enrolled -> https://relay.test/c/cam-1\n"),
            std::string::npos);
  EXPECT_NE(output(*fenrow).find("[tunnel] " + current_user() +
                                 "@127.0.0.1 remote :" + std::to_string(remote_port) +
                                 " -> local :" + std::to_string(local_port) + "\n"),
            std::string::npos);
  // The enrolment token is a secret and must not show up in the output.
  EXPECT_EQ(output(*fenrow).find("enrol-token-123"), std::string::npos);

  // fenrow is killed outright: its ssh goes with it, within a second, and
  // the room is no longer published.
  auto tunnel = pids_matching("-R " + spec + " ");
  // The blank after the spec closes the last port number; without it a search for local port 4000
  // would also find 40001.
  ASSERT_EQ(tunnel.size(), 1u);
  fenrow->signal(SIGKILL);
  ASSERT_TRUE(eventually(
      [&] {
        reap_orphans();
        return !pid_alive(tunnel[0]);
      },
      1s));
  fenrow->wait_for(10s);
  // Polled, because sshd frees the port only after it notices that the connection is gone.
  EXPECT_TRUE(eventually([&] { return !reaches_fenrow(remote_port); }, 5s));

  // The next launch does not enrol again and connects.
  fenrow = launch();
  // An empty list also differs from the old one, so the first half alone proves nothing; the
  // answer through the relay port shows that the new ssh carries traffic.
  ASSERT_TRUE(eventually(
      [&] { return pids_matching("-R " + spec + " ") != tunnel && reaches_fenrow(remote_port); },
      30s))
      << output(*fenrow);
  // Still the single request of the first launch.
  EXPECT_EQ(endpoint.requests().size(), 1u);
  EXPECT_EQ(output(*fenrow).find("[enroll]"), std::string::npos);

  // An orderly shutdown stops the tunnel first.
  fenrow->signal(SIGTERM);
  // A time-out gives an empty optional, which differs from 0 and so fails as well.
  ASSERT_EQ(fenrow->wait_for(20s), std::optional<int>(0)) << output(*fenrow);
  EXPECT_NE(output(*fenrow).find("[capture] stopped"), std::string::npos);
  // Not polled: once fenrow has exited, its ssh must already be gone.
  EXPECT_TRUE(pids_matching("-R " + spec + " ").empty());
  EXPECT_FALSE(reaches_fenrow(remote_port));
}

TEST_F(FenrowRelayTest, FailuresAreLoggedAndTheServiceKeepsServing) {
  EnrollEndpoint down(tmp.path / "endpoint", ca, {"--mode", "status500"});
  // The cases share one support folder and build on each other: the first leaves enroll.json, the
  // second removes it, and the third overwrites the second's config.json. Their order therefore
  // matters.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string line;
  } cases[] = {
      {"enrolment fails",
       [&] {
         write_text(support / "enroll.json",
                    json({{"enroll_url", down.url()}, {"host", "127.0.0.1"}}).dump());
       },
       "[enroll] failed (will retry next launch): HTTP 500\n"},
      {"tunnel settings of the wrong type",
       [&] {
         // Without this the launch would try the failing enrolment of the first case again.
         fs::remove(support / "enroll.json");
         write_text(support / "config.json", R"({"tunnel": {"host": "r", "remote_port": "x"}})");
       },
       "[tunnel] tunnel remote_port is not a port number \xE2\x80\x94 local only\n"},
      {"no tunnel", [&] { write_text(support / "config.json", R"({"label": "Den"})"); },
       "[tunnel] no tunnel configured \xE2\x80\x94 local only\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto fenrow = launch();
    ASSERT_TRUE(logged(*fenrow, "[capture] started", 30s)) << output(*fenrow);
    // Looked up once, so the line has to be printed before capture reports its start.
    EXPECT_NE(output(*fenrow).find(c.line), std::string::npos) << output(*fenrow);
    EXPECT_TRUE(eventually([&] { return reaches_fenrow(local_port); }, 10s));
    fenrow->signal(SIGTERM);
    EXPECT_EQ(fenrow->wait_for(20s), std::optional<int>(0)) << output(*fenrow);
  }
}

// Runs Service inside the test process, so its share code can be asked for directly, while the
// fixture's variables steer it to the temporary folders.
TEST_F(FenrowRelayTest, BackfilledShareCodeReachesTheRunningService) {
  EnrollEndpoint relay(tmp.path / "endpoint", ca, {"--code", "ZZ7"});
  must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fenrow", "-f",
            (support / "id_tunnel").string()});
  write_text(support / "enroll.json", json({{"enroll_url", relay.url()}}).dump());
  // A slug with a null share code stands for an installation that enrolled earlier without
  // receiving a code.
  write_text(support / "config.json", R"({"label": "Den", "slug": "cam-1", "share_code": null})");

  Service service;
  EXPECT_TRUE(
      eventually([&] { return service.share_code() == std::optional<std::string>("ZZ7"); }, 20s));
  // The running service has the code first; the file follows once written
  // and synced.
  EXPECT_TRUE(eventually(
      [&] { return json::parse(read_text(support / "config.json"))["share_code"] == "ZZ7"; }, 10s));
  EXPECT_EQ(service.config().get("share_code"), "ZZ7");
  // The config has no tunnel object, and gaining a share code must not switch one on.
  EXPECT_FALSE(service.tunnel().enabled());
}
