// The version sequence, its comparison and the feed reader.

#include <gtest/gtest.h>

#include "updater/feed.h"

using namespace barkline::updater;

// Table tests for how version text becomes a sequence of digit runs, how two sequences compare,
// and which feed bodies parse_feed accepts and offers_update acts on. The second test builds on
// the first: an offer depends on the feed's version comparing higher than the running one.
TEST(Versions, SequencesAndComparisons) {
  struct Case {
    const char* text;
    VersionSequence seq;
  };
  // Anything but digits only separates runs, so 2.10-beta3 gives 2, 10, 3. Leading zeros go, but a
  // run of zeros keeps one, and text without digits gives a single 0.
  const Case seqs[] = {
      {"2.1.0", {"2", "1", "0"}},
      {"2.10-beta3", {"2", "10", "3"}},
      {"1.01", {"1", "1"}},
      {"007", {"7"}},
      {"0.000", {"0", "0"}},
      {"", {"0"}},
      {"beta", {"0"}},
      {"v123456789012345678901234567890", {"123456789012345678901234567890"}},
  };
  for (const auto& c : seqs) EXPECT_EQ(_vtuple(c.text), c.seq) << c.text;

  struct Order {
    const char* a;
    const char* b;
    int sign;  // of a compared with b
  };
  // When the shared parts are equal the longer sequence wins, so 1.2.0 is above 1.2.
  const Order orders[] = {
      {"2.1.0", "2.0.99", 1},
      {"1.2.0", "1.2", 1},
      {"1.01", "1.1", 0},
      {"2.10", "2.9", 1},
      {"1.0", "1.0", 0},
      {"nothing", "0", 0},
      {"0.0.1", "nothing", 1},
      // Runs longer than any machine integer still compare by value.
      {"1.99999999999999999999999", "1.100000000000000000000000", -1},
      {"1.0000000000000000000000002", "1.2", 0},
  };
  for (const auto& o : orders) {
    int got = compare_versions(_vtuple(o.a), _vtuple(o.b));
    // Only the sign of the result counts, so it is reduced to -1, 0 or 1 first.
    EXPECT_EQ((got > 0) - (got < 0), o.sign) << o.a << " vs " << o.b;
    EXPECT_EQ(compare_versions(_vtuple(o.b), _vtuple(o.a)), -o.sign) << o.b << " vs " << o.a;
  }
}

TEST(Versions, FeedReader) {
  struct Case {
    const char* body;
    bool usable;
    const char* version;  // nullptr: absent
    bool offers;          // against a running 1.2
  };
  // A missing version is usable but offers nothing, while one of the wrong type spoils the whole
  // feed. Of duplicate keys the last wins, and a nested version is ignored.
  const Case cases[] = {
      {R"({"version":"1.2.0","url":"https://h/a.zip"})", true, "1.2.0", true},
      {R"({"version":"1.2","url":"https://h/a.zip"})", true, "1.2", false},
      {R"({"url":"https://h/a.zip"})", true, nullptr, false},
      // A number counts by its own text: 1.10 is not 1.1.
      {R"({"version":1.10})", true, "1.10", true},
      {R"({"version":3})", true, "3", true},
      {R"({"version":"1.3","other":{"version":"0"}})", true, "1.3", true},
      {R"({"version":"0.1","version":"9"})", true, "9", true},
      {R"({"version":true})", false, nullptr, false},
      {R"({"version":null})", false, nullptr, false},
      {R"({"version":["2"]})", false, nullptr, false},
      {R"(["version","9"])", false, nullptr, false},
      {R"("9.9")", false, nullptr, false},
      {"<html>relay</html>", false, nullptr, false},
      {"", false, nullptr, false},
      {R"({"version":"2")", false, nullptr, false},
  };
  for (const auto& c : cases) {
    auto r = parse_feed(c.body);
    // ASSERT, because the lines below dereference r.info.
    ASSERT_EQ(r.info.has_value(), c.usable) << c.body << " " << r.error;
    if (!c.usable) {
      EXPECT_FALSE(r.error.empty()) << c.body;
      continue;
    }
    EXPECT_EQ(r.info->version.has_value(), c.version != nullptr) << c.body;
    if (c.version) {
      EXPECT_EQ(*r.info->version, c.version) << c.body;
    }
    EXPECT_EQ(offers_update(*r.info, "1.2"), c.offers) << c.body;
  }
  // Unlike version, a url or sha256 of the wrong type leaves the feed usable and is only flagged.
  auto typed = parse_feed(R"({"version":"2","url":7,"sha256":false})");
  ASSERT_TRUE(typed.info);
  EXPECT_TRUE(typed.info->url_not_text);
  EXPECT_TRUE(typed.info->sha256_not_text);
  EXPECT_FALSE(typed.info->url);
}
