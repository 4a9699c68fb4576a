/*
 * Enrols the installation with a relay and later fetches a share code if there is none.
 * bootstrap_config reads enroll.json, validates it, prepares the keys, posts to the relay and
 * writes config.json, strictly in that order. ensure_share_code repeats only the request, for an
 * installation that already has a slug, and stores the code it gets. Both go through ask_relay,
 * which builds the body and parses the reply. Helpers report failure through an empty or false
 * result plus an `error` text, which the two entry points log with their own prefix.
 */
#include "relay/enroll.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/fileio.h"
#include "core/log.h"
#include "core/process.h"
#include "relay/https.h"
#include "relay/owner_link.h"
#include "relay/tunnel.h"

namespace barkline::relay {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFailed = "failed (will retry next launch): ";
constexpr const char* kBackfillFailed = "share-code backfill failed (will retry next launch): ";

// Text of whitespace alone gives "". Otherwise both ends are inclusive, hence the + 1: in "  ab "
// the bounds are 2 and 3, so two characters are kept.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Only null and "" count as empty. A number or false does not, so it goes on to the type checks
// and is reported instead of being taken as absent.
bool is_empty_value(const json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

// A whole number from 1 to 65535 given as a JSON integer.
std::optional<int> port_number(const json& v) {
  // A string such as "22" or a fraction such as 22.0 is refused. The range is tested on the wide
  // type, before narrowing to int could change the value.
  if (!v.is_number_integer()) return std::nullopt;
  auto n = v.get<long long>();
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<int>(n);
}

// Makes id_tunnel and id_tunnel.pub unless both exist. A lone half is
// removed first: ssh-keygen would refuse to overwrite it, and a new key
// must never be paired with an old one.
bool ensure_key_pair(const fs::path& support, std::string& error) {
  fs::path priv = support / "id_tunnel";
  fs::path pub = support / "id_tunnel.pub";
  std::error_code ec;
  bool has_priv = fs::exists(priv, ec);
  bool has_pub = fs::exists(pub, ec);
  if (has_priv && has_pub) return true;
  for (const auto& lone : {priv, pub}) {
    // Removing a file that is not there is no error, so the loop need not know which half exists.
    fs::remove(lone, ec);
    if (ec) {
      error = "cannot remove " + lone.string() + ": " + ec.message();
      return false;
    }
  }
  auto r =
      run_program({"ssh-keygen", "-t", "ed25519", "-N", "", "-C", "fenrow", "-f", priv.string()},
                  std::chrono::seconds(30));
  // Failing to start and exiting with an error are told apart: the first carries an errno value,
  // the second a status and the program's own output.
  if (!r.started) {
    error = r.error == ENOENT ? "ssh-keygen not found"
                              : std::string("cannot run ssh-keygen: ") + std::strerror(r.error);
    return false;
  }
  if (r.exit_status != 0) {
    // Only the first output line goes into the log message; without a newline, find gives npos and
    // substr takes the whole output.
    std::string first = trim(r.output.substr(0, r.output.find('\n')));
    error = "ssh-keygen exited with status " + std::to_string(r.exit_status);
    if (!first.empty()) error += ": " + first;
    return false;
  }
  // A zero exit status alone is not enough, since the steps after this need both files.
  if (!fs::is_regular_file(priv, ec) || !fs::is_regular_file(pub, ec)) {
    error = "ssh-keygen did not leave both key files";
    return false;
  }
  return true;
}

// The enrolment request: body, POST, and the reply parsed as JSON.
std::optional<json> ask_relay(const std::string& url, const json& token, const std::string& label,
                              const EnrollContext& ctx, std::string& error) {
  std::string pub_text;
  if (auto text = read_file(ctx.support / "id_tunnel.pub", error)) {
    // Trimming drops the newline at the end of the key file, which would otherwise be sent as part
    // of the key.
    pub_text = trim(*text);
  } else {
    error = "cannot read id_tunnel.pub: " + error;
    return std::nullopt;
  }
  // With no owner key the value is "", and enroll_request_body then leaves the member out.
  auto owner_pub = owner_sign_public(ctx.support).value_or("");
  auto reply = https_post_json(url, enroll_request_body(token, label, pub_text, owner_pub),
                               ctx.trust, ctx.timeout);
  if (!reply.ok) {
    error = reply.error;
    return std::nullopt;
  }
  // Any valid JSON gets through here, even an array or a number; the callers check that it is an
  // object.
  auto parsed = parse_json(reply.body, error);
  if (!parsed) error = "reply is not JSON: " + error;
  return parsed;
}

}  // namespace

std::optional<json> enroll_tunnel_settings(const json& enroll, std::string& error) {
  if (!enroll.is_object()) {
    error = "enroll.json is not a JSON object";
    return std::nullopt;
  }
  auto host = enroll.find("host");
  if (host == enroll.end() || !host->is_string() || host->get<std::string>().empty()) {
    error = "enroll.json names no relay host";
    return std::nullopt;
  }
  json ssh_port = 22;
  // A missing or null port means 22, but a value that is present and wrong stops enrolment instead
  // of falling back.
  if (auto it = enroll.find("ssh_port"); it != enroll.end() && !it->is_null()) {
    if (!port_number(*it)) {
      error = "ssh_port in enroll.json is not a port number";
      return std::nullopt;
    }
    ssh_port = *it;
  }
  json user = "mossel";
  if (auto it = enroll.find("user"); it != enroll.end() && !is_empty_value(*it)) {
    if (!it->is_string()) {
      error = "user in enroll.json is not text";
      return std::nullopt;
    }
    user = *it;
  }
  json tunnel = json::object();
  tunnel["host"] = *host;
  tunnel["port"] = ssh_port;
  tunnel["user"] = user;
  tunnel["remote_port"] = nullptr;  // the relay's reply fills it in
  tunnel["key"] = "id_tunnel";

  // The tunnel reads these settings with its own rule at every start, and
  // enrolment never runs again once config.json exists: a value it would
  // refuse must stop us here, before the relay hands out a port for it.
  json probe = tunnel;
  // The probe needs some valid port because the real one is not known yet. The 1 goes into the
  // copy only; the map returned keeps its null.
  probe["remote_port"] = 1;
  TunnelSettings checked = read_tunnel_settings(probe);
  if (!checked.problem.empty()) {
    // The tunnel's "port" was read from "ssh_port", so the message names the key as it is spelled
    // in enroll.json.
    std::string key = checked.problem_key == "port" ? "ssh_port" : checked.problem_key;
    error = key + " in enroll.json " + checked.problem;
    return std::nullopt;
  }
  return tunnel;
}

std::string machine_host_name() {
  // The buffer is zeroed and its last byte is kept from gethostname, so the text is terminated
  // even if the name was cut short.
  char buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string host_label(const std::string& host_name) {
  std::string out = host_name;
  const std::string local = ".local";
  // The search resumes where the text was removed, so adjacent copies go as well: "a.local.local"
  // becomes "a".
  for (auto pos = out.find(local); pos != std::string::npos; pos = out.find(local, pos)) {
    out.erase(pos, local.size());
  }
  return out;
}

json load_enroll_settings(const std::vector<fs::path>& candidates) {
  for (const auto& p : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    std::string error;
    auto text = read_file(p, error);
    if (!text) continue;
    auto value = parse_json(*text, error);
    // Valid JSON that is not an object is passed over like a broken file, and the next candidate
    // gets its turn.
    if (value && value->is_object()) return *value;
  }
  return json::object();
}

std::string enroll_request_body(const json& token, const std::string& label,
                                const std::string& pubkey, const std::string& owner_pub) {
  // Escapes non-ASCII characters and replaces invalid UTF-8 instead of throwing, so an odd host
  // name cannot stop the request. The members are joined by hand because a one-line dump puts no
  // spaces after its separators.
  auto dump = [](const json& v) { return v.dump(-1, ' ', true, json::error_handler_t::replace); };
  std::string owner = owner_pub.empty() ? "" : ", \"owner_pub\": " + dump(json(owner_pub));
  return "{\"token\": " + dump(token) + ", \"label\": " + dump(json(label)) +
         ", \"pubkey\": " + dump(json(pubkey)) + owner + "}";
}

std::optional<json> enrolled_config(const std::string& label, const json& reply, json tunnel,
                                    std::string& error) {
  if (!reply.is_object()) {
    error = "reply is not a JSON object";
    return std::nullopt;
  }
  auto slug = reply.find("slug");
  if (slug == reply.end() || !slug->is_string() || slug->get<std::string>().empty()) {
    error = "reply has no slug";
    return std::nullopt;
  }
  auto port = reply.find("port");
  if (port == reply.end() || !port_number(*port)) {
    error = "reply has no usable port";
    return std::nullopt;
  }
  // The URL and the code are optional: a missing or wrongly typed one becomes null, while a bad
  // slug or port above rejects the whole reply.
  auto text_or_null = [&](const char* key) {
    auto it = reply.find(key);
    return (it != reply.end() && it->is_string()) ? *it : json();
  };
  json config = json::object();
  config["label"] = label;
  config["slug"] = *slug;
  config["public_url"] = text_or_null("url");
  config["share_code"] = text_or_null("code");
  config["record_audio"] = true;
  // Fills the null left by enroll_tunnel_settings. `tunnel` is this function's own copy, so the
  // caller's map is unchanged.
  tunnel["remote_port"] = *port;
  config["tunnel"] = std::move(tunnel);
  return config;
}

void bootstrap_config(const ConfigStore& store, const EnrollContext& ctx) {
  auto fail = [](const std::string& error) { enroll_log(kFailed + error); };
  try {
    // An existing configuration ends enrolment for good, which is why config.json is written only
    // once everything it needs is at hand.
    if (store.existing_config()) return;
    json enroll = load_enroll_settings(ctx.enroll_lookup);
    auto url = enroll.find("enroll_url");
    // Having no enrolment URL is a normal state, not a failure, so nothing is logged.
    if (url == enroll.end() || is_empty_value(*url)) return;

    // Everything enroll.json must hold is checked before anything is made
    // or sent: the token never leaves unencrypted, and a reply we could not
    // turn into a working configuration is not asked for.
    if (!url->is_string() || !is_https_url(url->get<std::string>())) {
      return fail("enroll_url is not an https:// URL");
    }
    std::string error;
    auto tunnel = enroll_tunnel_settings(enroll, error);
    if (!tunnel) return fail(error);

    if (!ensure_key_pair(ctx.support, error)) return fail(error);
    std::error_code ec;
    // ssh refuses a private key that others can read. The mode is set on every attempt, so a key
    // pair kept from an earlier one is covered too.
    fs::permissions(ctx.support / "id_tunnel", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace, ec);
    if (ec) return fail("cannot set the mode of id_tunnel: " + ec.message());
    // Kept before asking, so that a reply lost on the way costs no owner key.
    if (!ensure_owner_sign_key(ctx.support, error)) return fail(error);

    std::string label;
    // A label that is missing, empty or not text falls back to the machine's name.
    if (auto it = enroll.find("label");
        it != enroll.end() && it->is_string() && !it->get<std::string>().empty()) {
      label = it->get<std::string>();
    } else {
      label = host_label(ctx.host_name);
    }
    // The token is passed on as whatever JSON value it is, so a number stays a number; without
    // one, "" is sent.
    json token = "";
    if (auto it = enroll.find("token"); it != enroll.end()) token = *it;

    auto reply = ask_relay(url->get<std::string>(), token, label, ctx, error);
    if (!reply) return fail(error);
    auto config = enrolled_config(label, *reply, *tunnel, error);
    if (!config) return fail(error);

    fs::path target = ctx.support / "config.json";
    // Until this write succeeds, the next launch starts over, and it reuses the key pair because
    // ensure_key_pair finds both halves.
    if (!write_file_atomic(target, config_file_text(*config), error)) {
      return fail("cannot write " + target.string() + ": " + error);
    }
    const json& public_url = (*config)["public_url"];
    // A reply with neither field comes from a relay without owner views and
    // also from an older relay of ours repeating an answer whose first copy
    // was lost; the two look alike, so nothing is claimed here (the README
    // says how the operator hands the key over in the second case).
    save_owner_key(ctx.support, *reply);
    enroll_log("enrolled -> " +
               (public_url.is_string() ? public_url.get<std::string>() : "(no public URL)"));
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

void ensure_share_code(ConfigStore& store, ShareCodeHolder& code, const EnrollContext& ctx) {
  auto fail = [](const std::string& error) { enroll_log(kBackfillFailed + error); };
  try {
    // A code already held means there is nothing to ask for.
    if (auto current = code.share_code(); current && !current->empty()) return;
    // The slug marks an enrolled installation; without one there is nothing to back-fill.
    if (!truthy(store.get("slug"))) return;
    json enroll = load_enroll_settings(ctx.enroll_lookup);
    auto url = enroll.find("enroll_url");
    if (url == enroll.end() || is_empty_value(*url)) return;
    std::error_code ec;
    // Unlike bootstrap_config, this never makes keys. A fresh key would not be the one the relay
    // was given at enrolment.
    if (!fs::exists(ctx.support / "id_tunnel.pub", ec)) return;
    if (!url->is_string() || !is_https_url(url->get<std::string>())) {
      return fail("enroll_url is not an https:// URL");
    }

    std::string label;
    json configured = store.get("label");
    // The label saved at enrolment comes first, so a machine renamed since then still asks under
    // its old label.
    if (configured.is_string() && !configured.get<std::string>().empty()) {
      label = configured.get<std::string>();
    } else {
      label = host_label(ctx.host_name);
    }
    json token = "";
    if (auto it = enroll.find("token"); it != enroll.end()) token = *it;

    std::string error;
    auto reply = ask_relay(url->get<std::string>(), token, label, ctx, error);
    if (!reply) return fail(error);
    if (!reply->is_object()) return fail("reply is not a JSON object");
    auto it = reply->find("code");
    // A reply without a code is accepted silently, and neither the holder nor the file changes.
    if (it == reply->end() || !it->is_string() || it->get<std::string>().empty()) return;
    std::string value = it->get<std::string>();
    // The holder is set before the file is written, so this run has the code even if saving
    // throws.
    code.set(value);
    store.save_config_value("share_code", value);
    enroll_log("share code: " + value);
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

}  // namespace barkline::relay
