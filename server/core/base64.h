#pragma once

// Base64 in its two alphabets: the standard one (key blobs in authorized_keys
// lines) and the URL-safe one without padding (links, cookies, tokens).

#include <optional>
#include <string>
#include <string_view>

namespace barkline {

std::string base64url(std::string_view bytes);
// Nothing when `text` holds a character outside the alphabet.
std::optional<std::string> base64url_decode(std::string_view text);
// Stops at the first '='.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace barkline
