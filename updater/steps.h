#pragma once

// The updater's own steps, shared between its files and not part of what
// the tray calls; its tests check the bundle verification and the program
// runs through this header.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "updater/updater.h"

namespace barkline::updater {

// Why the archive may not be unpacked (more entries or bytes than the
// bounds allow, an entry with a set-uid, set-gid or world-writable mode), or
// empty. `unreadable` is set when it is no archive libarchive can read.
std::string archive_refusal(const UpdateSettings& s, const fs::path& archive, bool& unreadable);
// A feed version is digit groups separated by dots ("2", "1.10.3").
bool version_shape_ok(std::string_view version);
// True when the bundle passes all three checks.
bool _verify_app(const UpdateSettings& s, const fs::path& app);
// Runs `argv` without a shell, output captured and dropped; true on status 0.
bool _ok(const std::vector<std::string>& argv);

}  // namespace barkline::updater
