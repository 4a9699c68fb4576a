#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace barkline::updater {

// A version text's numbers, left to right. Each element is the decimal digits
// of one run without leading zeros ("0" for a run of zeros), so runs of any
// length compare exactly without overflowing.
using VersionSequence = std::vector<std::string>;

// Every maximal run of decimal digits in `text`; (0) when there is none.
VersionSequence _vtuple(std::string_view text);

// <0, 0, >0: element by element, a sequence that begins the other is smaller.
int compare_versions(const VersionSequence& a, const VersionSequence& b);

// The feed object as decoded: the three keys that matter, as they stood.
struct UpdateInfo {
  std::optional<std::string> version;  // a string, or a number's own text
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  bool url_not_text = false;     // "url" present but not a string
  bool sha256_not_text = false;  // "sha256" present but not a string
};

// The outcome of reading a feed body: the info, or why it is unusable.
struct FeedResult {
  std::optional<UpdateInfo> info;
  std::string error;
};

// Reads a feed body (UTF-8 JSON text). Pure: bytes in, result out, for any
// input. Unusable: not JSON, not an object, a "version" that is neither a
// string nor a number.
FeedResult parse_feed(std::string_view body);

// Whether the feed's version is newer than `running` (an absent version
// counts as "0", so it never is).
bool offers_update(const UpdateInfo& info, std::string_view running);

}  // namespace barkline::updater
