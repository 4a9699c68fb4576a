#pragma once

// Where the tray's self-update stands, for its tests: never shown as such,
// only through the update item's title.
#include <optional>

#include "menubar/fenrow_app.h"

namespace barkline::menubar {

struct FenrowAppTesting {
  static UpdateState update_state(const FenrowApp& app) { return app.update_state(); }
  static std::optional<updater::StagedUpdate> pending(const FenrowApp& app) {
    return app.pending();
  }
};

}  // namespace barkline::menubar
