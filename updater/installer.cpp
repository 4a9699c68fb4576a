/*
 * Replaces the running bundle by way of two bash scripts, since the swap has to happen after this
 * process has ended. The apply script waits for the given pid to go, runs the swap script directly
 * or through the privileged program, then starts the destination again. Command lines come from
 * the program table: fill puts the values in, then words quotes each argument. The scripts must be
 * written and the apply script started before on_quit is called, so a failure on the way leaves
 * the application running.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/run_kind.h"
#include "updater/installer.h"

namespace barkline::updater {

namespace {

constexpr const char* kPrompt = "Fenrow is installing an update.";

// Quotes after the values are filled in, so a path with spaces stays one argument: rm, -rf and /a
// b become 'rm' '-rf' '/a b'.
std::string words(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += sh_quote(a);
  }
  return out;
}

// Writes `text` whole through a fresh file beside `target`, then renames it
// into place, so an earlier script (or a link in its place) is replaced, never
// written through.
void write_script(const fs::path& target, const std::string& text) {
  if (auto ec = replace_file(target, text, {.mode = 0755}))
    throw fs::filesystem_error("cannot write", target, ec);
}

}  // namespace

std::string sh_quote(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    // Single quotes have no escape in bash, so a quote closes the word, adds an escaped quote and
    // opens it again: it's becomes 'it'\''s'. An empty value still gives a word, ''.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string applescript_literal(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::optional<fs::path> bundle_path(const fs::path& exe) {
  if (!is_packaged(exe)) return std::nullopt;
  std::error_code ec;
  // Links are resolved first, so a start through a link finds the real bundle:
  // /Applications/A.app/Contents/MacOS/x gives /Applications/A.app.
  fs::path real = fs::canonical(exe, ec);
  if (ec) return std::nullopt;
  fs::path macos = real.parent_path(), contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  return contents.parent_path();
}

InstallScripts write_install_scripts(const ProgramTable& p, const fs::path& helper_dir,
                                     const fs::path& staged_app, const fs::path& dest,
                                     long app_pid) {
  fs::create_directories(helper_dir);
  InstallScripts s{helper_dir / "fupdate-swap.sh", helper_dir / "fupdate-apply.sh"};
  std::string fresh = dest.string() + ".new";

  // Stops at the first command that fails. A new copy left by an earlier
  // swap that stopped is cleared first, so no file of it survives the copy.
  const std::map<std::string, std::string> helper{
      {"@HELPER@", (dest / "Contents" / "MacOS" / kUpdateHelper).string()},
      {"@STAGED@", staged_app.string()}};
  std::string swap = "#!/bin/bash\n";
  if (!p.install_helper.empty()) {
    swap += "exec " + words(fill(p.install_helper, helper)) + "\n";
  } else {
    swap += words(fill(p.remove, {{"@PATH@", fresh}})) + " || exit 1\n";
    swap +=
        words(fill(p.copy, {{"@SRC@", staged_app.string()}, {"@DST@", fresh}})) + " || exit 1\n";
    // The old bundle is removed only once the copy beside it is complete; a copy that fails exits
    // earlier and leaves the destination as it was.
    swap += words(fill(p.remove, {{"@PATH@", dest.string()}})) + " || exit 1\n";
    swap += words(fill(p.rename, {{"@SRC@", fresh}, {"@DST@", dest.string()}})) + " || exit 1\n";
  }

  std::string command = "/bin/bash " + sh_quote(s.swap.string());
  // The quoting is nested, innermost first: the script path for bash, the command for AppleScript,
  // and later the whole statement for bash again when words writes it into the apply script.
  std::string statement = "do shell script " + applescript_literal(command) +
                          " with administrator privileges with prompt " +
                          applescript_literal(kPrompt);
  auto values = helper;
  values["@SCRIPT@"] = s.swap.string();
  values["@STATEMENT@"] = statement;
  auto privileged = fill(p.privileged, values);

  std::string apply = "#!/bin/bash\n";
  // kill -0 sends no signal and fails once the process is gone. The wait is at most 60 times 0.5
  // s, so 30 seconds, and then the script goes on.
  apply += "for ((i = 0; i < 60; i++)); do\n";
  apply += "  kill -0 " + sh_quote(std::to_string(app_pid)) + " 2>/dev/null || break\n";
  apply += "  sleep 0.5\n";
  apply += "done\n";
  apply += "sleep 1\n";
  // The swap replaces an entry of the parent folder, so write access to that folder decides
  // whether administrator rights are asked for.
  apply += "if [ -w " + sh_quote(dest.parent_path().string()) + " ]; then\n";
  apply += "  /bin/bash " + sh_quote(s.swap.string()) + "\n";
  apply += "else\n";
  apply += "  " + words(privileged) + "\n";
  apply += "fi\n";
  // Runs whatever the swap returned, so a declined prompt brings the installed version back. Each
  // table uses just one of the two values; fill ignores the other.
  apply +=
      words(fill(p.relaunch, {{"@BUNDLE@", dest.string()},
                              {"@EXEC@", (dest / "Contents" / "MacOS" / "barkline").string()}})) +
      "\n";

  write_script(s.swap, swap);
  write_script(s.apply, apply);
  return s;
}

bool install(const UpdateSettings& s, const fs::path& staged_app,
             const std::function<void()>& on_quit) {
  auto dest = bundle_path(s.executable);
  if (!dest) {
    update_log("not running from a bundle \u2014 cannot self-install");
    return false;
  }
  InstallScripts scripts;
  try {
    scripts = write_install_scripts(*s.programs, s.HELPER_DIR, staged_app, *dest, ::getpid());
  } catch (const std::exception& e) {
    update_log(std::string("could not prepare the installer: ") + e.what());
    return false;
  }
  if (!spawn_detached({"/bin/bash", scripts.apply.string()})) {
    update_log("could not prepare the installer: /bin/bash cannot be started");
    return false;
  }
  if (on_quit) on_quit();
  return true;
}

}  // namespace barkline::updater
