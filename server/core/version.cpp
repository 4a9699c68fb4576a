/*
 * Finds the version text of the program. A packaged run asks its bundle's Info.plist first; if
 * that yields nothing, and in other kinds of run, the VERSION files are tried in order, with a
 * constant as the last resort. A file that is missing or cannot be read only moves the search on.
 */
#include "core/version.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "core/run_kind.h"

namespace barkline {

static std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

static std::optional<std::string> plist_version(const fs::path& exe) {
  // Three parents up from X.app/Contents/MacOS/prog is X.app.
  return bundle_version(resolved_path(exe).parent_path().parent_path().parent_path());
}

std::optional<std::string> bundle_version(const fs::path& app) {
  auto file = app / "Contents" / "Info.plist";
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The cap of 64 MiB (64 << 20 = 67108864 bytes) also keeps the size within the uint32_t passed
  // to the parser below.
  if (data.empty() || data.size() > (64u << 20)) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return std::nullopt;
  // Frees the whole tree on each return below. The node fetched from it belongs to root and must
  // not be freed separately.
  std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t node = plist_dict_get_item(root, "CFBundleShortVersionString");
  if (!node) return std::nullopt;
  std::string out;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* v = nullptr;
      plist_get_string_val(node, &v);
      if (v) out = v;
      // The string is a copy owned by this function, and free accepts the null that a failed read
      // leaves.
      std::free(v);
      break;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      out = std::to_string(v);
      break;
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      std::ostringstream os;
      os << v;
      // The stream's default format drops trailing zeros, so a real 2.0 becomes "2".
      out = os.str();
      break;
    }
    default:
      return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string app_version(const fs::path& exe) {
  if (is_packaged(exe)) {
    if (auto v = plist_version(exe)) return *v;
  }
  // In a development run both entries are the same folder.
  for (const auto& dir : {resource_root(exe), app_root(exe)}) {
    std::ifstream in(dir / "VERSION", std::ios::binary);
    if (!in) continue;
    std::ostringstream os;
    os << in.rdbuf();
    if (in.bad()) continue;
    return trim(os.str());
  }
  return "0.0.0";
}

}  // namespace barkline
