// config.json as the owner (or a crash, or a full disk) may leave it: loaded
// at start-up, its derived values and tunnel settings read, a value saved
// into it, and the file form written back. Nothing may crash, a save must
// leave a file that holds the saved value, and the file form must read
// back to itself.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/fileio.h"
#include "fuzz_world.h"
#include "relay/tunnel_testing.h"

using namespace barkline;
using namespace barkline::relay;

namespace {

fs::path root() {
  static fs::path r = [] {
    fuzz::quiet_log();
    return fuzz::scratch_dir("config");
  }();
  return r;
}

void clear(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path support = root() / "support";
  fs::create_directories(support);
  clear(support);
  const std::string text(reinterpret_cast<const char*>(data), size);
  fuzz::write_text(support / "config.json", text);

  ConfigStore store(bundled_paths("config.json", support, root() / "app" / "fenrow"), support, "");
  json config = store.load_config();
  if (!config.is_object()) std::abort();
  (void)derive_settings(config);

  // The tunnel takes whatever the file holds; a usable map gives the full
  // argument list.
  TunnelOptions topt;
  topt.support = support;
  TunnelManager tunnel(store.get("tunnel"), topt);
  if (tunnel.enabled()) {
    auto argv = barkline::relay::TunnelTesting::command(tunnel, support / "id_tunnel");
    if (argv.size() < 24 || argv.front() != "ssh") std::abort();
    for (const auto& a : argv) {
      if (a.empty() && &a != &argv[2]) std::abort();
    }
  }

  // The file form reads back to the same text.
  std::string form = config_file_text(config);
  std::string error;
  auto again = parse_json(form, error);
  if (!again || config_file_text(*again) != form) {
    std::fprintf(stderr, "file form does not read back: %s\n", error.c_str());
    std::abort();
  }

  // A save merges into whatever is there (or sets it aside) and leaves a
  // file holding the value.
  store.save_config_value("camera_uid", "usb-\xC3\xA9-1");
  auto saved = read_file(support / "config.json", error);
  if (!saved) std::abort();
  auto parsed = parse_json(*saved, error);
  if (!parsed || !parsed->is_object() || (*parsed)["camera_uid"] != "usb-\xC3\xA9-1") {
    std::fprintf(stderr, "save lost: %s\n", saved->c_str());
    std::abort();
  }
  if (store.get("camera_uid") != "usb-\xC3\xA9-1") std::abort();
  return 0;
}
