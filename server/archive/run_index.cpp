#include "archive/run_index.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace barkline::archive {

namespace {

// What makes a run's entry change: files made, removed, renamed or written
// in its folder or its photos folder. Writes that are still going on are
// left out (the recording of the run under way would wake us per block).
constexpr std::uint32_t kRunEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t kRootEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

std::int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool same(const RunInfo& a, const RunInfo& b) {
  return a.name == b.name && a.started_at == b.started_at && a.duration == b.duration &&
         a.photos == b.photos && a.bytes == b.bytes && a.audio == b.audio;
}

}  // namespace

RunIndex::RunIndex(fs::path root) : root_(std::move(root)) {}

RunIndex::~RunIndex() {
  if (wake_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  if (watcher_.joinable()) watcher_.join();
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
}

void RunIndex::load() {
  bool changed = false;
  {
    std::lock_guard lk(m_);
    if (loaded_) return;
    load_locked();
    changed = true;
  }
  if (changed) notify();
}

void RunIndex::load_locked() {
  loaded_ = true;
  {
    std::lock_guard pl(pending_lock_);
    loading_ = true;
  }
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The root is watched before it is read: a run made in between is then
  // both read and reported, never neither.
  watch_root_locked();
  rescan_locked(true);
  std::set<std::string> pending;
  {
    std::lock_guard pl(pending_lock_);
    pending.swap(pending_);
    loading_ = false;
  }
  for (const auto& name : pending) refresh_locked(name);
  if (inotify_ >= 0 && wake_ >= 0) {
    try {
      watcher_ = std::thread([this] { watcher(); });
    } catch (const std::system_error&) {
      // Outside changes are then seen at the next listing only.
    }
  }
}

void RunIndex::watch_root_locked() {
  if (inotify_ < 0 || root_wd_ >= 0) return;
  root_wd_ = ::inotify_add_watch(inotify_, root_.c_str(), kRootEvents);
}

void RunIndex::watch_run_locked(const std::string& name, Entry& e) {
  if (inotify_ < 0) return;
  const fs::path dir = root_ / name;
  if (e.wd_dir < 0) {
    e.wd_dir = ::inotify_add_watch(inotify_, dir.c_str(), kRunEvents);
    if (e.wd_dir >= 0) watched_[e.wd_dir] = name;
  }
  if (e.wd_photos < 0) {
    // Missing until the first photo, or a link (then nothing in it counts).
    e.wd_photos = ::inotify_add_watch(inotify_, (dir / kPhotosFolder).c_str(), kRunEvents);
    if (e.wd_photos >= 0) watched_[e.wd_photos] = name;
  }
}

bool RunIndex::refresh_locked(const std::string& name) {
  if (!is_run_name(name)) return false;
  const fs::path dir = root_ / name;
  if (!is_real_dir(dir)) {
    if (!entries_.contains(name)) return false;
    drop_locked(name);
    return true;
  }
  auto [it, added] = entries_.try_emplace(name);
  Entry& e = it->second;
  // Watched before read, as the root is.
  watch_run_locked(name, e);
  e.dir_mtime = mtime_ns(dir);
  e.photos_mtime = mtime_ns(dir / kPhotosFolder);
  RunInfo info = describe_run(dir);
  if (!added && same(info, e.info)) return false;
  e.info = std::move(info);
  return true;
}

void RunIndex::drop_locked(const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  for (int wd : {it->second.wd_dir, it->second.wd_photos}) {
    // A folder renamed to another run's name keeps its watch for that run.
    auto w = watched_.find(wd);
    if (w == watched_.end() || w->second != name) continue;
    watched_.erase(w);
    ::inotify_rm_watch(inotify_, wd);
  }
  entries_.erase(it);
}

bool RunIndex::rescan_locked(bool all) {
  bool changed = false;
  std::set<std::string> present;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_run_name(name)) continue;
    present.insert(name);
    auto known = entries_.find(name);
    if (!all && known != entries_.end()) {
      const Entry& e = known->second;
      // A watched run is current; one without watches is judged by its
      // modification times, as renames and removals in it move them.
      if (e.wd_dir >= 0 && e.wd_photos >= 0) continue;
      if (e.dir_mtime == mtime_ns(root_ / name) &&
          e.photos_mtime == mtime_ns(root_ / name / kPhotosFolder))
        continue;
    }
    changed |= refresh_locked(name);
  }
  std::vector<std::string> gone;
  for (auto& [name, e] : entries_)
    if (!present.contains(name)) gone.push_back(name);
  for (auto& name : gone) drop_locked(name);
  return changed || !gone.empty();
}

bool RunIndex::drain_locked() {
  if (inotify_ < 0) return false;
  bool rescan = false;
  std::set<std::string> dirty;
  alignas(inotify_event) char buf[16384];
  while (true) {
    ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        rescan = true;
        continue;
      }
      if (ev->wd == root_wd_) {
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          // The root itself went: watched again (and read) at the next
          // listing, once the service has made it afresh.
          if (ev->mask & IN_IGNORED) root_wd_ = -1;
          rescan = true;
        } else if (ev->len > 0) {
          dirty.insert(ev->name);
        }
        continue;
      }
      auto w = watched_.find(ev->wd);
      if (w == watched_.end()) continue;
      const std::string name = w->second;
      if (ev->mask & IN_IGNORED) {
        watched_.erase(w);
        if (auto e = entries_.find(name); e != entries_.end()) {
          if (e->second.wd_dir == ev->wd) e->second.wd_dir = -1;
          if (e->second.wd_photos == ev->wd) e->second.wd_photos = -1;
        }
      }
      dirty.insert(name);
    }
  }
  bool changed = false;
  if (rescan) {
    if (root_wd_ < 0) watch_root_locked();
    changed |= rescan_locked(false);
  }
  std::optional<std::string> live;
  {
    std::lock_guard pl(pending_lock_);
    live = live_;
  }
  for (const auto& name : dirty) {
    // The run under way is read at every listing anyway.
    if (name == live && entries_.contains(name)) continue;
    changed |= refresh_locked(name);
  }
  return changed;
}

void RunIndex::set_live(std::optional<std::string> name) {
  std::lock_guard pl(pending_lock_);
  live_ = std::move(name);
}

std::shared_ptr<const RunIndex::Snapshot> RunIndex::snapshot() {
  bool changed = false;
  std::shared_ptr<const Snapshot> out;
  {
    std::lock_guard lk(m_);
    if (!loaded_) {
      load_locked();
      changed = true;
    }
    changed |= drain_locked();
    // Without a watch on the root (none to be had, or the root was gone),
    // the root is read at each listing, as it was before it was kept.
    if (root_wd_ < 0) {
      watch_root_locked();
      changed |= rescan_locked(false);
    } else {
      for (auto& [name, e] : entries_) {
        if (e.wd_dir >= 0 && e.wd_photos >= 0) continue;
        if (e.dir_mtime == mtime_ns(root_ / name) &&
            e.photos_mtime == mtime_ns(root_ / name / kPhotosFolder))
          continue;
        changed |= refresh_locked(name);
      }
    }
    if (changed) ++version_;
    if (!snapshot_ || snapshot_->version != version_) {
      auto s = std::make_shared<Snapshot>();
      s->version = version_;
      s->runs.reserve(entries_.size());
      for (auto& [name, e] : entries_) s->runs.push_back(e.info);
      newest_first(s->runs);
      snapshot_ = std::move(s);
    }
    out = snapshot_;
  }
  if (changed) notify();
  return out;
}

void RunIndex::refresh(const std::string& name) {
  {
    std::lock_guard pl(pending_lock_);
    if (loading_) {
      pending_.insert(name);
      return;
    }
  }
  bool changed = false;
  {
    std::lock_guard lk(m_);
    if (!loaded_) return;  // read whole at the first listing
    changed = refresh_locked(name);
    if (changed) ++version_;
  }
  if (changed) notify();
}

void RunIndex::on_change(std::function<void()> listener) {
  std::lock_guard lk(listeners_lock_);
  listeners_.push_back(std::move(listener));
}

void RunIndex::notify() {
  std::vector<std::function<void()>> call;
  {
    std::lock_guard lk(listeners_lock_);
    call = listeners_;
  }
  for (auto& f : call) f();
}

void RunIndex::watcher() {
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    bool changed = false;
    {
      std::lock_guard lk(m_);
      changed = drain_locked();
      if (changed) ++version_;
    }
    if (changed) notify();
  }
}

}  // namespace barkline::archive
