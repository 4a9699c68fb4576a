/*
 * Exercises the relay tunnel without connecting to a relay: settings go into a TunnelManager, and
 * the tests look at the ssh command, log lines, process pattern and key file that come out.
 * TunnelTesting opens the inner steps, so a command can be built or a key prepared without
 * starting a tunnel. Real programs serve as judges where possible: ssh -G interprets the command
 * and grep -E interprets the pattern. Files live in temporary folders, with a supplied key under
 * app and the runtime key under the support folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "core/log.h"
#include "core/process.h"
#include "relay/tunnel.h"
#include "relay/tunnel_testing.h"

using namespace barkline;
using namespace barkline::relay;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A folder of its own for one test; the process id and a random number keep runs at the same time
// apart.
struct Temp {
  fs::path path;
  Temp() {
    std::random_device rd;
    path = fs::temp_directory_path() /
           ("barkline-relay-unit-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~Temp() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, which matters in a
    // destructor: an exception leaving it would end the whole test program.
    fs::remove_all(path, ec);
  }
};

// Creates the parent folders first, so tests can name nested paths directly. The unnamed stream is
// closed when the statement ends, so the content is complete before anything else reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a missing key fails the comparison
// with its expected content.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat gives mode 0 and cannot pass for 0600. The mask 07777 keeps the
  // setuid, setgid and sticky bits in the comparison too.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Splits at newlines and keeps empty lines in between: "a\n\nb\n" gives "a", "" and "b". The final
// newline adds no empty entry, because start then equals the size and the loop ends.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Common options for tests that may start a manager or look for a key. The executable need not
// exist; its folder, root/app, is what counts, and the short stale_pause keeps the tests quick.
TunnelOptions options_for(const fs::path& support, const fs::path& root) {
  TunnelOptions o;
  o.support = support;
  o.local_port = 8765;
  o.exe = root / "app" / "fenrow";  // a supplied key would lie beside it
  o.stale_pause = 10ms;
  return o;
}

}  // namespace

// What ssh makes of the tunnel's command, asked of ssh itself (ssh -G reads
// the options as it would use them, without connecting; no configuration
// file of the user or the system is read): whom it logs in as and where,
// with which key, what it forwards, and that it never asks a question.
TEST(TunnelCommand, SshReadsTheRelayTheKeyAndTheForward) {
  // The first case omits port and user, so it pins the defaults 22 and mossel. The second sets
  // both and gives remote_port as a string with a leading space, which must still be read as 4711.
  struct Case {
    const char* settings;
    int local_port;
    std::map<std::string, std::string> reads;
  } cases[] = {
      {R"({"host":"relay.example","remote_port":20017})",
       8765,
       {{"user", "mossel"},
        {"hostname", "relay.example"},
        {"port", "22"},
        {"remoteforward", "[127.0.0.1]:20017 [127.0.0.1]:8765"}}},
      {R"({"host":"r.example","remote_port":" 4711","port":2222,"user":"cam"})",
       9000,
       {{"user", "cam"},
        {"hostname", "r.example"},
        {"port", "2222"},
        {"remoteforward", "[127.0.0.1]:4711 [127.0.0.1]:9000"}}},
  };
  Temp tmp;
  // The space in the path is deliberate: ssh takes several names in UserKnownHostsFile, separated
  // by spaces, so an unquoted path would be read as two files.
  const fs::path support = tmp.path / "Application Support" / "Fenrow";
  write(support / "id_tunnel", "KEY\n");  // ssh -G lists only a key that is there
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    TunnelOptions o;
    o.support = support;
    o.local_port = c.local_port;
    TunnelManager t(json::parse(c.settings), o);
    EXPECT_TRUE(t.enabled());
    auto argv = TunnelTesting::command(t, support / "id_tunnel");
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0], "ssh");
    // Inserted right after the program name, ahead of the tunnel's own arguments, which stay as
    // the manager built them.
    argv.insert(argv.begin() + 1, {"-G", "-F", "/dev/null"});
    auto r = run_program(argv, 10s, Output::merged);
    ASSERT_EQ(r.exit_status, 0) << r.output;
    std::map<std::string, std::vector<std::string>> read;
    for (const auto& line : lines_of(r.output)) {
      auto space = line.find(' ');
      if (space != std::string::npos) read[line.substr(0, space)].push_back(line.substr(space + 1));
    }
    // Gives the value only if the option was printed exactly once. Otherwise it returns the count
    // in brackets, such as "(0)" for an absent option, which matches no expected value and shows
    // the reason in the failure message.
    auto one = [&](const std::string& key) {
      return read[key].size() == 1 ? read[key][0] : "(" + std::to_string(read[key].size()) + ")";
    };
    for (const auto& [key, value] : c.reads) EXPECT_EQ(one(key), value) << key;
    // Only our key, and the host keys of the support folder.
    EXPECT_EQ(read["identityfile"], std::vector<std::string>{(support / "id_tunnel").string()});
    EXPECT_EQ(one("identitiesonly"), "yes");
    EXPECT_EQ(one("userknownhostsfile"), (support / "known_hosts").string());
    // A new relay's key is taken and remembered, a changed one refused.
    EXPECT_EQ(one("stricthostkeychecking"), "accept-new");
    // Never a prompt, no shell, no terminal; a forward that fails ends ssh.
    EXPECT_EQ(one("batchmode"), "yes");
    EXPECT_EQ(one("sessiontype"), "none");
    EXPECT_EQ(one("requesttty"), "false");
    EXPECT_EQ(one("exitonforwardfailure"), "yes");
    // A dead connection is noticed within a minute; a silent relay within
    // the connect timeout.
    EXPECT_EQ(one("serveraliveinterval"), "20");
    // Three unanswered probes at intervals of 20 s make 60 s before ssh gives up.
    EXPECT_EQ(one("serveralivecountmax"), "3");
    EXPECT_EQ(one("connecttimeout"), "10");
    // Verbose enough for the failure causes to be told apart.
    EXPECT_EQ(one("loglevel"), "DEBUG");
  }
}

TEST(TunnelSettings, EnabledAndWhatStartSays) {
  // The line for settings that are absent or empty in effect: a missing host or remote_port, but
  // also 0, "", null and false. Values of a wrong type or outside the range, such as 70000, get a
  // line naming the field instead. For the optional port, user and key, null counts as not given
  // and leaves the tunnel enabled.
  const std::string off = "[tunnel] no tunnel configured \xE2\x80\x94 local only";
  struct Case {
    const char* settings;
    bool enabled;
    std::string line;  // the one line start logs when not enabled
  } cases[] = {
      {"null", false, off},
      {"{}", false, off},
      {R"({"host":"r"})", false, off},
      {R"({"remote_port":2000})", false, off},
      {R"({"host":"r","remote_port":0})", false, off},
      {R"({"host":"r","remote_port":""})", false, off},
      {R"({"host":"r","remote_port":null})", false, off},
      {R"({"host":"r","remote_port":false})", false, off},
      {R"({"host":"","remote_port":2000})", false, off},
      {R"({"host":false,"remote_port":2000})", false, off},
      {R"({"host":"r","remote_port":2000})", true, ""},
      {R"({"host":"r","remote_port":"2000"})", true, ""},
      {R"({"host":"r","remote_port":2000,"port":null,"user":null,"key":null})", true, ""},
      // Wrong types: the tunnel stays off and the line says what is wrong.
      {R"("relay.example")", false,
       "[tunnel] tunnel settings are not a map \xE2\x80\x94 local only"},
      {R"([1,2])", false, "[tunnel] tunnel settings are not a map \xE2\x80\x94 local only"},
      {R"({"host":"r","remote_port":"20x0"})", false,
       "[tunnel] tunnel remote_port is not a port number \xE2\x80\x94 local only"},
      {R"({"host":"r","remote_port":70000})", false,
       "[tunnel] tunnel remote_port is not a port number \xE2\x80\x94 local only"},
      {R"({"host":"r","remote_port":20.5})", false,
       "[tunnel] tunnel remote_port is not a port number \xE2\x80\x94 local only"},
      {R"({"host":"r","remote_port":2000,"port":"ssh"})", false,
       "[tunnel] tunnel port is not a port number \xE2\x80\x94 local only"},
      {R"({"host":"r","remote_port":2000,"port":true})", false,
       "[tunnel] tunnel port is not a port number \xE2\x80\x94 local only"},
      {R"({"host":7,"remote_port":2000})", false,
       "[tunnel] tunnel host is not a usable host name \xE2\x80\x94 local only"},
      // ssh would read these as options.
      {R"({"host":"-oProxyCommand=touch x","remote_port":2000})", false,
       "[tunnel] tunnel host is not a usable host name \xE2\x80\x94 local only"},
      {R"({"host":"r","remote_port":2000,"user":"-oProxyCommand=x"})", false,
       "[tunnel] tunnel user is not a usable user name \xE2\x80\x94 local only"},
      {R"({"host":"r","remote_port":2000,"key":5})", false,
       "[tunnel] tunnel key is not a file name \xE2\x80\x94 local only"},
  };
  Temp tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    TunnelManager t(json::parse(c.settings), options_for(tmp.path / "support", tmp.path));
    EXPECT_EQ(t.enabled(), c.enabled);
    // An enabled case has no expected line, so it ends after the check of enabled().
    if (c.enabled) continue;
    // Capturing spans start and stop, and the whole list of lines is compared, so a second line
    // from either call would fail the test.
    testing::internal::CaptureStdout();
    t.start();
    t.stop();
    auto lines = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_FALSE(t.connected());
  }
}

// What ssh writes when an attempt fails, as OpenSSH 9 words it.
TEST(TunnelFailures, SshOutputTellsTheCause) {
  // The detail is empty where the cause says enough by itself. For unreachable, no_handshake and
  // other it carries a line of ssh's own: the refused connection has a debug1 line with the same
  // words, yet the plain "ssh: connect to host" line is expected. Debug output alone, such as
  // "debug1: Exit status -1", is no failure.
  struct Case {
    std::string output;
    SshFailure failure;
    std::string detail;
  } cases[] = {
      {"debug1: Connecting to 127.0.0.1 [127.0.0.1] port 2222.\n"
       "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
       "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
       "Host key for [127.0.0.1]:2222 has changed and you have requested strict checking.\n"
       "Host key verification failed.\r\n",
       SshFailure::host_key_changed, ""},
      {"debug1: Authentications that can continue: publickey\n"
       "mossel@127.0.0.1: Permission denied (publickey).\n",
       SshFailure::login_refused, ""},
      {"debug1: remote forward failure for: listen 127.0.0.1:20001, connect 127.0.0.1:8765\n"
       "Error: remote port forwarding failed for listen port 20001\n",
       SshFailure::forward_refused, ""},
      {"debug1: Connecting to 127.0.0.1 [127.0.0.1] port 2222.\n"
       "debug1: connect to address 127.0.0.1 port 2222: Connection refused\n"
       "ssh: connect to host 127.0.0.1 port 2222: Connection refused\n",
       SshFailure::unreachable, "ssh: connect to host 127.0.0.1 port 2222: Connection refused"},
      {"ssh: Could not resolve hostname relay.nowhere: Name or service not known\n",
       SshFailure::unreachable,
       "ssh: Could not resolve hostname relay.nowhere: Name or service not known"},
      {"debug1: Connection established.\nConnection timed out during banner exchange\n"
       "Connection to 127.0.0.1 port 2222 timed out\n",
       SshFailure::no_handshake, "Connection timed out during banner exchange"},
      {"kex_exchange_identification: Connection closed by remote host\n"
       "Connection closed by 127.0.0.1 port 2222\n",
       SshFailure::no_handshake, "kex_exchange_identification: Connection closed by remote host"},
      {"debug1: Exit status -1\n", SshFailure::none, ""},
      {"", SshFailure::none, ""},
      {"debug1: x\nsomething new went wrong\ndebug1: y\n", SshFailure::other,
       "something new went wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto [failure, detail] = classify_ssh_failure(c.output);
    // Cast to int so that a mismatch is printed as two plain numbers.
    EXPECT_EQ(static_cast<int>(failure), static_cast<int>(c.failure));
    EXPECT_EQ(detail, c.detail);
  }
}

// The stale tunnel is told by our key and our relay port: after a restart
// with another local port the old one must still be found.
TEST(TunnelStale, PatternMatchesOurKeyAndRelayPortWhateverTheLocalPort) {
  TunnelOptions o;
  // The path holds a space and a dot, and a dot means any character in a regular expression; the
  // pattern has to work with both.
  o.support = "/home/me/.local/share/Fen row";
  o.local_port = 9100;
  TunnelManager t(json::parse(R"({"host":"relay.example","remote_port":20017})"), o);
  TunnelOptions before = o;
  before.local_port = 8765;
  TunnelManager old_run(json::parse(R"({"host":"relay.example","remote_port":20017})"), before);
  // Joins the arguments with single spaces, the form in which pkill -f sees a command line. The
  // space within the support path is then no longer distinguishable from a separator.
  auto joined = [](const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
    return out;
  };
  std::string pattern = TunnelTesting::stale_pattern(t);
  auto matches = [&](const std::string& cmdline) {
    // grep -E reads the same POSIX extended expressions as pkill.
    std::string file =
        (fs::temp_directory_path() / ("stale-" + std::to_string(::getpid()))).string();
    write(file, cmdline + "\n");
    // Status 0 means a line matched. A pattern that grep cannot parse gives status 2 and counts as
    // no match, so the positive checks below are needed to show that the pattern is valid at all.
    auto m = run_program({"grep", "-qE", pattern, file}, 5s);
    fs::remove(file);
    return m.exit_status == 0;
  };
  // This command forwards to 8765 while the pattern comes from a manager on 9100, so a pattern
  // containing the local port would miss it.
  EXPECT_TRUE(matches(joined(TunnelTesting::command(old_run, o.support / "id_tunnel"))));
  EXPECT_TRUE(matches(joined(TunnelTesting::command(t, o.support / "id_tunnel"))));
  EXPECT_TRUE(
      matches("/usr/bin/" + joined(TunnelTesting::command(old_run, o.support / "id_tunnel"))));
  // Another key, another relay port, or not ssh at all: left alone.
  EXPECT_FALSE(matches(joined(TunnelTesting::command(t, "/other/id_tunnel"))));
  // Differs from t in the last digit of the relay port only, 20018 against 20017. Both use the
  // same key, so matching the key alone would hit another tunnel's process.
  TunnelManager other_port(json::parse(R"({"host":"relay.example","remote_port":20018})"), o);
  EXPECT_FALSE(matches(joined(TunnelTesting::command(other_port, o.support / "id_tunnel"))));
  // The full ssh command appears here as arguments of another program, so finding it somewhere in
  // the line must not be enough.
  EXPECT_FALSE(
      matches("python3 -c pass " + joined(TunnelTesting::command(t, o.support / "id_tunnel"))));
}

TEST(TunnelKey, SuppliedKeyReplacesADifferentRuntimeKeyWithMode0600) {
  Temp tmp;
  fs::path support = tmp.path / "support";
  fs::path supplied = tmp.path / "app" / "id_tunnel";
  write(supplied, "SUPPLIED KEY\n");
  // Readable by others on purpose: a copy that merely took over the mode would end at 0644 and
  // fail the check for 0600.
  fs::permissions(supplied, fs::perms(0644));
  // Two days back, so that a copy stamped with the current time can be told from one that keeps
  // the supplied file's time.
  fs::file_time_type when = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(supplied, when);
  // Written last, so the runtime key is newer than the supplied one. The supplied key must win
  // although it is older, which rules out choosing by time.
  write(support / "id_tunnel", "KEY MADE BY ENROLMENT\n");

  TunnelManager t(json::parse(R"({"host":"r","remote_port":2000})"),
                  options_for(support, tmp.path));
  auto key = TunnelTesting::ensure_key(t);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, support / "id_tunnel");
  EXPECT_EQ(read(*key), "SUPPLIED KEY\n");
  EXPECT_EQ(mode_of(*key), 0600u);
  EXPECT_EQ(fs::last_write_time(*key), when);
  EXPECT_EQ(mode_of(supplied), 0644u);  // the supplied file is left alone
}

// The key setting is a file name within the support folder. With no own_key beside the executable,
// the existing file is kept and its mode goes from 0644 to 0600 in place; ssh refuses a private
// key that others can read.
TEST(TunnelKey, RuntimeKeyAloneIsUsedAndTightened) {
  Temp tmp;
  fs::path support = tmp.path / "support";
  write(support / "own_key", "OWN\n");
  fs::permissions(support / "own_key", fs::perms(0644));
  TunnelManager t(json::parse(R"({"host":"r","remote_port":2000,"key":"own_key"})"),
                  options_for(support, tmp.path));
  auto key = TunnelTesting::ensure_key(t);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, support / "own_key");
  EXPECT_EQ(mode_of(*key), 0600u);
}

TEST(TunnelKey, NoKeyAnywhereMeansStartDoesNothingAndSaysNothing) {
  Temp tmp;
  TunnelManager t(json::parse(R"({"host":"r","remote_port":2000})"),
                  options_for(tmp.path / "support", tmp.path));
  // enabled() judges the settings alone, so it stays true here; the missing key shows only when
  // ensure_key returns nothing.
  EXPECT_TRUE(t.enabled());
  EXPECT_FALSE(TunnelTesting::ensure_key(t));
  testing::internal::CaptureStdout();
  t.start();
  // Leaves time for output from work that start might have set going; 50 ms is five times the
  // stale_pause of 10 ms. Without the wait, stop could end such work before it printed anything.
  std::this_thread::sleep_for(50ms);
  t.stop();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(t.connected());
}
