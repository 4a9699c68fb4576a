#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/paths.h"

namespace barkline {

// CFBundleShortVersionString of <app>/Contents/Info.plist; absent when
// there is none.
std::optional<std::string> bundle_version(const fs::path& app);

// Info.plist (packaged runs), then the VERSION files, then "0.0.0". Read
// afresh at each call.
std::string app_version(const fs::path& exe = executable_path());

}  // namespace barkline
