#pragma once

// The relay's side of sshd: the key lookup sshd asks for at each login, and
// the reconciler that ends tunnels the database no longer allows.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "settings.h"
#include "storage.h"

namespace barkline::relayd {

// Ports something listens on, on 127.0.0.1 or any address.
std::set<int> listening_ports();

// The authorized_keys line for a key sshd offers (type and base64) whose
// port key_port found, or empty when it found none.
std::string authorized_line(int port, const std::string& type, const std::string& key);

// Notes which tunnel port the sshd connection that runs this key lookup (our
// parent, its privileged half) asked for, so that the reconciler can tell
// the sessions of one key apart. False when it could not.
bool note_login(const RelaySettings& s, int port);

// The port of an enrolled, unrevoked key, or 0. Throws when the database
// cannot be read, so sshd refuses the login.
int key_port(const RelaySettings& s, const std::string& type, const std::string& key);

// Ends every sshd session of the login user that listens on a tunnel port no
// unrevoked installation holds, and the oldest sessions of a key beyond its
// two newest; returns how many processes it signalled.
int reconcile(const RelaySettings& s);

// The same pass on an open store; `held` gets the (slug, port) of every
// unrevoked installation whose tunnel port listens here after it.
int reconcile(const RelaySettings& s, Storage& store,
              std::vector<std::pair<std::string, int>>* held);

// Ends every sshd session of the login user, so its installations reconnect
// (to another node, when this one is drained or cut off); how many.
int end_tunnels(const RelaySettings& s, const std::string& why);

// The fingerprints ("SHA256:… ED25519", sorted, one per key type) of the
// host keys sshd serves on the relay's SSH port, or empty when it answers
// not.
std::string served_host_keys(const RelaySettings& s);

// Refuses (or accepts again) new TCP connections to the relay's SSH port,
// with a reset, so a camera's ssh tries the next address at once. Needs
// CAP_NET_ADMIN and nft.
bool refuse_ssh(const RelaySettings& s, bool refuse, std::string& error);

// The reconciler of a node that shares its database with others: besides
// each pass of `reconcile`, it records in the database which tunnels this
// node holds (renewed well within their expiry), ends them all when it
// cannot, registers the host key sshd serves, and drains the node when the
// database says so. On SQLite (one node) it only reconciles, as before.
class NodeKeeper {
 public:
  explicit NodeKeeper(RelaySettings s);
  void pass();

  // A renewal at most this far apart, sooner when the tunnels change.
  static constexpr std::chrono::seconds kRenewEvery{5};
  // Without a renewal this long, the node's tunnels are ended: its records
  // are about to expire and no other node could route to them.
  static constexpr std::chrono::seconds kCutOffAfter{kTunnelRecordSeconds / 2};

 private:
  using Clock = std::chrono::steady_clock;
  RelaySettings s_;
  std::string node_;
  bool shared_;
  std::unique_ptr<Storage> store_;
  Clock::time_point renewed_;
  std::vector<std::pair<std::string, int>> last_held_;
  bool renewed_once_ = false;
  bool cut_off_told_ = false;
  std::optional<bool> refusing_;
  bool drain_error_told_ = false;
  std::string host_key_;
  Clock::time_point registered_{};
};

}  // namespace barkline::relayd
