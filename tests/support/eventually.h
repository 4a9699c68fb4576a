#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

// Polls `cond` until it holds or `limit` has passed; its last answer. The
// first polls come quickly; a long wait polls every 50 ms at the most, so a
// costly condition (a connection through a tunnel, a process listing) does
// not load the machine.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(5);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return cond();
}
