/*
 * Decides whether a bundle on disk is exactly what a trusted key signed. verified_manifest leads
 * the way: an external program checks the signature and writes out the signed manifest, the folder
 * tree is compared with it, and the bundle's key is then matched against the installed keys and
 * TEAM_ID. The manifest text is handed out only after the last check. apply_manifest_modes checks
 * no signature itself, so it should be given that text.
 */
#include "updater/signify_check.h"
#include "updater/steps.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "core/log.h"
#include "updater/digest.h"
#include "updater/updater.h"

namespace barkline::updater {

namespace fs = std::filesystem;

namespace {

// Refuses a symbolic link even when it points to a regular file. An empty file gives an empty
// string, not an absent one.
std::optional<std::string> read_small(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return std::nullopt;
  return text;
}

// Turns %XX into the byte it names: a%20b becomes "a b". `ok` is only ever cleared, so one flag
// can cover several calls.
std::string unescape(const std::string& s, bool& ok) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 rejects it, while "%41" has size 3
    // and passes.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      ok = false;
      return out;
    }
    out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// One entry as the manifest states it, or as it is on disk.
struct Entry {
  char kind = 0;       // 'd' folder, 'f' file, 'x' executable file, 'l' symbolic link
  std::string detail;  // the SHA-256 of a file, the target of a link
  bool operator==(const Entry&) const = default;
};

// Parses "barkline-manifest 1" and its entry lines; false when malformed.
bool parse_manifest(const std::string& text, std::map<std::string, Entry>& out) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "barkline-manifest 1") return false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.size() < 3 || line[1] != ' ') return false;
    Entry e{line[0], ""};
    std::string rest = line.substr(2);
    if (e.kind == 'f' || e.kind == 'x' || e.kind == 'l') {
      // The first space ends the detail, so a link target must have its spaces escaped, while a
      // path may hold them plain. "l a%20b c d" is the link "c d" to "a b".
      auto sp = rest.find(' ');
      if (sp == std::string::npos) return false;
      e.detail = rest.substr(0, sp);
      rest = rest.substr(sp + 1);
    } else if (e.kind != 'd') {
      return false;
    }
    bool ok = true;
    std::string path = unescape(rest, ok);
    if (e.kind == 'l') e.detail = unescape(e.detail, ok);
    // A path listed twice makes the manifest malformed. manifest_mismatch counts on this when it
    // compares totals.
    if (!ok || path.empty() || !out.emplace(path, e).second) return false;
  }
  return true;
}

// True when the link at `rel` (relative to the bundle) resolves inside the
// bundle, following every link met on the way as the system would: a link
// may only lead to another link that itself stays inside.
bool link_resolves_inside(const fs::path& app, const std::string& rel) {
  std::vector<std::string> at;   // the components walked so far, below the bundle
  std::deque<std::string> todo;  // the components still to walk
  for (const auto& c : fs::path(rel)) todo.push_back(c.string());
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // Going up from the bundle folder itself would leave it, even if later components led back
      // in.
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(c);
    fs::path here = app;
    for (const auto& part : at) here /= part;
    struct stat st {};
    // A component that is missing or no link is kept as a plain name, so a dangling target passes
    // as long as it stays inside.
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++links > 40) return false;  // the system gives up here too
    std::error_code ec;
    fs::path target = fs::read_symlink(here, ec);
    if (ec || target.empty() || target.is_absolute()) return false;
    // A target is relative to the folder that holds the link, so the link's own name is dropped
    // and the target is walked before what remains. For a/b/l pointing to ../c, `at` goes from a,
    // b, l to a, b, then a, and ends as a, c.
    at.pop_back();
    std::vector<std::string> parts;
    for (const auto& t : target) parts.push_back(t.string());
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return true;
}

}  // namespace

std::optional<SignifyKey> read_signify_key(const fs::path& file) {
  auto text = read_small(file);
  if (!text || text->size() > 4096) return std::nullopt;
  // Line 1 is the untrusted comment, line 2 the base64 of the key.
  std::istringstream in(*text);
  std::string comment, b64;
  if (!std::getline(in, comment) || comment.rfind("untrusted comment: ", 0) != 0 ||
      !std::getline(in, b64)) {
    return std::nullopt;
  }
  if (b64.size() != 56) return std::nullopt;
  unsigned char raw[64];
  int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  // 42 bytes are 56 base64 characters without padding.
  if (n != 42 || raw[0] != 'E' || raw[1] != 'd') return std::nullopt;
  SignifyKey key;
  key.blob.assign(reinterpret_cast<const char*>(raw), 42);
  static const char* hex = "0123456789abcdef";
  // Bytes 2 to 9 are the key number, written in file order with the high half of each byte first:
  // 0x0a gives "0a". This text is what TEAM_ID is compared with.
  for (int i = 2; i < 10; ++i) {
    key.key_number += hex[raw[i] >> 4];
    key.key_number += hex[raw[i] & 15];
  }
  return key;
}

// Checks both ways: each entry met on disk must be listed and equal, and the count at the end
// finds listed entries that are not there. The first difference ends the walk.
std::string manifest_mismatch(const fs::path& app, const std::string& manifest) {
  std::map<std::string, Entry> listed;
  if (!parse_manifest(manifest, listed)) return "the manifest is malformed";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(app, ec))) return "the bundle is not a folder";
  const std::string root = app.string() + "/";
  size_t seen = 0;
  // Without the option to follow folder links, a link to a folder is met as one entry and its
  // target is not entered through it.
  fs::recursive_directory_iterator it(app, fs::directory_options::none, ec), end;
  if (ec) return "cannot read the bundle: " + ec.message();
  for (; it != end; it.increment(ec)) {
    std::string rel = it->path().string().substr(root.size());
    // The signature file is the one entry allowed to be unlisted, since it carries the signed
    // manifest and cannot contain its own hash. The public key beside it gets no such exception
    // and must be listed.
    if (rel == kManifestSig) continue;
    auto found = listed.find(rel);
    if (found == listed.end()) return "not in the manifest: " + rel;
    ++seen;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return "cannot read " + rel;
    Entry actual;
    if (S_ISDIR(st.st_mode)) {
      actual.kind = 'd';
    } else if (S_ISREG(st.st_mode)) {
      // Only the owner's execute bit tells 'x' from 'f'. Copier in the privileged step carries
      // over just that bit, so its copy still matches.
      actual.kind = (st.st_mode & S_IXUSR) ? 'x' : 'f';
      actual.detail = file_sha256(it->path());
    } else if (S_ISLNK(st.st_mode)) {
      actual.kind = 'l';
      actual.detail = fs::read_symlink(it->path(), ec).string();
      if (actual.detail.empty() || fs::path(actual.detail).is_absolute() ||
          !link_resolves_inside(app, rel)) {
        return "a link leads out of the bundle: " + rel;
      }
    } else {
      return "not a file, folder or link: " + rel;
    }
    if (!(actual == found->second)) return "differs from the manifest: " + rel;
  }
  if (ec) return "cannot read the bundle: " + ec.message();
  // Paths are unique on both sides, so equal totals mean nothing is missing. With 10 listed and 9
  // met, one is absent.
  if (seen != listed.size()) return "missing from the bundle";
  return "";
}

bool verify_with_signify(const UpdateSettings& s, const fs::path& app) {
  return verified_manifest(s, app).has_value();
}

std::string apply_manifest_modes(const fs::path& app, const std::string& manifest) {
  std::map<std::string, Entry> listed;
  if (!parse_manifest(manifest, listed)) return "the manifest is malformed";
  auto set = [](const fs::path& p, mode_t mode) -> std::string {
    struct stat st {};
    // Links keep theirs; nothing is changed through one.
    if (::lstat(p.c_str(), &st) != 0) return "cannot read " + p.string();
    if (S_ISLNK(st.st_mode)) return "";
    if (::chmod(p.c_str(), mode) != 0) return "cannot set the mode of " + p.string();
    return "";
  };
  if (auto e = set(app, 0755); !e.empty()) return e;
  // The manifest does not list the signature file, so the loop below would not reach it.
  if (auto e = set(app / kManifestSig, 0644); !e.empty()) return e;
  for (const auto& [rel, entry] : listed) {
    if (entry.kind == 'l') continue;
    if (auto e = set(app / rel, entry.kind == 'f' ? 0644 : 0755); !e.empty()) return e;
  }
  return "";
}

std::optional<std::string> verified_manifest(const UpdateSettings& s, const fs::path& app) {
  auto reject = [](const char* why) -> std::optional<std::string> {
    update_log(std::string("reject: ") + why);
    return std::nullopt;
  };
  // The early checks, the signature and the contents share this one log line, so the log does not
  // tell them apart.
  const char* kSigLine = "codesign verify failed";
  fs::path pub = app / kSignerKey, sig = app / kManifestSig;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(app, ec))) return reject(kSigLine);
  auto signer = read_signify_key(pub);
  if (!signer || !fs::is_regular_file(fs::symlink_status(sig, ec))) return reject(kSigLine);

  // signify checks the signature and hands back the signed manifest.
  fs::create_directories(s.UPDATES_DIR, ec);
  fs::path message = s.UPDATES_DIR / "manifest.verified";
  // A file left by an earlier run is removed first, so it cannot be taken for the output of this
  // one.
  fs::remove(message, ec);
  if (!_ok(fill(s.programs->verify_sig, {{"@PUBKEY@", pub.string()},
                                         {"@SIG@", sig.string()},
                                         {"@MESSAGE@", message.string()}}))) {
    return reject(kSigLine);
  }
  auto manifest = read_small(message);
  fs::remove(message, ec);
  if (!manifest || !manifest_mismatch(app, *manifest).empty()) return reject(kSigLine);

  // The signer must be one of ours: keys shipped with this installation.
  bool trusted = false;
  // The signature was checked with the key inside the bundle, which shows only that the two belong
  // together. Trust comes from here: all 42 bytes must equal a .pub file of the installation. A
  // folder that cannot be read leaves `trusted` false.
  for (fs::directory_iterator it(s.trusted_keys_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".pub") continue;
    auto key = read_signify_key(it->path());
    if (key && key->blob == signer->blob) trusted = true;
  }
  if (!trusted) return reject("not notarized / Gatekeeper denied");

  // An empty TEAM_ID refuses the bundle; it does not turn the check off.
  if (s.TEAM_ID.empty() || signer->key_number != s.TEAM_ID) return reject("Team ID mismatch");
  return manifest;
}

}  // namespace barkline::updater
