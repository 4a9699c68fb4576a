/*
 * Turns the bytes of an update feed into an UpdateInfo and decides whether it names a newer
 * version. parse_feed runs the JSON parser over a FeedReader, which tracks nesting depth and keeps
 * just the wanted members of the outermost value, then turns an unusable result into an error
 * text. offers_update splits both versions with _vtuple and ranks them with compare_versions.
 */
#include "updater/feed.h"

#include <nlohmann/json.hpp>

namespace barkline::updater {

// Anything that is not a digit only separates runs: "v1.10-rc2" gives 1, 10, 2.
VersionSequence _vtuple(std::string_view text) {
  VersionSequence out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // Stops one short of the end of the run, so "007" becomes "7" and "000" keeps a single "0".
    size_t first = start;
    while (first + 1 < i && text[first] == '0') ++first;
    out.emplace_back(text.substr(first, i - first));
  }
  if (out.empty()) out.emplace_back("0");
  return out;
}

int compare_versions(const VersionSequence& a, const VersionSequence& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // Without leading zeros, a longer run is the larger number.
    if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
  }
  // All shared elements are equal, so length decides: 1.2 ranks below 1.2.0.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace {

using json = nlohmann::json;

// Reads the members of the top-level object only. A SAX reader keeps a
// number's own text ("1.10" stays 1.10, not 1.1) and never builds the rest.
class FeedReader : public nlohmann::json_sax<json> {
 public:
  bool null() override { return value(Kind::other, {}); }
  bool boolean(bool) override { return value(Kind::other, {}); }
  bool number_integer(number_integer_t v) override {
    return value(Kind::number, std::to_string(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    return value(Kind::number, std::to_string(v));
  }
  bool number_float(number_float_t, const string_t& s) override { return value(Kind::number, s); }
  bool string(string_t& s) override { return value(Kind::text, s); }
  bool binary(binary_t&) override { return value(Kind::other, {}); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  bool top_is_object = false;
  UpdateInfo info;
  const std::string& error() const { return error_; }

 private:
  enum class Kind { text, number, other };

  bool open(bool object) {
    if (depth_ == 0) top_is_object = object;
    // An object or array as a member's value counts as neither text nor number. It is recorded
    // before the depth grows, so that what lies inside it is ignored.
    if (depth_ == 1) member(Kind::other, {});
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  bool value(Kind kind, const std::string& text) {
    if (depth_ == 1) member(kind, text);
    return true;
  }
  // A repeated key: the last one counts, as for any JSON reader that keeps one.
  void member(Kind kind, const std::string& text) {
    if (key_ == "version") {
      version_kind_ = kind;
      info.version = text;
    } else if (key_ == "url") {
      info.url_not_text = kind != Kind::text;
      info.url = kind == Kind::text ? std::optional(text) : std::nullopt;
    } else if (key_ == "sha256") {
      info.sha256_not_text = kind != Kind::text;
      info.sha256 = kind == Kind::text ? std::optional(text) : std::nullopt;
    }
  }

 public:
  // An absent version is accepted; one that is null, a boolean, an object or an array is not.
  bool version_usable() const { return !info.version || version_kind_ != Kind::other; }

 private:
  int depth_ = 0;
  std::string key_;
  Kind version_kind_ = Kind::text;
  std::string error_;
};

}  // namespace

FeedResult parse_feed(std::string_view body) {
  FeedResult result;
  FeedReader reader;
  // The final true asks for strict parsing: anything but white space after the JSON value is an
  // error.
  bool ok = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, true);
  if (!ok) {
    result.error = "not JSON: " + reader.error();
    return result;
  }
  if (!reader.top_is_object) {
    result.error = "the feed is not a JSON object";
    return result;
  }
  if (!reader.version_usable()) {
    result.error = "\"version\" is neither a string nor a number";
    return result;
  }
  // A url or sha256 of the wrong type does not fail the feed; it is left unset with its flag
  // raised, for the caller to judge.
  result.info = std::move(reader.info);
  return result;
}

bool offers_update(const UpdateInfo& info, std::string_view running) {
  // Strictly greater, so an equal or older version is not offered.
  return compare_versions(_vtuple(info.version.value_or("0")), _vtuple(running)) > 0;
}

}  // namespace barkline::updater
