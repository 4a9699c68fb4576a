/*
 * Builds a plain program folder and an application bundle, then rewrites their version files step
 * by step with a lookup after each change. Every lookup therefore depends on the files left by
 * earlier steps and must read them afresh.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/version.h"
#include "temp_dir.h"

using namespace barkline;
namespace fs = std::filesystem;

TEST(AppVersion, SourcesInOrder) {
  TempDir t;
  // Development run: the program's folder holds VERSION.
  fs::path dev = t.path / "dev";
  fs::create_directories(dev);
  std::ofstream(dev / "fenrow") << "";
  EXPECT_EQ(app_version(dev / "fenrow"), "0.0.0");
  std::ofstream(dev / "VERSION") << "  1.4.2\n";
  EXPECT_EQ(app_version(dev / "fenrow"), "1.4.2");
  std::ofstream(dev / "VERSION", std::ios::trunc) << "\n";
  EXPECT_EQ(app_version(dev / "fenrow"), "");  // empty, and the search stops

  // Packaged run: Info.plist first; an empty value lets VERSION decide.
  fs::path macos = t.path / "Barkline.app/Contents/MacOS";
  fs::create_directories(macos);
  std::ofstream(macos / "fenrow") << "";
  // Differs from the number in Info.plist, so the result tells which source answered.
  std::ofstream(macos / "VERSION") << "2.0.0";
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next lookup.
  auto plist = [&](const std::string& v) {
    std::ofstream(t.path / "Barkline.app/Contents/Info.plist", std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleShortVersionString</key><string>"
        << v << "</string></dict></plist>";
  };
  plist("3.1.0");
  EXPECT_EQ(app_version(macos / "fenrow"), "3.1.0");
  plist("");
  EXPECT_EQ(app_version(macos / "fenrow"), "2.0.0");
  // A property list that cannot be read counts like an empty value, and VERSION answers again.
  std::ofstream(t.path / "Barkline.app/Contents/Info.plist", std::ios::trunc) << "garbage";
  EXPECT_EQ(app_version(macos / "fenrow"), "2.0.0");
}
