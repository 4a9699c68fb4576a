#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace barkline::updater {

struct UpdateSettings;

// Where a signed bundle keeps its signature, relative to the bundle.
inline constexpr const char* kSignerKey = "Contents/_CodeSignature/signify.pub";
inline constexpr const char* kManifestSig = "Contents/_CodeSignature/manifest.sig";

// A signify public key: the algorithm tag, its key number and the key.
struct SignifyKey {
  std::string blob;        // the 42 decoded bytes: "Ed", key number, key
  std::string key_number;  // the 8 bytes after "Ed" as 16 lower-case hex digits
};
// Reads a signify public key file; absent when it is not one.
std::optional<SignifyKey> read_signify_key(const std::filesystem::path& file);

// The bundle's three checks against its signed manifest: signature and
// contents, a trusted signer, the signer's key number. Logs the failing
// check's line.
bool verify_with_signify(const UpdateSettings& s, const std::filesystem::path& app);

// The same checks; gives the signed manifest when they pass.
std::optional<std::string> verified_manifest(const UpdateSettings& s,
                                             const std::filesystem::path& app);

// Sets every entry's mode from the manifest (folders and executables 0755,
// other files 0644, the bundle folder 0755; links untouched), whatever the
// archive or the umask made. Why it could not, or empty.
std::string apply_manifest_modes(const std::filesystem::path& app, const std::string& manifest);

// Why the bundle's files differ from the manifest text, or empty when every
// listed entry matches, nothing unlisted is present and no symbolic link
// resolves out of the bundle, through
// other links included.
std::string manifest_mismatch(const std::filesystem::path& app, const std::string& manifest);

}  // namespace barkline::updater
