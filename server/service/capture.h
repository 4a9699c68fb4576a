#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace barkline {
class RunFolders;
}  // namespace barkline

namespace barkline::service {

// One component that a capture starts and stops.
struct CapturePart {
  std::string name;
  std::function<void()> start;
  std::function<void()> stop;
};

// Starts and stops every capture component in a fixed order under the
// capture lock: new run folder, media access, then the parts in order;
// stopping runs the parts in reverse.
class CaptureController {
 public:
  CaptureController(RunFolders& runs, std::function<void()> request_media_access,
                    std::vector<CapturePart> parts)
      : runs_(runs),
        request_media_access_(std::move(request_media_access)),
        parts_(std::move(parts)) {}

  bool is_capturing() const { return capturing_.load(); }
  // Why the last capture start failed; empty after a good start.
  std::string last_start_error() const {
    std::lock_guard lk(error_lock_);
    return last_error_;
  }
  void start_capture();
  void stop_capture();

 private:
  RunFolders& runs_;
  std::function<void()> request_media_access_;
  std::vector<CapturePart> parts_;
  std::mutex capture_lock_;
  std::atomic<bool> capturing_{false};
  mutable std::mutex error_lock_;  // a leaf lock: only guards last_error_
  std::string last_error_;
};

}  // namespace barkline::service
