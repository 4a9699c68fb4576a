#pragma once

// What the relay keeps: enrolment tokens, installations, and the grants that
// let a browser see a camera. Secrets are stored only as keyed hashes (share
// codes sealed), so the database alone gives nobody access. One interface, so
// a second backend (several relay nodes on one database) can stand beside
// SQLite.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace barkline::relayd {

struct Installation {
  std::int64_t id = 0;
  std::string slug;
  std::string pubkey;  // "ssh-ed25519 <base64>", rebuilt from the decoded key
  std::string label;
  int port = 0;
  std::string token_hash;  // the token that enrolled it
  std::string code_hash;
  std::string code_sealed;
  int code_gen = 0;
  int owner_gen = 0;
  // The raw Ed25519 public key the installation signs its owner links with,
  // when it sent one at enrolment; empty otherwise. Only `enroll` and
  // `owner_pub` touch it, so read-only users never need its table.
  std::string owner_pub;
  bool revoked = false;
  std::int64_t created = 0;
};

struct TokenInfo {
  std::string hash;
  std::optional<int> uses_left;  // nothing: unlimited
  std::optional<std::int64_t> expires;
  bool revoked = false;
  std::int64_t created = 0;
  std::string note;
};

// A browser's credential: an owner or viewer session on one camera host, a
// viewer-page session on the relay's own host, or a one-minute ticket that
// carries a viewer's grant from the viewer page to a camera host.
struct Grant {
  std::string hash;
  std::string kind;    // "owner", "viewer", "page", "ticket"
  std::string slug;    // empty for "page"
  int gen = 0;         // owner_gen or code_gen at the time it was made
  std::string parent;  // the viewer-page session a viewer grant came from
  std::string csrf;    // "page" only
  std::int64_t expires = 0;
};

enum class EnrollOutcome { enrolled, token_refused, ports_exhausted, key_taken };

// How long a node's record of a tunnel lives without being renewed. A node
// that dies takes its records with it this long after its last renewal.
constexpr int kTunnelRecordSeconds = 30;
// Records expired this long are removed at any node's next renewal.
constexpr int kStaleTunnelSeconds = 3600;

// Where one installation's tunnel is held: the node whose sshd listens on its port.
struct TunnelRecord {
  std::string slug;
  std::string node;
  int port = 0;
  std::int64_t stamped = 0;  // the database's clock, seconds
  std::int64_t expires = 0;  // stamped + kTunnelRecordSeconds
  // When this node first recorded this tunnel (the database's clock): of two
  // nodes holding one slug, the later connection is the one that counts.
  std::int64_t since = 0;
};

struct NodeInfo {
  std::string name;
  std::string host_key;  // the SSH host key fingerprint the node serves
  bool draining = false;
  std::int64_t seen = 0;  // the database's clock at its last renewal
};

class Storage {
 public:
  virtual ~Storage() = default;

  virtual std::optional<Installation> by_key(const std::string& pubkey) = 0;
  virtual std::optional<Installation> by_slug(const std::string& slug) = 0;
  virtual std::optional<Installation> by_code(const std::string& code_hash) = 0;
  virtual std::vector<Installation> installations() = 0;

  // In one transaction: uses the token once (refused when unknown, used up,
  // expired or revoked), picks a port in [lo, hi] that no installation holds
  // and `busy` does not name, and stores `inst` with it (and its owner_pub).
  virtual EnrollOutcome enroll(Installation& inst, std::int64_t now, int lo, int hi,
                               const std::set<int>& busy) = 0;

  virtual void add_token(const TokenInfo& t) = 0;
  virtual std::vector<TokenInfo> tokens() = 0;
  // Revokes every token whose hex hash starts with `prefix`; how many.
  virtual int revoke_token(const std::string& prefix) = 0;

  // The owner link key an installation enrolled with; empty when none.
  virtual std::string owner_pub(std::int64_t installation_id) = 0;

  virtual bool revoke(const std::string& slug) = 0;
  // Ends owner sessions and forgets the installation's own owner key: from
  // then on only the key the operator hands over opens the owner's view.
  virtual bool rotate_owner(const std::string& slug) = 0;
  virtual bool rotate_code(const std::string& slug, const std::string& code_hash,
                           const std::string& sealed) = 0;

  virtual void add_grant(const Grant& g) = 0;
  virtual std::optional<Grant> grant(const std::string& hash, std::int64_t now) = 0;
  // Removes and returns a single-use grant (a ticket or an owner link's nonce).
  virtual std::optional<Grant> take_grant(const std::string& hash, std::int64_t now) = 0;
  // The slugs a viewer page holds grants for (kind "pagegrant").
  virtual std::vector<Grant> children(const std::string& parent, std::int64_t now) = 0;
  virtual void drop_expired(std::int64_t now) = 0;
  // A number that changes whenever another connection or process (the CLI's
  // revoke and rotate) has changed the store since it was last read.
  virtual std::int64_t outside_changes() = 0;

  // Tunnels and the nodes that hold them. Every time here is the database's
  // clock, never a node's, so nodes whose clocks differ still agree on what
  // is live.

  // Replaces the node's records with `held` (slug, port), all stamped now,
  // and marks the node seen. A record the node already had for the same slug
  // and port keeps its `since`. False (never throws) when it cannot.
  virtual bool renew_tunnels(const std::string& node,
                             const std::vector<std::pair<std::string, int>>& held) = 0;
  // The newest live record of `slug`: the latest `since`, then the latest stamp.
  virtual std::optional<TunnelRecord> tunnel_holder(const std::string& slug) = 0;
  // Every live record, by node and slug.
  virtual std::vector<TunnelRecord> live_tunnels() = 0;
  // Adds the node, or updates its host key fingerprint; marks it seen.
  virtual void register_node(const std::string& name, const std::string& host_key) = 0;
  virtual std::vector<NodeInfo> nodes() = 0;
  // False when no such node has registered.
  virtual bool set_draining(const std::string& name, bool draining) = 0;
};

// The schema version this program is written for. Every step up to it only
// adds (tables, columns with defaults, indexes), so a node still running the
// previous program keeps working on a database another node has migrated.
constexpr int kSchemaVersion = 2;

// SQLite in WAL mode at `file`. Opening it for writing brings its schema up to
// date; read-only opens neither create nor change it.
std::unique_ptr<Storage> open_sqlite(const std::string& file, bool read_only, std::string& error);

// PostgreSQL at a postgresql:// URL (libpq's own syntax). A TCP host is
// reached with sslmode=verify-full unless the URL asks for it already; a
// weaker mode is refused. A URL that carries a password is refused too: it
// belongs in a passfile. Opening for writing migrates only when the schema
// is behind, which the service's own role is not allowed to do: it says so
// and names `barkline-relay migrate`.
std::unique_ptr<Storage> open_postgres(const std::string& url, bool read_only, std::string& error);

// True for a postgresql:// or postgres:// URL; anything else is an SQLite file.
bool is_postgres_url(const std::string& database);

// Either backend, by what `database` names.
std::unique_ptr<Storage> open_store(const std::string& database, bool read_only,
                                    std::string& error);

struct MigrateResult {
  int from = 0;  // the version found
  int to = 0;    // the version left
};

// Brings the schema up to kSchemaVersion; running it again changes nothing.
// On PostgreSQL it runs under an advisory lock, so nodes that start together
// migrate once; `grant_role`, when given, receives what the service needs
// (and only that) on every table, now and for tables later steps add.
std::optional<MigrateResult> migrate_store(const std::string& database,
                                           const std::string& grant_role, std::string& error);

// Each backend's own part of migrate_store.
std::optional<MigrateResult> migrate_sqlite(const std::string& file, std::string& error);
std::optional<MigrateResult> migrate_postgres(const std::string& url, const std::string& grant_role,
                                              std::string& error);

// `database` fit for a message or a log: a URL's password is never shown.
std::string database_label(const std::string& database);

}  // namespace barkline::relayd
