/*
 * Implements the relay's Storage interface on one SQLite file. Opening it sets the connection's
 * modes and, for a writer, brings the schema up to date before the store is handed out. Reads and
 * writes go through small prepared statements whose failures become exceptions. Operations that
 * must hold together, such as enrolling or revoking, run inside BEGIN IMMEDIATE, which takes the
 * write lock before the first read, so what they read is still true when they write. A store is
 * one connection opened without SQLite's own mutex, so two threads must not use it at the same
 * time.
 */
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "secrets.h"
#include "storage.h"

namespace barkline::relayd {

namespace {

// Under the installation's 12 s enrolment time-out with room to spare.
constexpr int kBusyTimeoutMs = 3000;

// Owns one prepared statement from construction to destruction. The setters return the statement
// so that binds and step() chain. Parameters count from 1 and result columns from 0, as in SQLite
// itself.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
      // The destructor does not run for a constructor that throws, but nothing leaks: SQLite
      // leaves st_ null when preparing fails.
      throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db));
    }
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds as BLOB, for hashes and sealed data. SQLite never finds a BLOB equal to a TEXT of the
  // same bytes, so a value must be bound by the same kind of call when it is stored and when it is
  // looked up. An empty string becomes a zero-length blob, not NULL, and so passes the NOT NULL
  // columns.
  Stmt& bind(int i, const std::string& v) {
    sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Binds as TEXT, for slugs, keys, labels and names. SQLITE_TRANSIENT makes SQLite take its own
  // copy, so the string may be a temporary.
  Stmt& text(int i, const std::string& v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& null(int i) {
    sqlite3_bind_null(st_, i);
    return *this;
  }
  // True while there is a row.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // A lock still held after the busy time-out ends up here too, as an exception. The
    // transactions rely on that to reach their rollback.
    throw std::runtime_error(std::string("database: ") + sqlite3_errmsg(db_));
  }
  // Reads TEXT and BLOB columns alike, by length, so embedded zero bytes survive. NULL and an
  // empty value both come back as ""; use is_null() where the difference counts.
  std::string str(int c) const {
    auto* p = static_cast<const char*>(sqlite3_column_blob(st_, c));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, c))) : "";
  }
  // Makes the statement ready to run again. The bound values stay until they are bound anew.
  void reset() { sqlite3_reset(st_); }
  std::int64_t num(int c) const { return sqlite3_column_int64(st_, c); }
  bool is_null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Step n brings the schema from version n-1 to n. Step 1 is the schema as it
// was before it had versions, so a database made then is adopted unchanged.
// Later steps only add: see kSchemaVersion.
constexpr const char* kSteps[] = {
    R"sql(
CREATE TABLE IF NOT EXISTS tokens (
  hash BLOB PRIMARY KEY, uses_left INTEGER, expires INTEGER, revoked INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL, note TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS installations (
  id INTEGER PRIMARY KEY, slug TEXT NOT NULL UNIQUE, pubkey TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL, port INTEGER NOT NULL, token_hash BLOB NOT NULL,
  code_hash BLOB NOT NULL UNIQUE, code_sealed BLOB NOT NULL, code_gen INTEGER NOT NULL DEFAULT 0,
  owner_gen INTEGER NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS live_port ON installations(port) WHERE revoked = 0;
CREATE TABLE IF NOT EXISTS grants (
  hash BLOB PRIMARY KEY, kind TEXT NOT NULL, slug TEXT NOT NULL, gen INTEGER NOT NULL,
  parent BLOB NOT NULL, csrf BLOB NOT NULL, expires INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS grants_parent ON grants(parent);
CREATE TABLE IF NOT EXISTS owner_keys (
  installation INTEGER PRIMARY KEY REFERENCES installations(id), pub BLOB NOT NULL);
)sql",
    R"sql(
CREATE TABLE IF NOT EXISTS tunnels (
  node TEXT NOT NULL, slug TEXT NOT NULL, port INTEGER NOT NULL, since INTEGER NOT NULL,
  stamped INTEGER NOT NULL, expires INTEGER NOT NULL, PRIMARY KEY (node, slug));
CREATE INDEX IF NOT EXISTS tunnels_slug ON tunnels(slug);
CREATE TABLE IF NOT EXISTS nodes (
  name TEXT PRIMARY KEY, host_key TEXT NOT NULL DEFAULT '', draining INTEGER NOT NULL DEFAULT 0,
  seen INTEGER NOT NULL DEFAULT 0);
)sql",
};
// Ties the list to the version number: a new step must come with a raised kSchemaVersion, or the
// build stops here. With two steps the constant has to be 2.
static_assert(sizeof kSteps / sizeof kSteps[0] == kSchemaVersion);

// The order is a contract with read_inst(), which reads by position. A column added here goes at
// the end, or the indexes there shift.
constexpr const char* kInstCols =
    "id, slug, pubkey, label, port, token_hash, code_hash, code_sealed, code_gen, owner_gen, "
    "revoked, created";

// Needs a statement standing on a row selected with kInstCols. The owner's public key lives in a
// table of its own and is not filled in; owner_pub() fetches it.
Installation read_inst(const Stmt& s) {
  Installation i;
  i.id = s.num(0);
  i.slug = s.str(1);
  i.pubkey = s.str(2);
  i.label = s.str(3);
  i.port = static_cast<int>(s.num(4));
  i.token_hash = s.str(5);
  i.code_hash = s.str(6);
  i.code_sealed = s.str(7);
  i.code_gen = static_cast<int>(s.num(8));
  i.owner_gen = static_cast<int>(s.num(9));
  i.revoked = s.num(10) != 0;
  i.created = s.num(11);
  return i;
}

// The database's clock, in seconds.
constexpr const char* kDbNow = "CAST(strftime('%s', 'now') AS INTEGER)";

// Read by position in read_tunnel(), so both change together. The order differs from the table's
// own.
constexpr const char* kTunnelCols = "slug, node, port, stamped, expires, since";

TunnelRecord read_tunnel(const Stmt& s) {
  TunnelRecord r;
  r.slug = s.str(0);
  r.node = s.str(1);
  r.port = static_cast<int>(s.num(2));
  r.stamped = s.num(3);
  r.expires = s.num(4);
  r.since = s.num(5);
  return r;
}

// Expects hash, kind, slug, gen, parent, csrf, expires, in that order; grant() and children() each
// spell out that list.
Grant read_grant(const Stmt& s) {
  Grant g;
  g.hash = s.str(0);
  g.kind = s.str(1);
  g.slug = s.str(2);
  g.gen = static_cast<int>(s.num(3));
  g.parent = s.str(4);
  g.csrf = s.str(5);
  g.expires = s.num(6);
  return g;
}

class SqliteStorage final : public Storage {
 public:
  // Takes ownership of the open connection and closes it in the destructor.
  explicit SqliteStorage(sqlite3* db) : db_(db) {}
  ~SqliteStorage() override {
    // Must go before the close: SQLite refuses to close a connection that still has an unfinalized
    // statement, and members are destroyed only after this body has run.
    version_.reset();
    sqlite3_close(db_);
  }

  // Runs SQL that returns nothing of interest, one or several statements, as a schema step needs.
  // The message is copied before it is freed, since the exception outlives it.
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "error";
      sqlite3_free(err);
      throw std::runtime_error("database: " + msg);
    }
  }

  // Switching a new file to WAL needs it alone for a moment, and SQLite
  // answers "locked" at once instead of waiting (no busy handler there): a
  // process opening it at the same moment as another one waits here. The
  // mode stays with the file, so later opens find it set.
  void use_wal() {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
      char* err = nullptr;
      int rc = sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, &err);
      std::string msg = err ? err : "error";
      sqlite3_free(err);
      if (rc == SQLITE_OK) return;
      // Only a busy or locked file is worth another try. Other errors are thrown at once, and so
      // is a lock that outlasts the deadline.
      if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= until) {
        throw std::runtime_error("database: " + msg);
      }
      // Pauses of 10 ms within 3000 ms give at most about 300 tries.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The schema's version as the file has it, without a write lock; 0 before
  // the first step.
  int version() {
    // Asked first because preparing a SELECT on a missing table is an error. Both queries are
    // aggregates and yield exactly one row, so the results of step() need no check.
    Stmt has(db_,
             "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_version'");
    has.step();
    if (has.num(0) == 0) return 0;
    Stmt v(db_, "SELECT coalesce(max(version), 0) FROM schema_version");
    v.step();
    return static_cast<int>(v.num(0));
  }

  // Applies the steps the file lacks in one write transaction, reading the
  // version again under its lock, so two processes opening a new file
  // together migrate it once.
  MigrateResult migrate() {
    // Takes the write lock now. A second process waits here under the busy time-out and then reads
    // the version the first one left.
    exec("BEGIN IMMEDIATE");
    try {
      exec(
          "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, "
          "applied INTEGER NOT NULL)");
      MigrateResult r;
      r.from = version();
      r.to = r.from;
      // A new file has version 0, so steps 1 and 2 run and the result is from 0, to 2. A file at 1
      // gets step 2 alone. A file at 2 or above skips the loop, leaving from equal to to.
      for (int n = r.from + 1; n <= kSchemaVersion; ++n) {
        exec(kSteps[n - 1]);
        // Recorded in the same transaction as the step itself. SQLite's table changes are
        // transactional, so a failure undoes both and the file never claims a step it lacks.
        Stmt done(db_, "INSERT INTO schema_version (version, applied) VALUES (?, strftime('%s'))");
        done.bind(1, static_cast<std::int64_t>(n)).step();
        r.to = n;
      }
      exec("COMMIT");
      return r;
    } catch (...) {
      // Called directly, not through exec(): a throw from here would replace the exception that
      // tells what went wrong.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  // The condition is pasted into the SQL, so it must be a constant from this class; only the value
  // is bound. Each condition used here names a UNIQUE column, so one row at most can match.
  std::optional<Installation> one(const std::string& where, const std::string& value) {
    Stmt s(db_,
           ("SELECT " + std::string(kInstCols) + " FROM installations WHERE " + where).c_str());
    // Picks TEXT or BLOB by the column named in the condition: slug and pubkey are stored as text,
    // code_hash as a blob. A new condition on another text column has to be added here, or it will
    // match nothing.
    if (where.find("slug") != std::string::npos || where.find("pubkey") != std::string::npos) {
      s.text(1, value);
    } else {
      s.bind(1, value);
    }
    if (!s.step()) return std::nullopt;
    return read_inst(s);
  }

  // Finds revoked installations too, as does by_slug(); the caller must look at the revoked field.
  // by_code() leaves them out.
  std::optional<Installation> by_key(const std::string& pubkey) override {
    return one("pubkey = ?", pubkey);
  }
  std::optional<Installation> by_slug(const std::string& slug) override {
    return one("slug = ?", slug);
  }
  std::optional<Installation> by_code(const std::string& code_hash) override {
    return one("code_hash = ? AND revoked = 0", code_hash);
  }
  std::vector<Installation> installations() override {
    Stmt s(db_, ("SELECT " + std::string(kInstCols) + " FROM installations ORDER BY id").c_str());
    std::vector<Installation> out;
    while (s.step()) out.push_back(read_inst(s));
    return out;
  }

  // Runs enroll_locked() under the write lock and commits only on success. The rollback matters
  // for ports_exhausted: by then one use has been taken off the token, and this gives it back.
  EnrollOutcome enroll(Installation& inst, std::int64_t now, int lo, int hi,
                       const std::set<int>& busy) override {
    exec("BEGIN IMMEDIATE");
    try {
      auto outcome = enroll_locked(inst, now, lo, hi, busy);
      exec(outcome == EnrollOutcome::enrolled ? "COMMIT" : "ROLLBACK");
      return outcome;
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  EnrollOutcome enroll_locked(Installation& inst, std::int64_t now, int lo, int hi,
                              const std::set<int>& busy) {
    // Matches revoked installations as well, so a revoked key cannot enrol again. Checked before
    // the token, so a repeated attempt costs no use.
    if (by_key(inst.pubkey)) return EnrollOutcome::key_taken;
    // One statement decides and counts the use, so concurrent enrolments on
    // a one-use token cannot both pass.
    Stmt use(db_,
             "UPDATE tokens SET uses_left = uses_left - (uses_left IS NOT NULL) WHERE hash = ? "
             "AND revoked = 0 AND (expires IS NULL OR expires > ?) "
             "AND (uses_left IS NULL OR uses_left > 0)");
    // A NULL uses_left means no limit and stays NULL. With 1 left, the first enrolment makes it 0
    // and the next one fails the uses_left > 0 test. A token whose expiry equals now is already
    // refused.
    use.bind(1, inst.token_hash).bind(2, now);
    use.step();
    if (sqlite3_changes(db_) != 1) return EnrollOutcome::token_refused;

    // Starts from the ports the caller knows to be in use on the machine, then adds those of
    // installations not revoked. A revoked installation's port can be given out again; the partial
    // index live_port allows that and forbids two live holders.
    std::set<int> taken = busy;
    Stmt ports(db_, "SELECT port FROM installations WHERE revoked = 0");
    while (ports.step()) taken.insert(static_cast<int>(ports.num(0)));
    std::vector<int> free;
    for (int p = lo; p <= hi; ++p) {
      if (!taken.count(p)) free.push_back(p);
    }
    // Has to come before the pick: free.size() - 1 would wrap around on an empty list. A range
    // with lo above hi ends here too.
    if (free.empty()) return EnrollOutcome::ports_exhausted;
    std::uniform_int_distribution<std::size_t> pick(0, free.size() - 1);
    std::random_device rd;
    // With lo 20000, hi 20003 and 20001 taken, free holds 20000, 20002 and 20003, and the pick is
    // an index from 0 to 2.
    inst.port = free[pick(rd)];
    inst.created = now;
    Stmt ins(db_,
             "INSERT INTO installations (slug, pubkey, label, port, token_hash, code_hash, "
             "code_sealed, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    ins.text(1, inst.slug)
        .text(2, inst.pubkey)
        .text(3, inst.label)
        .bind(4, static_cast<std::int64_t>(inst.port))
        .bind(5, inst.token_hash)
        .bind(6, inst.code_hash)
        .bind(7, inst.code_sealed)
        .bind(8, now);
    ins.step();
    // The new row's id, which the owner key refers to. It must be read before another insert on
    // this connection changes it.
    inst.id = sqlite3_last_insert_rowid(db_);
    // No row is written for an installation without an owner key, and owner_pub() then answers "".
    if (!inst.owner_pub.empty()) {
      Stmt key(db_, "INSERT INTO owner_keys (installation, pub) VALUES (?, ?)");
      key.bind(1, inst.id).bind(2, inst.owner_pub).step();
    }
    return EnrollOutcome::enrolled;
  }

  void add_token(const TokenInfo& t) override {
    Stmt s(db_, "INSERT INTO tokens (hash, uses_left, expires, created, note) VALUES (?,?,?,?,?)");
    s.bind(1, t.hash);
    // NULL stands for "no limit" and, below, for "no expiry"; the test in enroll_locked() depends
    // on both.
    t.uses_left ? s.bind(2, static_cast<std::int64_t>(*t.uses_left)) : s.null(2);
    t.expires ? s.bind(3, *t.expires) : s.null(3);
    s.bind(4, t.created).text(5, t.note);
    s.step();
  }
  std::vector<TokenInfo> tokens() override {
    Stmt s(db_,
           "SELECT hash, uses_left, expires, revoked, created, note FROM tokens ORDER BY created, "
           "rowid");
    std::vector<TokenInfo> out;
    while (s.step()) {
      TokenInfo t;
      t.hash = s.str(0);
      if (!s.is_null(1)) t.uses_left = static_cast<int>(s.num(1));
      if (!s.is_null(2)) t.expires = s.num(2);
      t.revoked = s.num(3) != 0;
      t.created = s.num(4);
      t.note = s.str(5);
      out.push_back(t);
    }
    return out;
  }
  // Takes the start of a token's hash in the form hex() gives. A prefix under 8 characters matches
  // nothing, and a longer one revokes each token it fits. Tokens revoked before count again.
  // Installations already enrolled with the token are not touched.
  int revoke_token(const std::string& prefix) override {
    int n = 0;
    for (auto& t : tokens()) {
      if (prefix.size() >= 8 && hex(t.hash).rfind(prefix, 0) == 0) {
        Stmt s(db_, "UPDATE tokens SET revoked = 1 WHERE hash = ?");
        s.bind(1, t.hash).step();
        ++n;
      }
    }
    return n;
  }

  // For statements whose single parameter is the slug. Returns whether a row was touched, which
  // holds only until the next write on this connection.
  bool change(const char* sql, const std::string& slug) {
    Stmt s(db_, sql);
    s.text(1, slug).step();
    return sqlite3_changes(db_) > 0;
  }
  // True only for the call that did the revoking. The grants are deleted either way, in the same
  // transaction, so other connections never see a revoked installation that still has the grants
  // it had.
  bool revoke(const std::string& slug) override {
    exec("BEGIN IMMEDIATE");
    bool ok = change("UPDATE installations SET revoked = 1 WHERE slug = ? AND revoked = 0", slug);
    change("DELETE FROM grants WHERE slug = ?", slug);
    exec("COMMIT");
    return ok;
  }
  std::string owner_pub(std::int64_t installation_id) override {
    Stmt s(db_, "SELECT pub FROM owner_keys WHERE installation = ?");
    s.bind(1, installation_id);
    return s.step() ? s.str(0) : "";
  }
  // Raises the owner generation, deletes the owner grants and forgets the owner's public key in
  // one step. Viewer grants stay. False when no installation has the slug, revoked or not.
  bool rotate_owner(const std::string& slug) override {
    exec("BEGIN IMMEDIATE");
    bool ok = change("UPDATE installations SET owner_gen = owner_gen + 1 WHERE slug = ?", slug);
    change("DELETE FROM grants WHERE slug = ? AND kind = 'owner'", slug);
    change(
        "DELETE FROM owner_keys WHERE installation = (SELECT id FROM installations WHERE slug = ?)",
        slug);
    exec("COMMIT");
    return ok;
  }
  bool rotate_code(const std::string& slug, const std::string& code_hash,
                   const std::string& sealed) override {
    exec("BEGIN IMMEDIATE");
    Stmt s(db_,
           "UPDATE installations SET code_gen = code_gen + 1, code_hash = ?, code_sealed = ? "
           "WHERE slug = ?");
    s.bind(1, code_hash).bind(2, sealed).text(3, slug).step();
    // Read here because the DELETE below overwrites the count with its own.
    bool ok = sqlite3_changes(db_) > 0;
    change("DELETE FROM grants WHERE slug = ? AND kind IN ('viewer', 'ticket', 'pagegrant')", slug);
    exec("COMMIT");
    return ok;
  }

  // A grant with the same hash is replaced, not refused.
  void add_grant(const Grant& g) override {
    Stmt s(db_,
           "INSERT OR REPLACE INTO grants (hash, kind, slug, gen, parent, csrf, expires) "
           "VALUES (?,?,?,?,?,?,?)");
    s.bind(1, g.hash)
        .text(2, g.kind)
        .text(3, g.slug)
        .bind(4, static_cast<std::int64_t>(g.gen))
        .bind(5, g.parent)
        .bind(6, g.csrf)
        .bind(7, g.expires);
    s.step();
  }
  // A grant ends at its expiry second: with expires 500 it is found at 499 and no longer at 500,
  // just when drop_expired() may delete it.
  std::optional<Grant> grant(const std::string& hash, std::int64_t now) override {
    Stmt s(db_,
           "SELECT hash, kind, slug, gen, parent, csrf, expires FROM grants "
           "WHERE hash = ? AND expires > ?");
    s.bind(1, hash).bind(2, now);
    if (!s.step()) return std::nullopt;
    return read_grant(s);
  }
  std::optional<Grant> take_grant(const std::string& hash, std::int64_t now) override {
    auto g = grant(hash, now);
    if (!g) return std::nullopt;
    // The read above proves nothing about who gets the grant, since another process may have read
    // it too. The DELETE decides: it removes the row for one of them, and the other counts 0
    // changes.
    Stmt s(db_, "DELETE FROM grants WHERE hash = ?");
    s.bind(1, hash).step();
    // Another taker got there first.
    if (sqlite3_changes(db_) != 1) return std::nullopt;
    return g;
  }
  std::vector<Grant> children(const std::string& parent, std::int64_t now) override {
    Stmt s(db_,
           "SELECT hash, kind, slug, gen, parent, csrf, expires FROM grants "
           "WHERE parent = ? AND expires > ? ORDER BY rowid");
    s.bind(1, parent).bind(2, now);
    std::vector<Grant> out;
    while (s.step()) out.push_back(read_grant(s));
    return out;
  }
  // The number means something only compared with an earlier one from this same store. Writes made
  // through this store do not move it.
  std::int64_t outside_changes() override {
    // data_version moves on every commit by another connection; reading it
    // touches only the WAL index, far cheaper than a lookup.
    if (!version_) version_ = std::make_unique<Stmt>(db_, "PRAGMA data_version");
    if (!version_->step()) throw std::runtime_error("database: no data_version");
    std::int64_t v = version_->num(0);
    // Reset at once: a statement left on its row holds a read transaction
    // open, which pins this connection to an old snapshot (it would see no
    // outside change, and its next write would fail as busy).
    version_->reset();
    return v;
  }
  void drop_expired(std::int64_t now) override {
    Stmt s(db_, "DELETE FROM grants WHERE expires <= ?");
    s.bind(1, now).step();
  }

  // Replaces what the database says this node holds with the given list, and notes the node as
  // seen. Reports failure as false instead of throwing. Readers see the old list or the new one,
  // not a mixture.
  bool renew_tunnels(const std::string& node,
                     const std::vector<std::pair<std::string, int>>& held) override {
    try {
      exec("BEGIN IMMEDIATE");
    } catch (const std::exception&) {
      // Outside the second try, since no transaction was opened and there is nothing to roll back.
      return false;
    }
    try {
      std::int64_t t = 0;
      {
        // Uses the database's clock, as the queries that judge expiry do, so a caller's own clock
        // has no say in whether a tunnel counts as live.
        Stmt clock(db_, (std::string("SELECT ") + kDbNow).c_str());
        clock.step();
        t = clock.num(0);
      }
      // Remembers when each tunnel began, before the rows are deleted. A tunnel first seen at 1000
      // and renewed at 1060 keeps since 1000 and gets stamped 1060. If its port changed, the pair
      // is not found and since starts again at 1060.
      std::map<std::pair<std::string, int>, std::int64_t> since;
      {
        Stmt old(db_, "SELECT slug, port, since FROM tunnels WHERE node = ?");
        old.text(1, node);
        while (old.step()) since[{old.str(0), static_cast<int>(old.num(1))}] = old.num(2);
      }
      // Also clears rows of other nodes, but only kStaleTunnelSeconds after they expired. Until
      // then they remain in the table, and the readers skip them by their expiry.
      Stmt drop(db_, "DELETE FROM tunnels WHERE node = ? OR expires < ?");
      drop.text(1, node).bind(2, t - kStaleTunnelSeconds).step();
      Stmt add(db_,
               "INSERT OR REPLACE INTO tunnels (node, slug, port, since, stamped, expires) "
               "VALUES (?, ?, ?, ?, ?, ?)");
      for (const auto& h : held) {
        auto it = since.find(h);
        // SQLite refuses new values on a statement that has been stepped and not reset, so this
        // has to precede the binds.
        add.reset();
        add.text(1, node)
            .text(2, h.first)
            .bind(3, static_cast<std::int64_t>(h.second))
            .bind(4, it == since.end() ? t : it->second)
            .bind(5, t)
            .bind(6, t + kTunnelRecordSeconds)
            .step();
      }
      // Updates seen alone, so a known node keeps its host key and its draining mark.
      Stmt seen(db_,
                "INSERT INTO nodes (name, seen) VALUES (?, ?) "
                "ON CONFLICT (name) DO UPDATE SET seen = excluded.seen");
      seen.text(1, node).bind(2, t).step();
      exec("COMMIT");
      return true;
    } catch (const std::exception&) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
  }
  // When several nodes claim the slug, the tunnel that began last wins: since 200 beats since 100.
  // Equal times fall to the later stamp and then to the node name, so the answer does not vary
  // between calls.
  std::optional<TunnelRecord> tunnel_holder(const std::string& slug) override {
    Stmt s(db_,
           (std::string("SELECT ") + kTunnelCols + " FROM tunnels WHERE slug = ? AND expires > " +
            kDbNow + " ORDER BY since DESC, stamped DESC, node LIMIT 1")
               .c_str());
    s.text(1, slug);
    if (!s.step()) return std::nullopt;
    return read_tunnel(s);
  }
  std::vector<TunnelRecord> live_tunnels() override {
    Stmt s(db_, (std::string("SELECT ") + kTunnelCols + " FROM tunnels WHERE expires > " + kDbNow +
                 " ORDER BY node, slug")
                    .c_str());
    std::vector<TunnelRecord> out;
    while (s.step()) out.push_back(read_tunnel(s));
    return out;
  }
  // Leaves draining as it is, so a node that restarts while draining is still draining afterwards.
  void register_node(const std::string& name, const std::string& host_key) override {
    Stmt s(db_, (std::string("INSERT INTO nodes (name, host_key, seen) VALUES (?, ?, ") + kDbNow +
                 ") ON CONFLICT (name) DO UPDATE SET host_key = excluded.host_key, "
                 "seen = excluded.seen")
                    .c_str());
    s.text(1, name).text(2, host_key).step();
  }
  std::vector<NodeInfo> nodes() override {
    Stmt s(db_, "SELECT name, host_key, draining, seen FROM nodes ORDER BY name");
    std::vector<NodeInfo> out;
    while (s.step()) out.push_back({s.str(0), s.str(1), s.num(2) != 0, s.num(3)});
    return out;
  }
  // False means there is no such node. Setting the value it already has returns true, since SQLite
  // counts matched rows.
  bool set_draining(const std::string& name, bool draining) override {
    Stmt s(db_, "UPDATE nodes SET draining = ? WHERE name = ?");
    s.bind(1, static_cast<std::int64_t>(draining ? 1 : 0)).text(2, name).step();
    return sqlite3_changes(db_) > 0;
  }

 private:
  sqlite3* db_;
  std::unique_ptr<Stmt> version_;
};

}  // namespace

// Returns null and fills error on failure. A read-only open changes neither mode nor schema, so it
// needs a file that a writer has set up before.
std::unique_ptr<Storage> open_sqlite(const std::string& file, bool read_only, std::string& error) {
  sqlite3* db = nullptr;
  int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : "cannot open the database";
    // SQLite usually hands out a connection even when opening fails, and it must be closed.
    // Closing null does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // From here the store owns db, so the error return below closes it as well.
  auto store = std::make_unique<SqliteStorage>(db);
  try {
    if (!read_only) {
      store->use_wal();
      // Belongs to the connection, not the file, so it is set at each open. With WAL, a power cut
      // may lose the latest commits but does not corrupt the database.
      store->exec("PRAGMA synchronous = NORMAL");
      // The write lock only when a step is due: the service and every CLI
      // command open the file for writing, and would otherwise wait behind
      // (or, past the busy time-out, fail on) whatever another one writes.
      if (store->version() < kSchemaVersion) store->migrate();
    } else {
      // Fails here, not at the first lookup, when the file is no database.
      store->exec("SELECT count(*) FROM installations");
    }
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  return store;
}

// Unlike open_sqlite(), it runs migrate() even when nothing is due, so the caller learns the
// versions before and after; equal numbers mean there was nothing to do.
std::optional<MigrateResult> migrate_sqlite(const std::string& file, std::string& error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : "cannot open the database";
    sqlite3_close(db);
    return std::nullopt;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  SqliteStorage store(db);
  try {
    store.use_wal();
    return store.migrate();
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

}  // namespace barkline::relayd
