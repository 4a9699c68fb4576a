// The update feed as the relay (or anyone between) may serve it: read for
// any bytes, and a feed never offers its own version as newer than itself.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "updater/feed.h"

using namespace barkline::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  FeedResult r = parse_feed(body);
  if (!r.info) {
    if (r.error.empty()) std::abort();  // an unusable feed says why
    return 0;
  }
  const UpdateInfo& info = *r.info;
  (void)offers_update(info, "1.2.3");
  (void)offers_update(info, "");
  if (info.version && offers_update(info, *info.version)) {
    std::fprintf(stderr, "version %s offered over itself\n", info.version->c_str());
    std::abort();
  }
  return 0;
}
