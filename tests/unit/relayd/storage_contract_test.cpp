// What every backend of the relay's store must do, run against each: SQLite
// always, PostgreSQL when BARKLINE_TEST_PG names a database's owner URL (the
// PostgreSQL test starts a server and runs this program against it).

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "secrets.h"
#include "storage.h"

using namespace barkline::relayd;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The time passed to enroll, grant, take_grant, children and drop_expired, so an edge such as kNow
// - 1 against kNow is tested to the second without waiting. Tunnel records do not follow it: the
// database stamps those from its own clock.
constexpr std::int64_t kNow = 1'900'000'000;

// Stands in for hashes and sealed values. Apart from the leading zero the bytes are random, so two
// 32-byte results do not collide in practice, and their hex form starts with "00".
std::string random_bytes_with_nul(std::size_t n) {
  static std::mt19937_64 rng{std::random_device{}()};
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xff);
  out[0] = '\0';  // a zero byte must survive the round trip
  return out;
}

// The parameter of the StoreContract suite. The name goes into test names; the database is a file
// path or a PostgreSQL URL, told apart by is_postgres_url.
struct Backend {
  std::string name;
  std::string database;  // what open_store takes
};

// Names the backend in test listings (not its bytes).
void PrintTo(const Backend& b, std::ostream* os) {
  *os << b.name;
}

std::vector<Backend> backends() {
  // Static, so repeated calls give the same path within one process, while the process id and the
  // random number keep runs side by side out of each other's files.
  static fs::path dir =
      fs::temp_directory_path() / ("barkline-store-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(std::random_device{}()));
  std::vector<Backend> out{{"sqlite", (dir / "relay.db").string()}};
  // An empty variable counts as unset, which leaves SQLite as the only backend.
  if (const char* pg = std::getenv("BARKLINE_TEST_PG"); pg && *pg)
    out.push_back({"postgresql", pg});
  return out;
}

// Empties the database, schema included, so each case also migrates afresh.
void wipe(const Backend& b) {
  // Removing the whole directory takes the database file and whatever SQLite keeps beside it, such
  // as a journal. The directory must then be made again, as SQLite creates a missing file but not
  // a missing folder.
  if (!is_postgres_url(b.database)) {
    std::error_code ec;
    fs::remove_all(fs::path(b.database).parent_path(), ec);
    fs::create_directories(fs::path(b.database).parent_path());
    return;
  }
  PGconn* c = PQconnectdb(b.database.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  // PQexec runs the statements of one string as a single transaction, and its result is that of
  // the last one run, so one status check covers both drops. IF EXISTS lets this work on an empty
  // database. A table added to the schema must join this list, or it outlives the wipe and the
  // next case does not start from nothing.
  PGresult* r =
      PQexec(c,
             "DROP TABLE IF EXISTS owner_keys, grants, installations, tokens, tunnels, "
             "nodes, schema_version CASCADE; DROP FUNCTION IF EXISTS barkline_relay_changed()");
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
}

// GoogleTest builds a new fixture for each case and backend, so no rows or connection pass from
// one test to the next. Tests work through `store` and call open() when they need a second
// connection to the same database.
class StoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  // The wipe has to come before open(), which then builds the schema in an empty database. The
  // ASSERT keeps a test body from running with a null store.
  void SetUp() override {
    wipe(GetParam());
    store = open();
    ASSERT_TRUE(store);
  }

  // Makes one more writable connection to the case's database. It uses EXPECT because ASSERT
  // cannot return from a function with a result, so a caller gets null on failure and must check
  // for it.
  std::unique_ptr<Storage> open() {
    std::string error;
    auto s = open_store(GetParam().database, false, error);
    EXPECT_TRUE(s) << error;
    return s;
  }

  // Adds a token and returns its raw hash, the form Installation::token_hash takes; revoke_token
  // wants hex instead. No value for `uses` means unlimited, and none for `expires` means it does
  // not run out.
  std::string token(std::optional<int> uses, std::optional<std::int64_t> expires = std::nullopt,
                    Storage* on = nullptr) {
    TokenInfo t;
    t.hash = random_bytes_with_nul(32);
    t.uses_left = uses;
    t.expires = expires;
    t.created = kNow;
    t.note = "note";
    (on ? on : store.get())->add_token(t);
    return t.hash;
  }

  // Fills in what the caller of enroll supplies and leaves id and port for enroll to set. The
  // process id and counter make each slug new, so two candidates clash only over what a test gives
  // them in common: key, token or ports. The label holds a two-byte UTF-8 letter to show that text
  // survives storage.
  static Installation candidate(const std::string& key, const std::string& token_hash) {
    static std::atomic<int> n{0};
    Installation i;
    i.slug = "s" + std::to_string(::getpid()) + "x" + std::to_string(++n);
    i.pubkey = "ssh-ed25519 " + key;
    i.label = "Kitchen \xc3\xa9";
    i.token_hash = token_hash;
    i.code_hash = random_bytes_with_nul(32);
    i.code_sealed = random_bytes_with_nul(60);
    return i;
  }

  // An unlimited token and a missing one both give nullopt; the added failure is what tells the
  // second from the first.
  std::optional<int> uses_of(const std::string& hash) {
    for (const auto& t : store->tokens()) {
      if (t.hash == hash) return t.uses_left;
    }
    ADD_FAILURE() << "token gone";
    return std::nullopt;
  }

  // Moves one node's records `seconds` into the past, as if it had made and
  // last renewed them that long ago: only the database's clock says what is
  // live, so the test changes the rows, not a clock.
  void age_records(const std::string& node, int seconds) {
    // All three columns move by the same amount, so a record keeps its lifetime and only its age
    // changes. A record made at second 1000 and aged by 40 reads as made and stamped at 960.
    std::string sql = "UPDATE tunnels SET since = since - " + std::to_string(seconds) +
                      ", stamped = stamped - " + std::to_string(seconds) +
                      ", expires = expires - " + std::to_string(seconds) + " WHERE node = '" +
                      node + "'";
    const auto& db = GetParam().database;
    if (!is_postgres_url(db)) {
      sqlite3* c = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
      // The fixture's own connection is open on this file, so wait up to 3 seconds for a lock
      // instead of failing at once.
      sqlite3_busy_timeout(c, 3000);
      EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(c);
      sqlite3_close(c);
      return;
    }
    PGconn* c = PQconnectdb(db.c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
  }

  // The test's main connection, opened by SetUp. Tests that need a rival or a read-only view open
  // their own beside it.
  std::unique_ptr<Storage> store;
};

// Each row makes its own token and key and is checked three ways: the outcome, the uses left on
// the token, and what the lookups find afterwards. A use is spent only by a successful enrolment,
// so 2 becomes 1 and 1 becomes 0, while a refused row keeps its count.
TEST_P(StoreContract, EnrolOutcomesAndWhatEachLeavesBehind) {
  struct Case {
    const char* name;
    std::optional<int> uses;
    std::optional<std::int64_t> expires;
    bool revoked;
    bool unknown;
    bool key_enrolled_before;
    bool ports_all_busy;
    EnrollOutcome want;
    std::optional<int> uses_after;  // for an unlimited token: nothing
  };
  const Case cases[] = {
      {"unlimited", std::nullopt, std::nullopt, false, false, false, false, EnrollOutcome::enrolled,
       std::nullopt},
      {"two uses", 2, std::nullopt, false, false, false, false, EnrollOutcome::enrolled, 1},
      {"one use", 1, kNow + 60, false, false, false, false, EnrollOutcome::enrolled, 0},
      {"used up", 0, std::nullopt, false, false, false, false, EnrollOutcome::token_refused, 0},
      {"expired", 3, kNow - 1, false, false, false, false, EnrollOutcome::token_refused, 3},
      {"expires now", 3, kNow, false, false, false, false, EnrollOutcome::token_refused, 3},
      {"revoked", 3, std::nullopt, true, false, false, false, EnrollOutcome::token_refused, 3},
      {"unknown", 3, std::nullopt, false, true, false, false, EnrollOutcome::token_refused, 3},
      {"key taken", 3, std::nullopt, false, false, true, false, EnrollOutcome::key_taken, 3},
      {"no free port", 3, std::nullopt, false, false, false, true, EnrollOutcome::ports_exhausted,
       3},
  };
  // Each row gets ten ports of its own, 30000 to 30009, then 30010 to 30019 and so on, so ports
  // taken by earlier rows cannot change a later outcome.
  int lo = 30000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hash = token(c.uses, c.expires);
    if (c.revoked) {
      // Twelve hex digits are the first six bytes. The first is always zero, which leaves five
      // random bytes to single out this token; the result 1 is the number of tokens revoked.
      ASSERT_EQ(store->revoke_token(barkline::relayd::hex(hash).substr(0, 12)), 1);
    }
    std::string key = std::string("K") + c.name;
    if (c.key_enrolled_before) {
      // The first holder of the key enrols with a separate unlimited token. Otherwise it would
      // spend a use of the row's own token, and the expected 3 could not show that the refused
      // repeat cost nothing.
      auto first = candidate(key, token(std::nullopt));
      ASSERT_EQ(store->enroll(first, kNow, lo, lo + 9, {}), EnrollOutcome::enrolled);
    }
    // For the unknown row the candidate carries a hash that was not added, while the row's real
    // token stays in the store, so uses_of can still show that it was left alone.
    auto inst = candidate(key, c.unknown ? random_bytes_with_nul(32) : hash);
    inst.owner_pub = random_bytes_with_nul(32);
    std::set<int> busy;
    // The range passed to enroll includes both ends, so all ten ports from lo to lo + 9 must be
    // busy to leave none free.
    if (c.ports_all_busy) {
      for (int p = lo; p <= lo + 9; ++p) busy.insert(p);
    }
    // On success enroll also writes the new id and port into `inst`; the checks below compare the
    // stored row with those values.
    EXPECT_EQ(store->enroll(inst, kNow, lo, lo + 9, busy), c.want);
    EXPECT_EQ(uses_of(hash), c.uses_after);
    if (c.want == EnrollOutcome::enrolled) {
      EXPECT_GE(inst.port, lo);
      EXPECT_LE(inst.port, lo + 9);
      // Key, slug and code must all lead to the same row. The hashes and the sealed code contain a
      // zero byte, so a backend that treated them as C strings would fail here.
      for (const auto& found : {store->by_key(inst.pubkey), store->by_slug(inst.slug),
                                store->by_code(inst.code_hash)}) {
        ASSERT_TRUE(found);
        EXPECT_EQ(found->id, inst.id);
        EXPECT_EQ(found->port, inst.port);
        EXPECT_EQ(found->label, inst.label);
        EXPECT_EQ(found->token_hash, hash);
        EXPECT_EQ(found->code_sealed, inst.code_sealed);
        EXPECT_EQ(found->created, kNow);
        EXPECT_EQ(found->code_gen, 0);
        EXPECT_FALSE(found->revoked);
      }
      EXPECT_EQ(store->owner_pub(inst.id), inst.owner_pub);
    } else if (!c.key_enrolled_before) {
      // Nothing of a refused enrolment is kept.
      EXPECT_FALSE(store->by_slug(inst.slug));
      EXPECT_FALSE(store->by_key(inst.pubkey));
    }
    lo += 10;
  }
  EXPECT_FALSE(store->by_slug("nosuchslug"));
  EXPECT_FALSE(store->by_code(random_bytes_with_nul(32)));
}

// Three enrolments fill the three ports 31000 to 31002, so the fourth is refused. Revoking one
// then lets the refused candidate in, on exactly the port that was freed.
TEST_P(StoreContract, PortsAreUniqueAmongLiveInstallationsAndARevokedOneFreesItsPort) {
  std::string t = token(std::nullopt);
  std::set<int> ports;
  for (int i = 0; i < 3; ++i) {
    auto inst = candidate("P" + std::to_string(i), t);
    ASSERT_EQ(store->enroll(inst, kNow, 31000, 31002, {}), EnrollOutcome::enrolled);
    ports.insert(inst.port);
  }
  EXPECT_EQ(ports.size(), 3u);
  auto more = candidate("P3", t);
  EXPECT_EQ(store->enroll(more, kNow, 31000, 31002, {}), EnrollOutcome::ports_exhausted);
  // `busy` (ports this node sees in use) is avoided as well.
  auto busy = candidate("P4", t);
  // Of the six ports, 31000 to 31002 belong to live installations and 31003 and 31004 are passed
  // as busy, which leaves 31005 as the only possible answer.
  EXPECT_EQ(store->enroll(busy, kNow, 31000, 31005, {31003, 31004}), EnrollOutcome::enrolled);
  EXPECT_EQ(busy.port, 31005);

  auto all = store->installations();
  // Four, not five: P3 was refused and left no row.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_LT(all[0].id, all[1].id);  // in enrolment order
  ASSERT_TRUE(store->revoke(all[0].slug));
  EXPECT_FALSE(store->revoke(all[0].slug));  // only once
  EXPECT_FALSE(store->revoke("nosuchslug"));
  EXPECT_TRUE(store->by_slug(all[0].slug)->revoked);
  EXPECT_FALSE(store->by_code(all[0].code_hash));  // a revoked camera is no code's
  // The same candidate can be used again because its refusal stored neither its key nor its slug.
  // The range is still the full one, so only the revoked installation's port can be given out.
  EXPECT_EQ(store->enroll(more, kNow, 31000, 31002, {}), EnrollOutcome::enrolled);
  EXPECT_EQ(more.port, all[0].port);
  // A revoked key stays taken: it is answered as a refused repeat, never
  // enrolled again.
  auto again = candidate("P0", t);
  // The range now reaches 31010 and has free ports, so the refusal can come only from the key.
  EXPECT_EQ(store->enroll(again, kNow, 31000, 31010, {}), EnrollOutcome::key_taken);
}

// Both tokens have the same creation time, so the listing order cannot rest on that alone, nor on
// the random hashes: it has to be the order in which they were added.
TEST_P(StoreContract, TokensListInOrderAndRevokeByAPrefixOfEightOrMore) {
  std::string a = token(1);
  std::string b = token(std::nullopt, kNow + 100);
  auto list = store->tokens();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].hash, a);
  EXPECT_EQ(list[0].uses_left, 1);
  EXPECT_FALSE(list[0].expires);
  EXPECT_EQ(list[1].hash, b);
  EXPECT_FALSE(list[1].uses_left);
  EXPECT_EQ(list[1].expires, kNow + 100);
  EXPECT_EQ(list[1].note, "note");
  EXPECT_EQ(list[1].created, kNow);
  // Seven digits match the token but are too few, so nothing is revoked. The next prefix is long
  // enough but matches nothing, as every hash made here starts with "00".
  EXPECT_EQ(store->revoke_token(barkline::relayd::hex(a).substr(0, 7)), 0);
  EXPECT_EQ(store->revoke_token("ffffffffffffffff"), 0);
  EXPECT_EQ(store->revoke_token(barkline::relayd::hex(a).substr(0, 8)), 1);
  list = store->tokens();
  EXPECT_TRUE(list[0].revoked);
  EXPECT_FALSE(list[1].revoked);
}

TEST_P(StoreContract, GrantsExpireReplaceAndAreTakenOnce) {
  // Builds a grant with a random hash and csrf value and generation 2, a number that is not zero
  // so that a lost field would show.
  auto g = [](std::string kind, std::string slug, std::string parent, std::int64_t expires) {
    return Grant{random_bytes_with_nul(32), std::move(kind),           std::move(slug), 2,
                 std::move(parent),         random_bytes_with_nul(16), expires};
  };
  // No grant has this hash. Children are found by the parent value they carry, whether or not a
  // grant for the parent exists.
  std::string page = random_bytes_with_nul(32);
  Grant live = g("viewer", "abc", "", kNow + 10);
  Grant old = g("owner", "abc", "", kNow);  // expires at this very second: gone
  Grant ticket = g("ticket", "abc", page, kNow + 60);
  Grant child1 = g("pagegrant", "abc", page, kNow + 60);
  Grant child2 = g("pagegrant", "def", page, kNow + 60);
  Grant stale_child = g("pagegrant", "ghi", page, kNow - 5);
  for (const auto& x : {live, old, ticket, child1, child2, stale_child}) store->add_grant(x);

  auto got = store->grant(live.hash, kNow);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, "viewer");
  EXPECT_EQ(got->slug, "abc");
  EXPECT_EQ(got->gen, 2);
  EXPECT_EQ(got->csrf, live.csrf);
  EXPECT_EQ(got->expires, kNow + 10);
  // The expiry second itself is already too late: a grant is live only while now is less than
  // expires. Asking one second earlier still finds it, so a lookup with a later time does not
  // delete the row.
  EXPECT_FALSE(store->grant(old.hash, kNow));
  EXPECT_TRUE(store->grant(old.hash, kNow - 1));

  auto kids = store->children(page, kNow);
  // The slug plays no part, so the child for "def" is listed too; only the stale child is left
  // out.
  ASSERT_EQ(kids.size(), 3u);  // the ticket, then both live children, in order
  EXPECT_EQ(kids[0].hash, ticket.hash);
  EXPECT_EQ(kids[1].hash, child1.hash);
  EXPECT_EQ(kids[2].hash, child2.hash);
  EXPECT_EQ(kids[2].parent, page);

  EXPECT_FALSE(store->take_grant(old.hash, kNow));  // expired: not taken
  // Taking returns the grant and removes it in one step, so both a second take and a plain lookup
  // find nothing.
  auto taken = store->take_grant(ticket.hash, kNow);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->kind, "ticket");
  EXPECT_FALSE(store->take_grant(ticket.hash, kNow));
  EXPECT_FALSE(store->grant(ticket.hash, kNow));

  // The same hash again replaces the grant.
  Grant renewed = live;
  renewed.expires = kNow + 500;
  renewed.gen = 3;
  store->add_grant(renewed);
  // The first expiry was kNow + 10, so finding the grant at kNow + 100 shows that the new expiry
  // replaced the old one along with the generation.
  EXPECT_EQ(store->grant(live.hash, kNow + 100)->gen, 3);

  // The lookups after this pass times at which both grants would still be live, kNow - 1 and kNow
  // - 10. Finding nothing therefore means the rows are gone, not merely filtered out as expired.
  store->drop_expired(kNow);
  EXPECT_FALSE(store->grant(old.hash, kNow - 1));
  EXPECT_FALSE(store->grant(stale_child.hash, kNow - 10));
  EXPECT_TRUE(store->grant(child1.hash, kNow));
}

// Four connections each try all 20 tickets, 80 attempts in all, and exactly 20 may succeed. A
// higher count means a ticket was handed out twice, a lower one that a ticket was lost.
TEST_P(StoreContract, TakeOnceHoldsAcrossConnectionsRacing) {
  std::vector<std::string> hashes;
  for (int i = 0; i < 20; ++i) {
    Grant t{random_bytes_with_nul(32), "ticket", "abc", 0, "", "", kNow + 60};
    store->add_grant(t);
    hashes.push_back(t.hash);
  }
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 4; ++n) {
    threads.emplace_back([&] {
      auto mine = open();
      if (!mine) return;
      for (const auto& h : hashes) {
        // An exception that leaves a thread's function ends the whole program, so a database error
        // is turned into a test failure here.
        try {
          if (mine->take_grant(h, kNow)) ++taken;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 20);
}

// Two installations get one grant of each kind. Each step on one of them must end just the kinds
// it governs and leave the other's alone, so the order matters: b stays whole as the control until
// its own revocation at the end.
TEST_P(StoreContract, RevokeAndRotationsEndTheRightGrants) {
  std::string t = token(std::nullopt);
  auto a = candidate("R1", t);
  a.owner_pub = random_bytes_with_nul(32);
  auto b = candidate("R2", t);
  ASSERT_EQ(store->enroll(a, kNow, 32000, 32010, {}), EnrollOutcome::enrolled);
  ASSERT_EQ(store->enroll(b, kNow, 32000, 32010, {}), EnrollOutcome::enrolled);
  std::map<std::string, Grant> grants;
  for (const char* kind : {"owner", "viewer", "ticket", "pagegrant"}) {
    for (const auto* inst : {&a, &b}) {
      Grant g{random_bytes_with_nul(32), kind, inst->slug, 0, "", "", kNow + 100};
      store->add_grant(g);
      // Keyed by slug and kind joined together, which is how alive() finds the hash to look up.
      grants[inst->slug + kind] = g;
    }
  }
  auto alive = [&](const Installation& i, const char* kind) {
    return store->grant(grants[i.slug + kind].hash, kNow).has_value();
  };

  // Rotating the owner raises owner_gen from 0 to 1, clears the stored owner key and ends a's
  // owner grant. Its viewer grant lives on, since that hangs on the code and not on the owner.
  ASSERT_TRUE(store->rotate_owner(a.slug));
  EXPECT_FALSE(store->rotate_owner("nosuchslug"));
  EXPECT_EQ(store->by_slug(a.slug)->owner_gen, 1);
  EXPECT_EQ(store->owner_pub(a.id), "");  // from now on only the operator's key
  EXPECT_FALSE(alive(a, "owner"));
  EXPECT_TRUE(alive(a, "viewer"));
  EXPECT_TRUE(alive(b, "owner"));

  std::string new_code = random_bytes_with_nul(32), sealed = random_bytes_with_nul(50);
  // A new code ends what the old one gave access to: the viewer, ticket and pagegrant grants of a.
  // The old code's hash must also stop finding the installation.
  ASSERT_TRUE(store->rotate_code(a.slug, new_code, sealed));
  EXPECT_FALSE(store->rotate_code("nosuchslug", random_bytes_with_nul(32), sealed));
  auto after = store->by_code(new_code);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->slug, a.slug);
  EXPECT_EQ(after->code_gen, 1);
  EXPECT_EQ(after->code_sealed, sealed);
  EXPECT_FALSE(store->by_code(a.code_hash));
  for (const char* kind : {"viewer", "ticket", "pagegrant"}) {
    EXPECT_FALSE(alive(a, kind)) << kind;
    EXPECT_TRUE(alive(b, kind)) << kind;
  }

  // b has had nothing rotated, so all four of its grants were live until now, and revoking has to
  // end the owner grant as well as the rest.
  ASSERT_TRUE(store->revoke(b.slug));
  for (const char* kind : {"owner", "viewer", "ticket", "pagegrant"}) {
    EXPECT_FALSE(alive(b, kind)) << kind;
  }
}

TEST_P(StoreContract, AnotherConnectionsChangeIsNoticedAndOnesOwnIsNot) {
  // Opened before the first reading of outside_changes, so that nothing done while connecting can
  // be mistaken for the change under test.
  auto other = open();
  ASSERT_TRUE(other);
  std::string t = token(std::nullopt);
  auto a = candidate("C1", t);
  ASSERT_EQ(store->enroll(a, kNow, 33000, 33010, {}), EnrollOutcome::enrolled);

  // The value matters only by comparison: it must stay the same after this connection's own write
  // and differ once another connection has written.
  std::int64_t before = store->outside_changes();
  store->add_grant(Grant{random_bytes_with_nul(32), "owner", a.slug, 0, "", "", kNow + 9});
  EXPECT_EQ(store->outside_changes(), before);

  ASSERT_TRUE(other->revoke(a.slug));
  // A revocation reaches the other connection within 5 s.
  auto end = std::chrono::steady_clock::now() + 5s;
  // The notice may take a moment to arrive, so poll every 20 ms and stop at the deadline. The
  // steady clock keeps a change of the system time from stretching or cutting the wait.
  while (store->outside_changes() == before && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  std::int64_t after = store->outside_changes();
  EXPECT_NE(after, before);
  EXPECT_TRUE(store->by_slug(a.slug)->revoked);
  EXPECT_EQ(store->outside_changes(), after);  // nothing further: it stays
}

TEST_P(StoreContract, ConcurrentEnrolmentsGetUniquePortsAndOneKeyEnrolsOnce) {
  // Six threads with five enrolments each make 30, and the shared key and the one-use token add
  // one each: 32 installations for the 32 ports from 34000 to 34031. One port lost or given twice
  // would show in the counts at the end.
  constexpr int kThreads = 6, kEach = 5;
  // Exactly enough ports for every enrolment that may succeed: each one
  // own, the shared key once, the one-use token once.
  constexpr int kLo = 34000, kHi = kLo + kThreads * kEach + 1;
  std::vector<std::string> own_tokens;
  for (int n = 0; n < kThreads; ++n) own_tokens.push_back(token(std::nullopt));
  std::string shared_once = token(1);
  // The same key's racing enrolments carry one one-use token, as the retry
  // of a lost reply does: the losers must be answered as repeats, never
  // refused for the token the winner used.
  std::string same_key_token = token(1);

  std::mutex lock;
  std::vector<int> ports;
  std::map<std::string, int> outcome_count;
  // Takes the installation by value because enroll writes into it. The lock is taken only after
  // enroll has returned; holding it earlier would make the enrolments run one after another, and
  // nothing would race.
  auto enrol = [&](Storage& on, const char* what, Installation inst) {
    EnrollOutcome o;
    try {
      o = on.enroll(inst, kNow, kLo, kHi, {});
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": " << e.what();
      return;
    }
    std::lock_guard<std::mutex> g(lock);
    outcome_count[std::string(what) + std::to_string(static_cast<int>(o))]++;
    if (o == EnrollOutcome::enrolled) ports.push_back(inst.port);
  };
  // A starting gate: each thread adds one after its own enrolments and waits until all six have
  // done so.
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      auto mine = open();
      // A thread that could not connect still counts itself as ready, or the others would wait at
      // the gate for ever.
      if (!mine) {
        ++ready;
        return;
      }
      for (int i = 0; i < kEach; ++i) {
        enrol(*mine, "own",
              candidate("T" + std::to_string(n) + "_" + std::to_string(i), own_tokens[n]));
      }
      // Every connection races for the same key, and for a one-use token,
      // all starting together.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      enrol(*mine, "same", candidate("SAME", same_key_token));
      enrol(*mine, "once", candidate("ONCE" + std::to_string(n), shared_once));
    });
  }
  for (auto& t : threads) t.join();
  // An outcome that did not occur has no entry, and the map's operator[] then gives 0, so a
  // missing outcome shows up as a wrong count.
  auto count = [&](const char* what, EnrollOutcome o) {
    return outcome_count[std::string(what) + std::to_string(static_cast<int>(o))];
  };
  EXPECT_EQ(count("own", EnrollOutcome::enrolled), kThreads * kEach);
  EXPECT_EQ(count("same", EnrollOutcome::enrolled), 1);
  EXPECT_EQ(count("same", EnrollOutcome::key_taken), kThreads - 1);
  EXPECT_EQ(count("once", EnrollOutcome::enrolled), 1);
  EXPECT_EQ(count("once", EnrollOutcome::token_refused), kThreads - 1);
  // A set drops duplicates, so equal sizes mean that no port was given out twice.
  std::set<int> unique(ports.begin(), ports.end());
  EXPECT_EQ(unique.size(), ports.size());
  for (int p : ports) {
    EXPECT_GE(p, kLo);
    EXPECT_LE(p, kHi);
  }
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kHi - kLo + 1));
  EXPECT_EQ(store->installations().size(), ports.size());
}

// SetUp has already brought the database to the current schema, so a second migration must report
// the same version before and after.
TEST_P(StoreContract, MigratingAgainChangesNothingAndANewerSchemaStillOpens) {
  std::string error;
  auto r = migrate_store(GetParam().database, "", error);
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->from, kSchemaVersion);
  EXPECT_EQ(r->to, kSchemaVersion);
  std::string t = token(std::nullopt);
  auto a = candidate("M1", t);
  ASSERT_EQ(store->enroll(a, kNow, 35000, 35010, {}), EnrollOutcome::enrolled);
  // Close the first connection before opening again, so that the row found afterwards comes from
  // the database and not from anything held in the old object.
  store.reset();
  store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->by_slug(a.slug));
  auto read_only = open_store(GetParam().database, true, error);
  ASSERT_TRUE(read_only) << error;
  EXPECT_EQ(read_only->installations().size(), 1u);
}

// Records belong to a node and slug pair, so "cat" may be held by two nodes at once. Renewing
// passes the full list a node holds: records on it are stamped and the node's others are dropped.
TEST_P(StoreContract, TunnelRecordsAreStampedByTheDatabaseExpireAndRouteToTheNewest) {
  using Held = std::vector<std::pair<std::string, int>>;
  ASSERT_TRUE(store->renew_tunnels("a", Held{{"cat", 20001}, {"dog", 20002}}));
  ASSERT_TRUE(store->renew_tunnels("b", Held{{"cat", 20001}}));
  auto live = store->live_tunnels();
  // Three records, sorted by node and then by slug: a with cat, a with dog, b with cat.
  ASSERT_EQ(live.size(), 3u);
  // The database runs on this machine: its clock and ours agree closely.
  std::int64_t wall = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const auto& r : live) {
    EXPECT_NEAR(static_cast<double>(r.stamped), static_cast<double>(wall), 5.0) << r.node;
    EXPECT_EQ(r.expires, r.stamped + kTunnelRecordSeconds);
    // On a first renewal the tunnel begins at the moment it is stamped; later renewals move
    // `stamped` but not `since`.
    EXPECT_EQ(r.since, r.stamped);
  }
  EXPECT_EQ(live[0].node, "a");
  EXPECT_EQ(live[0].slug, "cat");
  EXPECT_EQ(live[2].node, "b");

  // Which node a slug routes to, as the two connections' ages change: the
  // later connection wins; a record past its expiry counts not at all.
  struct Case {
    const char* name;
    int age_a, age_b;  // seconds each node's records are moved back
    std::optional<std::string> want;
  };
  // With ages 5 and 0, b's `since` is five seconds later and b wins. With 0 and 31, b's record is
  // past its expiry and a holds the slug alone. These ages, and the 30 used in the count below,
  // are plain seconds: they must be changed along with kTunnelRecordSeconds.
  const Case cases[] = {
      {"b connected later", 5, 0, "b"},
      {"a connected later", 0, 10, "a"},
      {"b's records expired", 0, 31, "a"},
      {"both expired", 40, 35, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Renewing with an empty list drops the node's records. Without this the next renewal would
    // keep the `since` of the previous row, and the ages of the rows would add up.
    ASSERT_TRUE(store->renew_tunnels("a", Held{}));
    ASSERT_TRUE(store->renew_tunnels("b", Held{}));
    ASSERT_TRUE(store->renew_tunnels("a", Held{{"cat", 20001}}));
    ASSERT_TRUE(store->renew_tunnels("b", Held{{"cat", 20001}}));
    age_records("a", c.age_a);
    age_records("b", c.age_b);
    auto h = store->tunnel_holder("cat");
    EXPECT_EQ(h ? std::optional<std::string>(h->node) : std::nullopt, c.want);
    if (h) {
      EXPECT_EQ(h->port, 20001);
    }
    std::size_t live_cat = 0;
    for (const auto& r : store->live_tunnels()) live_cat += r.slug == "cat";
    // Each comparison counts as 0 or 1, so ages 0 and 31 expect one live record and ages 40 and 35
    // expect none.
    EXPECT_EQ(live_cat, static_cast<std::size_t>((c.age_a <= 30) + (c.age_b <= 30)));
  }
  EXPECT_FALSE(store->tunnel_holder("nobody"));

  // A renewal keeps when a tunnel began, drops what the node no longer
  // holds, and revives a record that had expired.
  ASSERT_TRUE(store->renew_tunnels("a", Held{{"cat", 20001}, {"dog", 20002}}));
  age_records("a", 40);
  EXPECT_FALSE(store->tunnel_holder("dog"));
  // The slug is listed twice on purpose, and that must not make the renewal fail. "cat" is left
  // out, so a's record of it has to go.
  ASSERT_TRUE(store->renew_tunnels("a", Held{{"dog", 20002}, {"dog", 20002}}));
  auto dog = store->tunnel_holder("dog");
  ASSERT_TRUE(dog);
  // If dog was made at second 1000, ageing puts `since` at 960, and a renewal at 1001 gives 960 <=
  // 961. A record made afresh would have `since` equal to `stamped` and fail.
  EXPECT_LE(dog->since, dog->stamped - 40);
  EXPECT_EQ(dog->expires, dog->stamped + kTunnelRecordSeconds);
  // Node a has just dropped "cat", and b's record of it, aged 35 seconds in the last row above,
  // has expired.
  EXPECT_FALSE(store->tunnel_holder("cat"));

  // A connection that may not write renews nothing and says so.
  std::string error;
  auto read_only = open_store(GetParam().database, true, error);
  ASSERT_TRUE(read_only) << error;
  EXPECT_FALSE(read_only->renew_tunnels("c", Held{{"cat", 20001}}));
  EXPECT_FALSE(store->tunnel_holder("cat"));
}

// Registering the same node again replaces its host key, and nodes are listed by name, not in the
// order they came.
TEST_P(StoreContract, NodesRegisterTheirHostKeyAndDrain) {
  store->register_node("b", "SHA256:old");
  store->register_node("a", "SHA256:one");
  store->register_node("b", "SHA256:one");
  ASSERT_TRUE(store->set_draining("b", true));
  EXPECT_FALSE(store->set_draining("nobody", true));
  // A renewal marks the node seen and leaves its key and draining alone; a
  // node that only renews is listed too.
  ASSERT_TRUE(store->renew_tunnels("b", {{"cat", 20001}}));
  ASSERT_TRUE(store->renew_tunnels("c", {}));
  auto nodes = store->nodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].name, "a");
  EXPECT_FALSE(nodes[0].draining);
  EXPECT_EQ(nodes[1].name, "b");
  EXPECT_EQ(nodes[1].host_key, "SHA256:one");
  EXPECT_TRUE(nodes[1].draining);
  // kNow is a fixed number, not the real time, so it cannot be compared closely with a clock
  // reading. The bound of 900'000'000 only tells a real time in seconds from a zero or tiny value.
  EXPECT_GT(nodes[1].seen, kNow - 1'000'000'000);
  EXPECT_EQ(nodes[2].host_key, "");
  ASSERT_TRUE(store->set_draining("b", false));
  EXPECT_FALSE(store->nodes()[1].draining);
}

// A relay's SQLite file from before the schema had versions is adopted as
// version 1, its rows kept.
TEST(SqliteStore, AFileFromBeforeVersionsIsAdoptedWithItsRows) {
  fs::path dir = fs::temp_directory_path() / ("barkline-store-old-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left behind.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string file = (dir / "relay.db").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // These tables come without schema_version, and that is how the file shows it predates
    // versions. One token and one installation are put in to be looked for after the migration.
    const char* old_schema = R"sql(
CREATE TABLE tokens (
  hash BLOB PRIMARY KEY, uses_left INTEGER, expires INTEGER, revoked INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL, note TEXT NOT NULL DEFAULT '');
CREATE TABLE installations (
  id INTEGER PRIMARY KEY, slug TEXT NOT NULL UNIQUE, pubkey TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL, port INTEGER NOT NULL, token_hash BLOB NOT NULL,
  code_hash BLOB NOT NULL UNIQUE, code_sealed BLOB NOT NULL, code_gen INTEGER NOT NULL DEFAULT 0,
  owner_gen INTEGER NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL);
CREATE UNIQUE INDEX live_port ON installations(port) WHERE revoked = 0;
CREATE TABLE grants (
  hash BLOB PRIMARY KEY, kind TEXT NOT NULL, slug TEXT NOT NULL, gen INTEGER NOT NULL,
  parent BLOB NOT NULL, csrf BLOB NOT NULL, expires INTEGER NOT NULL);
CREATE INDEX grants_parent ON grants(parent);
CREATE TABLE owner_keys (
  installation INTEGER PRIMARY KEY REFERENCES installations(id), pub BLOB NOT NULL);
INSERT INTO tokens (hash, uses_left, created) VALUES (x'0102', 4, 5);
INSERT INTO installations (slug, pubkey, label, port, token_hash, code_hash, code_sealed, created)
  VALUES ('oldslug', 'ssh-ed25519 OLD', 'Old', 20001, x'0102', x'0a0b', x'0c', 6);
)sql";
    ASSERT_EQ(sqlite3_exec(db, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
    // Close the raw connection first, so that the migration meets the file as a relay would find
    // it, with no other user.
    sqlite3_close(db);
  }
  std::string error;
  auto r = migrate_store(file, "", error);
  ASSERT_TRUE(r) << error;
  // Version 0 is what a file without recorded versions reports as its starting point.
  EXPECT_EQ(r->from, 0);
  EXPECT_EQ(r->to, kSchemaVersion);
  auto store = open_store(file, false, error);
  ASSERT_TRUE(store) << error;
  auto inst = store->by_slug("oldslug");
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->port, 20001);
  ASSERT_EQ(store->tokens().size(), 1u);
  EXPECT_EQ(store->tokens()[0].uses_left, 4);
  fs::remove_all(dir);
}

// Opening reads the schema's version and takes the write lock only for a
// migration: a file another process is writing to opens at once, and
// processes opening a new file together migrate it once.
TEST(SqliteStore, OpensWithoutTheWriteLockAndNewFilesMigrateOnce) {
  fs::path dir = fs::temp_directory_path() / ("barkline-store-open-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string file = (dir / "relay.db").string();

  // Four processes, released together by the pipe's end closing.
  int go[2];
  // Each child blocks in read on this pipe. Nothing is ever written: read returns 0 only when the
  // last write end is closed, which frees all four at once.
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must close its inherited copy of the write end first, or its own read would wait
    // for ever. It reports through its exit status, because a GoogleTest failure recorded in a
    // child does not reach the parent, and it leaves by _exit so that the parent's exit handlers
    // do not run a second time.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      while (::read(go[0], &c, 1) > 0) {
      }
      std::string error;
      auto s = open_store(file, false, error);
      if (!s) std::fprintf(stderr, "open: %s\n", error.c_str());
      ::_exit(s ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  // Waiting for every child also means that the file is fully migrated before the parent looks
  // into it.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // The parent opens its first connection to this file only now, after forking, since an SQLite
  // connection must not be carried across a fork.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &writer), SQLITE_OK);
  // Returns the first column of the first row as text. The string is copied before
  // sqlite3_finalize, which frees the memory that the column pointer refers to.
  auto scalar = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(writer, sql, -1, &st, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(st), SQLITE_ROW);
    std::string out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  };
  std::string versions;
  // Builds the list the table must hold, "1,2,3" for a schema version of 3. A migration recorded
  // twice or skipped would give a different text.
  for (int v = 1; v <= kSchemaVersion; ++v) versions += (v > 1 ? "," : "") + std::to_string(v);
  EXPECT_EQ(scalar("SELECT group_concat(version, ',') FROM (SELECT version FROM schema_version "
                   "ORDER BY version)"),
            versions);

  // Another process in the middle of a write: opening does not wait for it.
  ASSERT_EQ(
      sqlite3_exec(writer, "BEGIN IMMEDIATE; INSERT INTO tokens (hash, created) VALUES (x'01', 1)",
                   nullptr, nullptr, nullptr),
      SQLITE_OK)
      << sqlite3_errmsg(writer);
  std::string error;
  // The writer holds the write lock from BEGIN IMMEDIATE until the COMMIT further down in this
  // same thread, so an open that needed the lock could not get it here.
  auto store = open_store(file, false, error);
  ASSERT_TRUE(store) << error;
  // The writer's row is not yet committed and must stay unseen; after the COMMIT the same
  // connection finds it.
  EXPECT_TRUE(store->tokens().empty());
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(store->tokens().size(), 1u);
  // Both connections are closed before their directory is removed.
  store.reset();
  sqlite3_close(writer);
  fs::remove_all(dir);
}

// GoogleTest builds the full test name from this, and allows only letters, digits and underscores,
// so a new backend needs a unique name of that form.
std::string name_of(const ::testing::TestParamInfo<Backend>& info) {
  return info.param.name;
}

// The backends are listed when the tests are registered, so BARKLINE_TEST_PG must be set before
// the program starts.
INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::ValuesIn(backends()), name_of);

}  // namespace
