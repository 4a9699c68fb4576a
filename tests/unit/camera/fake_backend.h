/*
 * Stands in for camera hardware in tests. The test sets devices, statuses, delays and failures;
 * the engine's calls read them under one mutex and record what was asked. A successful open stores
 * the frame handler, push calls it, and destroying the newest session drops it. Delays are slept
 * with the mutex released, so the controls stay usable while a call is pending.
 */
#pragma once

// A camera backend that behaves as the engine expects of a real one, with
// frames pushed by the test: sessions open per uid (or are refused, or throw),
// a destroyed session delivers nothing more, and the test can keep an old
// session's handler to play a frame that arrives late.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "camera/camera_backend.h"

namespace camera_test {

using namespace barkline;
using namespace barkline::camera;

class FakeBackend : public CameraBackend {
 public:
  bool ok = true;
  std::string why_not = "no GStreamer";

  bool camera_ok() const override { return ok; }
  std::string import_error() const override { return why_not; }

  std::vector<CameraDescriptor> list_devices() override {
    std::lock_guard lk(m_);
    return devices_;
  }
  int authorization_status(MediaType media) override {
    // The delay is copied out and the mutex released before sleeping. Failure and status are read
    // only afterwards, so a change the test makes during the wait counts.
    std::chrono::milliseconds delay;
    {
      std::lock_guard lk(m_);
      delay = status_delay_;
    }
    std::this_thread::sleep_for(delay);  // a slow query
    std::lock_guard lk(m_);
    if (status_fails_.count(media)) throw std::runtime_error("query refused");
    return status_[media];
  }
  void request_access(MediaType media) override {
    std::lock_guard lk(m_);
    requested_.push_back(media);
  }

  SessionOpen open_session(const std::string& uid, double, JpegHandler on_jpeg) override {
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lk(m_);
      if (auto d = delays_.find(uid); d != delays_.end()) delay = d->second;
    }
    std::this_thread::sleep_for(delay);  // a camera slow to give its first frame
    std::lock_guard lk(m_);
    // Recorded before the outcome is decided, so opens that throw, are refused or find no device
    // still show in the count, the uid list and the thread set.
    ++opens_;
    opened_uids_.push_back(uid);
    openers_.insert(std::this_thread::get_id());
    // A throw wins over a set outcome and does not need the uid to be listed. A set outcome
    // applies only to a listed device: failing an absent uid still yields not_found.
    if (throws_.count(uid)) throw std::runtime_error("boom");
    SessionOpen r;
    for (const auto& d : devices_) {
      if (d.uid != uid) continue;
      r.device = d;
      if (auto f = fails_.find(uid); f != fails_.end()) {
        r.outcome = f->second;
        return r;
      }
      r.outcome = SessionOpen::Outcome::opened;
      live_ = std::move(on_jpeg);
      live_uid_ = uid;
      r.session = std::make_unique<Session>(*this, ++session_ids_);
      return r;
    }
    r.outcome = SessionOpen::Outcome::not_found;
    return r;
  }

  // Test controls.
  void set_devices(std::vector<CameraDescriptor> d) {
    std::lock_guard lk(m_);
    devices_ = std::move(d);
  }
  void set_status(MediaType media, int s) {
    std::lock_guard lk(m_);
    status_[media] = s;
  }
  void fail_status(MediaType media) {
    std::lock_guard lk(m_);
    status_fails_.insert(media);
  }
  void refuse(const std::string& uid, bool on = true) {
    // Passing false clears whatever outcome was set for the uid, not just a refusal.
    fail(uid, on ? std::optional(SessionOpen::Outcome::refused) : std::nullopt);
  }
  // Opens of `uid` end with `outcome` (nothing: they succeed again).
  void fail(const std::string& uid, std::optional<SessionOpen::Outcome> outcome) {
    std::lock_guard lk(m_);
    if (outcome)
      fails_[uid] = *outcome;
    else
      fails_.erase(uid);
  }
  void delay_status(std::chrono::milliseconds d) {
    std::lock_guard lk(m_);
    status_delay_ = d;
  }
  void delay(const std::string& uid, std::chrono::milliseconds d) {
    std::lock_guard lk(m_);
    delays_[uid] = d;
  }
  std::vector<std::string> opened_uids() {
    std::lock_guard lk(m_);
    return opened_uids_;
  }
  void throw_on(const std::string& uid, bool on = true) {
    std::lock_guard lk(m_);
    on ? (void)throws_.insert(uid) : (void)throws_.erase(uid);
  }

  // Delivers one JPEG through the running session; false without one.
  bool push(const std::string& bytes) {
    // Calls a copy with the mutex released, so the handler may call back into the backend or end
    // its session without deadlock.
    JpegHandler h = live_handler();
    if (!h) return false;
    h(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size()));
    return true;
  }
  JpegHandler live_handler() {
    std::lock_guard lk(m_);
    return live_;
  }
  std::string live_uid() {
    std::lock_guard lk(m_);
    // live_uid_ is not reset when a session ends, so the handler decides whether it still counts.
    return live_ ? live_uid_ : std::string();
  }
  int opens() {
    std::lock_guard lk(m_);
    return opens_;
  }
  std::set<std::thread::id> openers() {
    std::lock_guard lk(m_);
    return openers_;
  }
  void forget_openers() {
    std::lock_guard lk(m_);
    openers_.clear();
  }
  std::vector<MediaType> requested() {
    std::lock_guard lk(m_);
    return requested_;
  }

 private:
  struct Session : CameraSession {
    Session(FakeBackend& b, int id) : b_(b), id_(id) {}
    // Takes the backend's mutex, so a session must not be destroyed by a thread already holding
    // it, and the backend must outlive its sessions.
    ~Session() override {
      std::lock_guard lk(b_.m_);
      // Only the newest session clears the handler. If session 1 is destroyed after session 2
      // opened, session_ids_ is 2, so the handler of session 2 stays.
      if (b_.session_ids_ == id_) b_.live_ = nullptr;
    }
    FakeBackend& b_;
    int id_;
  };

  std::mutex m_;
  std::vector<CameraDescriptor> devices_;
  std::map<MediaType, int> status_{{MediaType::video, 3}, {MediaType::audio, 3}};
  std::set<MediaType> status_fails_;
  std::set<std::string> throws_;
  std::map<std::string, SessionOpen::Outcome> fails_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<std::string> opened_uids_;
  std::chrono::milliseconds status_delay_{0};
  std::vector<MediaType> requested_;
  JpegHandler live_;
  std::string live_uid_;
  int opens_ = 0;
  int session_ids_ = 0;
  std::set<std::thread::id> openers_;
};

}  // namespace camera_test
