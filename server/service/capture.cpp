/*
 * Turns capture on and off as a whole: one lock serialises both directions, and a start that
 * throws undoes the parts already begun.
 */
#include "service/capture.h"

#include "core/log.h"
#include "core/run_layout.h"

namespace barkline::service {

void CaptureController::start_capture() {
  std::lock_guard lk(capture_lock_);
  if (capturing_) return;
  // Set before the parts start, so is_capturing() already reads true while they are starting.
  capturing_ = true;
  std::size_t started = 0;  // parts whose start was called
  try {
    runs_.new_run();
    if (request_media_access_) request_media_access_();
    while (started < parts_.size()) parts_[started++].start();
  } catch (const std::exception& e) {
    // Capture off is better than a capture that records nothing.
    capture_log(std::string("start failed: ") + e.what());
    {
      std::lock_guard elk(error_lock_);
      last_error_ = e.what();
    }
    // The index moves before start() runs, so the part that threw is stopped too: if the third of
    // four throws, started is 3 and parts 2, 1 and 0 are stopped.
    while (started > 0) {
      try {
        parts_[--started].stop();
      } catch (const std::exception&) {
      }
    }
    capturing_ = false;
    return;
  }
  {
    std::lock_guard elk(error_lock_);
    last_error_.clear();
  }
  capture_log("started");
}

void CaptureController::stop_capture() {
  std::lock_guard lk(capture_lock_);
  if (!capturing_) return;
  capturing_ = false;
  for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) {
    try {
      it->stop();
    } catch (const std::exception& e) {
      capture_log(it->name + " stop failed: " + e.what());
    }
  }
  capture_log("stopped");
}

}  // namespace barkline::service
