#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/runs.h"

namespace barkline::archive {

namespace fs = std::filesystem;

// The archive's listing, kept in memory. The disk is read whole once; after
// that an entry is read again only when its run changed: at the moments the
// service itself changes a run (it starts, ends, is compressed or removed;
// the archive calls `refresh`) and when inotify reports a change that came
// from elsewhere (a run folder removed or copied in by hand, a photo
// deleted). The events are taken both by a thread of the index, so that
// listeners hear of outside changes without a request, and at the start of
// every listing, so that a listing made right after a change on the disk
// already shows it. The run being recorded grows with every audio block: its
// entry is read afresh at each listing.
class RunIndex {
 public:
  explicit RunIndex(fs::path root);
  ~RunIndex();
  RunIndex(const RunIndex&) = delete;
  RunIndex& operator=(const RunIndex&) = delete;

  // The runs, newest first, and a number that changes with every change of
  // a finished run's entry (callers keep what they derive from a listing
  // until it moves).
  struct Snapshot {
    std::vector<RunInfo> runs;
    std::uint64_t version = 0;
  };

  // Reads the disk and starts watching it; done by the first listing when
  // nobody called it before.
  void load();
  // The kept listing. The entry of the live run is as it stood at its last
  // refresh: callers that show it read it afresh (describe_run).
  std::shared_ptr<const Snapshot> snapshot();
  // The run being recorded, or nothing: its own writes are not worth a read.
  void set_live(std::optional<std::string> name);
  // The run `name` was made, ended, compressed or removed by the service:
  // its entry is read again now (and dropped when the folder is gone).
  void refresh(const std::string& name);

  // "The runs changed": `listener` is called after a run was added, removed,
  // or its entry (duration, photos, bytes, audio) changed, whoever made the
  // change. It runs on the thread that saw the change (a capture start or
  // stop, the archive's worker, the index's watcher, a listing) with no lock
  // of the index held; it must be quick and must not block.
  void on_change(std::function<void()> listener);

 private:
  struct Entry {
    RunInfo info;
    int wd_dir = -1, wd_photos = -1;  // inotify watches; -1 when none could be set
    std::int64_t dir_mtime = 0, photos_mtime = 0;
  };

  void load_locked();
  // Lists the root and brings every entry up to date; runs that are watched
  // and known are kept as they are unless `all`.
  bool rescan_locked(bool all);
  bool refresh_locked(const std::string& name);
  void drop_locked(const std::string& name);
  void watch_root_locked();
  void watch_run_locked(const std::string& name, Entry& e);
  // Reads the pending inotify events and applies them; true when an entry changed.
  bool drain_locked();
  void watcher();
  void notify();

  const fs::path root_;
  std::mutex m_;
  bool loaded_ = false;
  // While the first read of the disk is under way (it takes a while on a
  // large archive), refreshes are noted here and applied at its end: a
  // capture start does not wait for it.
  std::mutex pending_lock_;
  bool loading_ = false;
  std::set<std::string> pending_;
  std::map<std::string, Entry> entries_;
  std::map<int, std::string> watched_;  // watch → run name
  std::optional<std::string> live_;     // whose events are not worth a read; pending_lock_
  int inotify_ = -1, root_wd_ = -1, wake_ = -1;
  std::uint64_t version_ = 1;
  std::shared_ptr<const Snapshot> snapshot_;  // of version_, made on demand

  std::mutex listeners_lock_;
  std::vector<std::function<void()>> listeners_;
  std::thread watcher_;
};

}  // namespace barkline::archive
