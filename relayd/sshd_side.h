#pragma once

// The relay's side of sshd: the key lookup sshd asks for at each login, and
// the reconciler that ends tunnels the database no longer allows.

#include <set>
#include <string>
#include <vector>

#include "settings.h"

namespace barkline::relayd {

// Ports something listens on, on 127.0.0.1 or any address.
std::set<int> listening_ports();

// The authorized_keys line for a key sshd offers (type and base64), or empty
// when it is not an enrolled, unrevoked key. Throws when the database cannot
// be read, so sshd refuses the login.
std::string authorized_line(const RelaySettings& s, const std::string& type,
                            const std::string& key);

// Notes which tunnel port the sshd connection that runs this key lookup (our
// parent, its privileged half) asked for, so that the reconciler can tell
// the sessions of one key apart. False when it could not.
bool note_login(const RelaySettings& s, int port);

// The port of an enrolled, unrevoked key, or 0.
int key_port(const RelaySettings& s, const std::string& type, const std::string& key);

// Ends every sshd session of the login user that listens on a tunnel port no
// unrevoked installation holds, and the oldest sessions of a key beyond its
// two newest; returns how many processes it signalled.
int reconcile(const RelaySettings& s);

}  // namespace barkline::relayd
