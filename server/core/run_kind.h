#pragma once

#include <filesystem>

#include "core/paths.h"

namespace barkline {

// Three kinds of run: a development run (the build folder), a packaged run
// and an installed run; only a packaged run updates itself.

// A packaged run is an executable inside X.app/Contents/MacOS.
bool is_packaged(const fs::path& exe);

// An installed run (cmake --install, the .deb) is an executable in <prefix>/bin
// with its data in <prefix>/share/barkline. It is updated by the system's
// package manager, never by itself.
bool is_installed(const fs::path& exe);
bool is_installed_run();

// <prefix>/share/barkline for the <prefix>/bin folder `bin`: an installed
// run's supplied data.
fs::path installed_data(const fs::path& bin);

// `p` with symbolic links resolved, or as given when it cannot be.
fs::path resolved_path(const fs::path& p);

}  // namespace barkline
