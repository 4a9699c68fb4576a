/*
 * Holds the command lines of self-update as constant tables and turns them into argument lists.
 * The tables are built on first use and live until the program ends, so the references handed out
 * stay valid. Callers pass an entry and its values to fill, which leaves the table unchanged.
 */
#include "updater/programs.h"

namespace barkline::updater {

const ProgramTable& macos_programs() {
  // Values are matched to the fields by position, so a new field in ProgramTable shifts what
  // follows it. The last, empty entry is install_helper, which makes the swap script use remove,
  // copy and rename.
  static const ProgramTable table{
      ProgramTable::Verifier::codesign,
      {"ditto", "-x", "-k", "@ARCHIVE@", "@FOLDER@"},
      {"codesign", "--verify", "--deep", "--strict", "@BUNDLE@"},
      {"spctl", "-a", "--type", "execute", "@BUNDLE@"},
      {"codesign", "-dv", "--verbose=4", "@BUNDLE@"},
      {"ditto", "@SRC@", "@DST@"},
      {"rm", "-rf", "@PATH@"},
      {"mv", "@SRC@", "@DST@"},
      {"osascript", "-e", "@STATEMENT@"},
      {"open", "@BUNDLE@"},
      {},
  };
  return table;
}

const ProgramTable& linux_programs() {
  static const ProgramTable table{
      ProgramTable::Verifier::signify,
      // libarchive refuses entries with "..", absolute paths and writes
      // through symbolic links, so nothing lands outside the folder.
      {"bsdtar", "-x", "--no-same-owner", "--no-same-permissions", "-f", "@ARCHIVE@", "-C",
       "@FOLDER@"},
      {"signify-openbsd", "-V", "-e", "-q", "-p", "@PUBKEY@", "-x", "@SIG@", "-m", "@MESSAGE@"},
      {},
      {},
      // -T: a new copy left by an earlier swap is never copied into.
      {"cp", "-a", "-T", "@SRC@", "@DST@"},
      {"rm", "-rf", "@PATH@"},
      {"mv", "-T", "@SRC@", "@DST@"},
      {"pkexec", "@HELPER@", "@STAGED@"},
      {"setsid", "-f", "@EXEC@"},
      {"@HELPER@", "@STAGED@"},
  };
  return table;
}

const ProgramTable& native_programs() {
#ifdef __APPLE__
  return macos_programs();
#else
  return linux_programs();
#endif
}

std::vector<std::string> fill(const std::vector<std::string>& templ,
                              const std::map<std::string, std::string>& values) {
  std::vector<std::string> out;
  out.reserve(templ.size());
  for (const auto& arg : templ) {
    // Only an element equal to a key is replaced; anything else, an unknown placeholder included,
    // passes through. Inserted values are not searched again, so a path that happens to contain
    // @DST@ stays as it is.
    auto it = values.find(arg);
    out.push_back(it != values.end() ? it->second : arg);
  }
  return out;
}

}  // namespace barkline::updater
