#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "updater/programs.h"
#include "updater/updater.h"

// Installing a verified bundle: the helper scripts, the privileged swap, and
// the bundle the running program belongs to.
namespace barkline::updater {

namespace fs = std::filesystem;

// The running application bundle, or absent outside one.
std::optional<fs::path> bundle_path(const fs::path& exe);
// Writes the helper scripts, starts the apply script in its own session and
// calls `on_quit`. False (nothing started) outside a bundle or when the
// scripts cannot be written.
bool install(const UpdateSettings& s, const fs::path& staged_app,
             const std::function<void()>& on_quit);

// The two helper scripts for one installation.
struct InstallScripts {
  fs::path swap, apply;
};
// Writes both scripts (mode 0755) into `helper_dir`; throws
// fs::filesystem_error when it cannot.
InstallScripts write_install_scripts(const ProgramTable& programs, const fs::path& helper_dir,
                                     const fs::path& staged_app, const fs::path& dest,
                                     long app_pid);

// The privileged step: copies the staged bundle into a fresh folder beside
// `dest` that only this process's user can reach, verifies the copy with the
// settings' trusted keys and TEAM_ID, refuses a version that is not newer
// than the installed one, sets every mode from the manifest, and only then
// swaps the copy in. As root, every folder above `dest` must be root's alone.
// Empty on success, else why nothing was installed.
std::string install_from_stage(const UpdateSettings& s, const fs::path& staged,
                               const fs::path& dest);

// The helper program inside a bundle that runs install_from_stage.
inline constexpr const char* kUpdateHelper = "barkline-update-helper";

// `value` as one literal bash word.
std::string sh_quote(const std::string& value);
// `value` as an AppleScript string literal.
std::string applescript_literal(const std::string& value);

}  // namespace barkline::updater
