// enroll.json as supplied with an installation, and the relay's reply to
// it. Whatever enrolment accepts and writes, the tunnel must accept too
// (otherwise the installation stays local-only for good); the request body
// is one line of JSON carrying the token and label unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_world.h"
#include "relay/enroll.h"

using namespace barkline;
using namespace barkline::relay;

namespace {

fs::path root() {
  static fs::path r = [] {
    fuzz::quiet_log();
    return fuzz::scratch_dir("enroll");
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // enroll.json, then after a NUL byte the relay's reply (when there is one).
  std::string_view all(reinterpret_cast<const char*>(data), size);
  auto cut = all.find('\0');
  std::string file(all.substr(0, cut));
  std::string reply_text(cut == std::string_view::npos ? "" : all.substr(cut + 1));

  fs::path path = root() / "enroll.json";
  fuzz::write_text(path, file);
  json enroll = load_enroll_settings({root() / "missing.json", path});
  if (!enroll.is_object()) std::abort();

  std::string error;
  auto tunnel = enroll_tunnel_settings(enroll, error);
  if (!tunnel) {
    if (error.empty()) std::abort();
    return 0;
  }

  json token = "";
  if (auto it = enroll.find("token"); it != enroll.end()) token = *it;
  std::string label = "Den";
  if (auto it = enroll.find("label"); it != enroll.end() && it->is_string()) label = *it;
  std::string body = enroll_request_body(token, label, "ssh-ed25519 AAAA fenrow");
  if (body.find('\n') != std::string::npos) std::abort();
  auto sent = parse_json(body, error);
  if (!sent || !sent->is_object() || (*sent)["label"] != label) std::abort();
  if ((*sent)["token"] != token) std::abort();

  std::optional<json> reply = parse_json(reply_text, error);
  if (!reply) reply = json{{"slug", "cam-1"}, {"port", 20001}};
  auto config = enrolled_config(label, *reply, *tunnel, error);
  if (!config) return 0;

  // What enrolment would write, read back as the next launch reads it.
  std::string form = config_file_text(*config);
  auto loaded = parse_json(form, error);
  if (!loaded) std::abort();
  TunnelOptions topt;
  topt.support = root();
  TunnelManager manager((*loaded)["tunnel"], topt);
  if (!manager.enabled()) {
    std::fprintf(stderr, "enrolment wrote a tunnel the tunnel refuses: %s\n", form.c_str());
    std::abort();
  }
  return 0;
}
