#pragma once

#include <map>
#include <string>
#include <vector>

namespace barkline::updater {

// The external programs of self-update, one table per platform; nothing
// else names them. Each entry is an argument list whose elements may be a
// placeholder ("@ARCHIVE@", …) that is replaced by one value, always as one
// whole argument.
struct ProgramTable {
  enum class Verifier {
    codesign,  // the signature, Gatekeeper and Team ID from the system's tools
    signify,   // a signify-signed manifest of every file in the bundle
  };
  Verifier verifier;
  std::vector<std::string> unpack;          // @ARCHIVE@ into @FOLDER@
  std::vector<std::string> verify_sig;      // codesign: @BUNDLE@; signify: @PUBKEY@ @SIG@ @MESSAGE@
  std::vector<std::string> gatekeeper;      // codesign only: @BUNDLE@
  std::vector<std::string> signer_details;  // codesign only: @BUNDLE@
  // Used by the installer scripts.
  std::vector<std::string> copy;        // @SRC@ to @DST@
  std::vector<std::string> remove;      // @PATH@
  std::vector<std::string> rename;      // @SRC@ to @DST@
  std::vector<std::string> privileged;  // runs @SCRIPT@ as administrator; @STATEMENT@ for osascript
  std::vector<std::string> relaunch;    // @BUNDLE@ or @EXEC@ (the bundle's own program)
  // The installed bundle's own helper (@HELPER@) installing @STAGED@: it
  // copies, verifies and swaps in one program. When set, the swap script runs
  // it in place of copy, remove and rename, and `privileged` runs it (not
  // the script, which lies in a folder the user can write).
  std::vector<std::string> install_helper;
};

const ProgramTable& macos_programs();
const ProgramTable& linux_programs();
// The table of the platform this was built for.
const ProgramTable& native_programs();

// `templ` with each placeholder element replaced by its value.
std::vector<std::string> fill(const std::vector<std::string>& templ,
                              const std::map<std::string, std::string>& values);

}  // namespace barkline::updater
