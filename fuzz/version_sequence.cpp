// Version texts as the feed and the VERSION file may hold them: the
// sequence is never empty, its numbers carry no leading zeros, and the
// comparison is an order (equal to itself, antisymmetric, transitive).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/feed.h"

using namespace barkline::updater;

namespace {

int sign(int v) {
  return (v > 0) - (v < 0);
}

void check_sequence(const VersionSequence& v) {
  if (v.empty()) std::abort();
  for (const auto& n : v) {
    if (n.empty() || (n.size() > 1 && n[0] == '0')) std::abort();
    for (char c : n) {
      if (c < '0' || c > '9') std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Three version texts, separated by NUL bytes.
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view part[3];
  for (int i = 0; i < 3; ++i) {
    auto cut = all.find('\0');
    part[i] = all.substr(0, cut);
    all = cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1);
  }
  VersionSequence v[3];
  for (int i = 0; i < 3; ++i) {
    v[i] = _vtuple(part[i]);
    check_sequence(v[i]);
    if (compare_versions(v[i], v[i]) != 0) std::abort();
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (sign(compare_versions(v[i], v[j])) != -sign(compare_versions(v[j], v[i]))) std::abort();
    }
  }
  int ab = compare_versions(v[0], v[1]), bc = compare_versions(v[1], v[2]);
  int ac = compare_versions(v[0], v[2]);
  if (ab <= 0 && bc <= 0 && ac > 0) std::abort();
  if (ab >= 0 && bc >= 0 && ac < 0) std::abort();
  return 0;
}
