#include "relay/tunnel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include "core/fileio.h"
#include "core/log.h"
#include "core/process.h"

namespace barkline {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct TunnelManager::Run {
  std::atomic<bool> wanted{false};     // written under lock_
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
  fs::path tmp = to;
  tmp += ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw fs::filesystem_error("cannot write key", tmp, {errno, std::generic_category()});
  if (!write_all(fd, data.data(), data.size())) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw fs::filesystem_error("cannot write key", tmp, {err, std::generic_category()});
  }
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(fd, times);
  }
  ::fchmod(fd, 0600);
  if (::close(fd) != 0 || ::rename(tmp.c_str(), to.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw fs::filesystem_error("cannot replace key", to, {err, std::generic_category()});
  }
}

std::string slurp(const fs::path& p) {
  std::string error;
  auto text = read_file(p, error);
  if (!text) throw std::runtime_error("cannot read " + p.string() + ": " + error);
  return *text;
}

}  // namespace

TunnelManager::TunnelManager(json settings, TunnelOptions options)
    : cfg_(settings.is_null() ? json::object() : std::move(settings)), opt_(std::move(options)) {
  if (!cfg_.is_object()) {
    problem_ = "tunnel settings are not a map";
    return;
  }
  auto get = [&](const char* key) {
    auto it = cfg_.find(key);
    return it == cfg_.end() ? json() : *it;
  };
  json host = get("host"), remote = get("remote_port");
  if (!truthy(host) || !truthy(remote)) return;  // not configured

  if (!plain_word(host)) {
    problem_ = "tunnel host is not a usable host name";
  } else if (auto rp = port_value(remote); !rp) {
    problem_ = "tunnel remote_port is not a port number";
  } else {
    host_ = host.get<std::string>();
    remote_port_ = *rp;
    remote_port_text_ = remote.is_string() ? remote.get<std::string>() : remote.dump();
  }
  if (json port = get("port"); !problem_ && !port.is_null()) {
    if (auto p = port_value(port)) {
      port_ = *p;
    } else {
      problem_ = "tunnel port is not a port number";
    }
  }
  if (json user = get("user"); !problem_ && !user.is_null() && user != "") {
    if (plain_word(user)) {
      user_ = user.get<std::string>();
    } else {
      problem_ = "tunnel user is not a usable user name";
    }
  }
  if (json key = get("key"); !problem_ && !key.is_null() && key != "") {
    if (key.is_string()) {
      key_name_ = key.get<std::string>();
    } else {
      problem_ = "tunnel key is not a file name";
    }
  }
  enabled_ = !problem_;
}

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

std::string TunnelManager::forward_spec() const {
  return "127.0.0.1:" + std::to_string(remote_port_) +
         ":127.0.0.1:" + std::to_string(opt_.local_port);
}

std::vector<std::string> TunnelManager::command(const fs::path& key_path) const {
  return {"ssh", "-i", key_path.string(), "-p", std::to_string(port_), "-N", "-T", "-o",
          "IdentitiesOnly=yes", "-o", "ExitOnForwardFailure=yes", "-o", "ServerAliveInterval=20",
          "-o", "ServerAliveCountMax=3", "-o", "StrictHostKeyChecking=accept-new", "-o",
          // Quoted: ssh splits this value at blanks, and the support folder may hold one.
          "UserKnownHostsFile=\"" + (opt_.support / "known_hosts").string() + "\"", "-o",
          "BatchMode=yes", "-R", forward_spec(), user_ + "@" + host_};
}

std::optional<fs::path> TunnelManager::ensure_key() {
  try {
    fs::path runtime = opt_.support / key_name_;
    std::optional<fs::path> supplied;
    for (const auto& p : bundled_paths(key_name_, opt_.support, opt_.exe)) {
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
    log_line(std::string("[tunnel] key setup failed: ") + e.what());
    return std::nullopt;
  }
}

void TunnelManager::kill_stale() {
  // Run directly: a shell around pkill would match its own pattern. The
  // pattern is the forward argument taken literally and as a whole argument, so
  // a tunnel to another local port that merely starts with ours is spared.
  std::string pattern = "(^|[[:space:]])" + escape_regex(forward_spec()) + "([[:space:]]|$)";
  auto r = run_program({"pkill", "-f", pattern}, std::chrono::seconds(10));
  if (!r.started) return;
  std::this_thread::sleep_for(opt_.stale_pause);
}

void TunnelManager::start() {
  std::lock_guard ops(ops_);
  std::shared_ptr<Run> run;
  try {
    if (problem_) {
      log_line("[tunnel] " + *problem_ + " " + kDash + " local only");
      return;
    }
    if (!enabled_) {
      log_line(std::string("[tunnel] no tunnel configured ") + kDash + " local only");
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
    log_line(std::string("[tunnel] could not start: ") + e.what());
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
    log_line(std::string("[tunnel] stop failed: ") + e.what());
  }
}

void TunnelManager::pause(const std::shared_ptr<Run>& run, milliseconds d) {
  std::unique_lock lk(lock_);
  wake_.wait_for(lk, d, [&] { return !run->wanted; });
}

void TunnelManager::run_loop(std::shared_ptr<Run> run) {
  try {
    milliseconds backoff = opt_.backoff_initial;
    const auto argv = command(run->key_path);
    log_line("[tunnel] " + user_ + "@" + host_ + " remote :" + remote_port_text_ +
             " -> local :" + std::to_string(opt_.local_port));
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
        started = child->start(argv, false, err);
        if (started) run->proc = child;
      }
      if (!started) {
        if (err == ENOENT) {
          log_line("[tunnel] ssh not found");
          break;
        }
        if (err != last_error) {
          log_line(std::string("[tunnel] cannot start ssh: ") + std::strerror(err) +
                   " (will retry)");
        }
        last_error = err;
      } else {
        last_error = 0;
        pause(run, opt_.settle);
        if (!child->poll()) {
          {
            std::lock_guard lk(lock_);
            if (run->wanted) connected_ = true;
          }
          backoff = opt_.backoff_initial;
          std::unique_lock lk(lock_);
          while (!child->poll()) wake_.wait_for(lk, milliseconds(50));
        }
        std::lock_guard lk(lock_);
        if (run->wanted) connected_ = false;
      }
      if (!run->wanted) break;
      if (opt_.on_backoff) opt_.on_backoff(backoff);
      pause(run, backoff);
      backoff = std::min(backoff * 2, opt_.backoff_max);
    }
  } catch (const std::exception& e) {
    log_line(std::string("[tunnel] supervisor failed: ") + e.what());
  }
  {
    std::lock_guard lk(lock_);
    run->done = true;
  }
  wake_.notify_all();
}

}  // namespace barkline
