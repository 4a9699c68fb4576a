#include "relay/tunnel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/fileio.h"
#include "core/log.h"
#include "core/process.h"

namespace barkline::relay {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct TunnelManager::Run {
  std::atomic<bool> wanted{false};     // written under lock_
  std::set<SshFailure> reported;       // causes already logged (supervisor only)
  bool done = false;                   // the supervisor has ended (under lock_)
  std::shared_ptr<ChildProcess> proc;  // the current or last child (under lock_)
  fs::path key_path;
};

namespace {

constexpr const char* kDash = "\xE2\x80\x94";  // em dash

// An integer, or text holding one (blanks around it allowed).
std::optional<long long> whole_number(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > 1000000) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  auto e = s.find_last_not_of(" \t") + 1;
  if (s[b] == '+') ++b;
  if (b >= e || s.size() - b > 18) return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data() + b, s.data() + e, n);
  if (ec != std::errc() || end != s.data() + e || n < 0) return std::nullopt;
  return n;
}

std::optional<int> port_value(const json& v) {
  auto n = whole_number(v);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

// Text that ssh takes as one plain value: not empty, not an option, no
// blanks or control characters.
bool plain_word(const json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s[0] == '-') return false;
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

std::string escape_regex(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::strchr(".[]()*+?{}|^$\\", c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Copies `from` over `to` through a private temporary, so the key is never
// readable by others while it is written; time stamps follow the source.
void copy_key(const fs::path& from, const fs::path& to, const std::string& data) {
  struct stat st {};
  const bool dated = ::stat(from.c_str(), &st) == 0;
  const std::pair<timespec, timespec> times{st.st_atim, st.st_mtim};
  if (auto ec = replace_file(to, data, {.times = dated ? &times : nullptr}))
    throw fs::filesystem_error("cannot replace key", to, ec);
}

// The first `name` on PATH that may be run.
std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    auto end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(at, end - at);
    at = end + 1;
    if (dir.empty()) continue;
    std::string file = dir + "/" + name;
    if (::access(file.c_str(), X_OK) == 0) return file;
  }
  return std::nullopt;
}

std::string slurp(const fs::path& p) {
  std::string error;
  auto text = read_file(p, error);
  if (!text) throw std::runtime_error("cannot read " + p.string() + ": " + error);
  return *text;
}

}  // namespace

TunnelSettings read_tunnel_settings(const json& settings) {
  TunnelSettings out;
  auto refuse = [&](const char* key, const char* what) {
    out.problem_key = key;
    out.problem = what;
    return out;
  };
  const json cfg = settings.is_null() ? json::object() : settings;
  if (!cfg.is_object()) {
    out.configured = true;
    return refuse("", "settings are not a map");
  }
  auto get = [&](const char* key) {
    auto it = cfg.find(key);
    return it == cfg.end() ? json() : *it;
  };
  json host = get("host"), remote = get("remote_port");
  if (!truthy(host) || !truthy(remote)) return out;  // not configured
  out.configured = true;

  if (!plain_word(host)) return refuse("host", "is not a usable host name");
  auto rp = port_value(remote);
  if (!rp) return refuse("remote_port", "is not a port number");
  out.host = host.get<std::string>();
  out.remote_port = *rp;
  out.remote_port_text = remote.is_string() ? remote.get<std::string>() : remote.dump();
  if (json port = get("port"); !port.is_null()) {
    auto p = port_value(port);
    if (!p) return refuse("port", "is not a port number");
    out.port = *p;
  }
  if (json user = get("user"); !user.is_null() && user != "") {
    if (!plain_word(user)) return refuse("user", "is not a usable user name");
    out.user = user.get<std::string>();
  }
  if (json key = get("key"); !key.is_null() && key != "") {
    if (!key.is_string()) return refuse("key", "is not a file name");
    out.key_name = key.get<std::string>();
  }
  return out;
}

TunnelManager::TunnelManager(json settings, TunnelOptions options)
    : cfg_(settings.is_null() ? json::object() : std::move(settings)),
      opt_(std::move(options)),
      set_(read_tunnel_settings(cfg_)),
      enabled_(set_.usable()) {}

TunnelManager::~TunnelManager() {
  stop();
  // Every supervisor has been told to end; none outlives the object it uses.
  std::lock_guard ops(ops_);
  if (thread_.joinable()) thread_.join();
  for (auto& [run, t] : lingering_) {
    if (t.joinable()) t.join();
  }
}

void TunnelManager::join_finished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(lock_);
    for (auto it = lingering_.begin(); it != lingering_.end();) {
      if (it->first->done) {
        finished.push_back(std::move(it->second));
        it = lingering_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) {
    if (t.joinable()) t.join();
  }
}

int TunnelManager::connect_timeout_seconds() const {
  auto ms = opt_.connect_timeout.count();
  return static_cast<int>(std::max<long long>(1, (ms + 999) / 1000));
}

std::string TunnelManager::forward_spec() const {
  return "127.0.0.1:" + std::to_string(set_.remote_port) +
         ":127.0.0.1:" + std::to_string(opt_.local_port);
}

std::vector<std::string> TunnelManager::command(const fs::path& key_path) const {
  return {"ssh", "-i", key_path.string(), "-p", std::to_string(set_.port), "-N", "-T", "-o",
          "IdentitiesOnly=yes", "-o", "ExitOnForwardFailure=yes", "-o", "ServerAliveInterval=20",
          "-o", "ServerAliveCountMax=3", "-o", "StrictHostKeyChecking=accept-new", "-o",
          // Quoted: ssh splits this value at blanks, and the support folder may hold one.
          "UserKnownHostsFile=\"" + (opt_.support / "known_hosts").string() + "\"", "-o",
          "BatchMode=yes",
          // A relay that accepts TCP and never completes SSH fails the
          // attempt; the debug lines say when the forward is in place and,
          // when it is not, why.
          "-o", "ConnectTimeout=" + std::to_string(connect_timeout_seconds()), "-o",
          "LogLevel=DEBUG1", "-R", forward_spec(), set_.user + "@" + set_.host};
}

std::optional<std::vector<std::string>> TunnelManager::owned_command(
    const std::vector<std::string>& ssh) const {
#ifdef __linux__
  // The child must end with this process: a killed service would otherwise
  // leave the room published on the relay until its next start. posix_spawn
  // cannot set a parent-death signal; setpriv sets it and then runs ssh in
  // its place, so the pid and the command line stay ssh's. The signal
  // follows the thread that started the child, and the supervisor thread
  // outlives every child it starts.
  // An ssh that cannot be run is not handed over: its own start says why.
  auto setpriv = on_path("setpriv");
  if (!setpriv || ssh.empty() || !on_path(ssh[0])) return std::nullopt;
  std::vector<std::string> argv{*setpriv, "--pdeathsig", "KILL", "--"};
  argv.insert(argv.end(), ssh.begin(), ssh.end());
  return argv;
#else
  (void)ssh;
  return std::nullopt;
#endif
}

std::optional<fs::path> TunnelManager::ensure_key() {
  try {
    fs::path runtime = opt_.support / set_.key_name;
    std::optional<fs::path> supplied;
    for (const auto& p : bundled_paths(set_.key_name, opt_.support, opt_.exe)) {
      if (p.lexically_normal() == runtime.lexically_normal()) continue;
      std::error_code ec;
      if (fs::equivalent(p, runtime, ec)) continue;
      if (fs::is_regular_file(p)) {
        supplied = p;
        break;
      }
    }
    if (supplied) {
      std::string data = slurp(*supplied);
      if (!fs::exists(runtime) || slurp(runtime) != data) copy_key(*supplied, runtime, data);
    }
    if (!fs::is_regular_file(runtime)) return std::nullopt;
    fs::permissions(runtime, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    return runtime;
  } catch (const std::exception& e) {
    tunnel_log(std::string("key setup failed: ") + e.what());
    return std::nullopt;
  }
}

std::string TunnelManager::stale_pattern() const {
  // A tunnel of ours is an ssh that offers our key and binds our port on the
  // relay. The local end is left open: after a restart with another
  // FENROW_PORT the old tunnel still holds the relay port and must go.
  fs::path key = key_path_.value_or(opt_.support / set_.key_name);
  return "^([^ ]*/)?ssh -i " + escape_regex(key.string()) + " .*-R " +
         escape_regex("127.0.0.1:" + std::to_string(set_.remote_port) + ":") + "[^ ]+ ";
}

void TunnelManager::kill_stale() {
  // Run directly: a shell around pkill would match its own pattern.
  auto r = run_program({"pkill", "-f", stale_pattern()}, std::chrono::seconds(10));
  if (!r.started) return;
  std::this_thread::sleep_for(opt_.stale_pause);
}

void TunnelManager::start() {
  std::lock_guard ops(ops_);
  std::shared_ptr<Run> run;
  try {
    if (!set_.problem.empty()) {
      std::string what = set_.problem_key.empty() ? "" : set_.problem_key + " ";
      tunnel_log("tunnel " + what + set_.problem + " " + kDash + " local only");
      return;
    }
    if (!enabled_) {
      tunnel_log(std::string("no tunnel configured ") + kDash + " local only");
      return;
    }
    {
      std::lock_guard lk(lock_);
      if (run_ && run_->wanted && !run_->done) return;  // already running
    }
    join_finished();
    auto key = ensure_key();
    if (!key) return;
    key_path_ = key;
    kill_stale();

    run = std::make_shared<Run>();
    run->key_path = *key;
    {
      std::lock_guard lk(lock_);
      // The previous supervisor has been told to end (or has); keep it until it does.
      if (thread_.joinable()) lingering_.emplace_back(run_, std::move(thread_));
      run->wanted = true;
      run_ = run;
    }
    thread_ = std::thread(&TunnelManager::run_loop, this, run);
  } catch (const std::exception& e) {
    if (run) {
      std::lock_guard lk(lock_);
      run->wanted = false;
    }
    tunnel_log(std::string("could not start: ") + e.what());
  }
}

void TunnelManager::stop() {
  std::lock_guard ops(ops_);
  try {
    std::shared_ptr<Run> run;
    std::shared_ptr<ChildProcess> child;
    {
      std::lock_guard lk(lock_);
      if (!run_ || !run_->wanted) return;
      run = run_;
      // From here this run's supervisor starts no child and leaves
      // `connected_` alone, so a later run owns both.
      run->wanted = false;
      connected_ = false;
      child = run->proc;
    }
    wake_.notify_all();
    if (child && child->running()) {
      child->signal(SIGTERM);
      if (!child->wait_for(opt_.child_grace)) child->signal(SIGKILL);
    }
    bool done = false;
    {
      std::unique_lock lk(lock_);
      done = wake_.wait_for(lk, opt_.join_wait, [&] { return run->done; });
    }
    if (thread_.joinable()) {
      if (done) {
        thread_.join();
      } else {
        std::lock_guard lk(lock_);
        lingering_.emplace_back(run, std::move(thread_));
      }
    }
  } catch (const std::exception& e) {
    tunnel_log(std::string("stop failed: ") + e.what());
  }
}

void TunnelManager::pause(const std::shared_ptr<Run>& run, milliseconds d) {
  std::unique_lock lk(lock_);
  wake_.wait_for(lk, d, [&] { return !run->wanted; });
}

void TunnelManager::report(Run& run, SshFailure failure, const std::string& detail) {
  if (failure == SshFailure::none || !run.reported.insert(failure).second) return;
  const std::string relay = set_.host + ":" + std::to_string(set_.port);
  const std::string known_hosts = (opt_.support / "known_hosts").string();
  const std::string entry =
      set_.port == 22 ? set_.host : "[" + set_.host + "]:" + std::to_string(set_.port);
  switch (failure) {
    case SshFailure::login_refused:
      tunnel_log("the relay " + relay + " refused the login of " + set_.user + " with the key " +
                 run.key_path.string() + " " + kDash +
                 " it no longer knows this installation; remove config.json to enrol again at "
                 "the next start, or ask the relay's operator");
      break;
    case SshFailure::host_key_changed:
      tunnel_log("the relay " + relay + " shows another host key than the one in " + known_hosts +
                 " " + kDash +
                 " if the relay was reinstalled, remove its old key with: ssh-keygen -R \"" +
                 entry + "\" -f \"" + known_hosts + "\"");
      break;
    case SshFailure::forward_refused:
      tunnel_log("the relay " + relay + " refused to forward its port " +
                 std::to_string(set_.remote_port) + " " + kDash +
                 " another connection holds it (an old tunnel that has not timed out, or "
                 "another installation); retrying");
      break;
    case SshFailure::unreachable:
      tunnel_log("cannot reach the relay " + relay + ": " + detail + " " + kDash +
                 " check the network; retrying");
      break;
    case SshFailure::no_handshake:
      tunnel_log("the relay " + relay + " accepted the connection but did not complete " + "SSH (" +
                 detail + ") " + kDash + " retrying");
      break;
    case SshFailure::other:
      tunnel_log("ssh ended: " + detail + " " + kDash + " retrying");
      break;
    case SshFailure::none:
      break;
  }
}

void TunnelManager::run_loop(std::shared_ptr<Run> run) {
  try {
    milliseconds backoff = opt_.backoff_initial;
    auto argv = command(run->key_path);
    if (auto owned = owned_command(argv)) {
      argv = std::move(*owned);
#ifdef __linux__
    } else if (on_path(argv[0])) {
      tunnel_log("setpriv not found: ssh may outlive a killed fenrow until its next start");
#endif
    }
    tunnel_log(set_.user + "@" + set_.host + " remote :" + set_.remote_port_text +
               " -> local :" + std::to_string(opt_.local_port));
    const std::string established =
        "remote forward success for: listen 127.0.0.1:" + std::to_string(set_.remote_port) + ",";
    int last_error = 0;
    while (true) {
      auto child = std::make_shared<ChildProcess>();
      int err = 0;
      bool started = false;
      {
        // The test of whether a run is wanted and the child's start are one
        // step for stop(): it either sees this child or prevents it.
        std::lock_guard lk(lock_);
        if (!run->wanted) break;
        started = child->start(argv, true, err);
        if (started) run->proc = child;
      }
      if (!started) {
        if (err == ENOENT) {
          tunnel_log("ssh not found");
          break;
        }
        if (err != last_error) {
          tunnel_log(std::string("cannot start ssh: ") + std::strerror(err) + " (will retry)");
        }
        last_error = err;
      } else {
        last_error = 0;
        // The child counts as connected once ssh reports the forward in
        // place and it has lived the settle time. Its output is read all
        // along (so a full pipe never stalls it) and kept, until the forward
        // is in place, to tell why an attempt failed.
        const auto began = std::chrono::steady_clock::now();
        std::string said;
        bool forwarded = false, counted = false, gave_up = false;
        while (true) {
          {
            std::unique_lock lk(lock_);
            wake_.wait_for(lk, milliseconds(50), [&] { return !run->wanted; });
          }
          std::string out = child->read_output();
          bool ended = child->poll().has_value();
          if (ended) out += child->read_output();
          if (!forwarded) {
            said += out;
            if (said.find(established) != std::string::npos) {
              forwarded = true;
              said.clear();
            } else if (said.size() > 64 * 1024) {
              said.erase(0, said.size() - 32 * 1024);
            }
          }
          if (ended) break;
          const auto age = std::chrono::steady_clock::now() - began;
          if (forwarded && !counted && age >= opt_.settle) {
            counted = true;
            std::lock_guard lk(lock_);
            if (run->wanted) connected_ = true;
            backoff = opt_.backoff_initial;
          }
          if (!forwarded && !gave_up && age >= opt_.forward_timeout && run->wanted) {
            // A relay that accepts the connection and then says nothing
            // (or never answers the forward) would hold us here for good.
            gave_up = true;
            child->signal(SIGTERM);
            if (!child->wait_for(opt_.child_grace)) child->signal(SIGKILL);
          }
        }
        {
          std::lock_guard lk(lock_);
          if (run->wanted) connected_ = false;
        }
        if (!forwarded && run->wanted) {
          if (gave_up) {
            report(*run, SshFailure::no_handshake,
                   "no tunnel after " +
                       std::to_string((opt_.forward_timeout.count() + 999) / 1000) + " s");
          } else {
            auto [failure, detail] = classify_ssh_failure(said);
            report(*run, failure, detail);
          }
        }
      }
      if (!run->wanted) break;
      if (opt_.on_backoff) opt_.on_backoff(backoff);
      pause(run, backoff);
      backoff = std::min(backoff * 2, opt_.backoff_max);
    }
  } catch (const std::exception& e) {
    tunnel_log(std::string("supervisor failed: ") + e.what());
  }
  {
    std::lock_guard lk(lock_);
    run->done = true;
  }
  wake_.notify_all();
}

std::pair<SshFailure, std::string> classify_ssh_failure(std::string_view output) {
  auto has = [&](std::string_view text) { return output.find(text) != std::string_view::npos; };
  if (has("REMOTE HOST IDENTIFICATION HAS CHANGED") || has("Host key verification failed")) {
    return {SshFailure::host_key_changed, ""};
  }
  if (has("Permission denied")) return {SshFailure::login_refused, ""};
  if (has("remote port forwarding failed")) return {SshFailure::forward_refused, ""};
  for (const char* text : {"Connection timed out during banner exchange",
                           "kex_exchange_identification: Connection closed by remote host",
                           "kex_exchange_identification: read: Connection reset by peer"}) {
    if (has(text)) return {SshFailure::no_handshake, text};
  }
  // The last line ssh wrote that is not chatter, as its own reason.
  std::string last;
  std::size_t at = 0;
  while (at < output.size()) {
    auto end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty() && line.rfind("debug", 0) != 0 && line.rfind("OpenSSH_", 0) != 0 &&
        line.rfind("Authenticated to", 0) != 0 && line.rfind("Transferred:", 0) != 0 &&
        line.rfind("Bytes per second", 0) != 0) {
      last = std::string(line.substr(0, 300));
    }
    at = end + 1;
  }
  if (last.empty()) return {SshFailure::none, ""};
  for (const char* unreachable :
       {"Connection refused", "Could not resolve hostname", "No route to host",
        "Network is unreachable", "Connection timed out", "Name or service not known"}) {
    if (last.find(unreachable) != std::string::npos) return {SshFailure::unreachable, last};
  }
  return {SshFailure::other, last};
}

}  // namespace barkline::relay
