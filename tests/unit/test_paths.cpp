#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/paths.h"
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
  std::ofstream(macos / "VERSION") << "2.0.0";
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
  std::ofstream(t.path / "Barkline.app/Contents/Info.plist", std::ios::trunc) << "garbage";
  EXPECT_EQ(app_version(macos / "fenrow"), "2.0.0");
}

TEST(BundledPaths, ThreePlacesInOrder) {
  TempDir t;
  fs::create_directories(t.path / "bin");
  std::ofstream(t.path / "bin/fenrow") << "";
  auto p = bundled_paths("enroll.json", t.path / "support", t.path / "bin/fenrow");
  auto root = fs::canonical(t.path);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], root / "bin/enroll.json");
  EXPECT_EQ(p[1], root / "Resources/enroll.json");
  EXPECT_EQ(p[2], t.path / "support/enroll.json");
}

// Where each kind of run finds its supplied data and its version.
TEST(RunKinds, ResourceRootAndVersion) {
  TempDir t;
  auto program = [&](const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "fenrow") << "";
    return dir / "fenrow";
  };
  // Development run: a build folder's bin, nothing under share/barkline.
  auto dev = program(t.path / "build/bin");
  std::ofstream(t.path / "build/bin/VERSION") << "0.9.0";
  // Installed run: <prefix>/bin with <prefix>/share/barkline.
  auto inst = program(t.path / "usr/bin");
  fs::create_directories(t.path / "usr/share/barkline/static");
  std::ofstream(t.path / "usr/share/barkline/VERSION") << "1.2.3\n";
  // A program in some bin whose prefix has no share/barkline is no installed run.
  auto loose = program(t.path / "opt/bin");
  fs::create_directories(t.path / "opt/share");
  // A link to an installed program resolves to it.
  fs::create_directories(t.path / "local/bin");
  fs::create_symlink(inst, t.path / "local/bin/fenrow");

  auto root = fs::canonical(t.path);
  struct Case {
    fs::path exe;
    bool installed;
    fs::path resources;
    std::string version;
    fs::path helper;
  } cases[] = {
      {dev, false, root / "build/bin", "0.9.0", root / "build/bin/fenrow-compress"},
      {inst, true, root / "usr/share/barkline", "1.2.3",
       root / "usr/libexec/barkline/fenrow-compress"},
      {loose, false, root / "opt/bin", "0.0.0", root / "opt/bin/fenrow-compress"},
      {t.path / "local/bin/fenrow", true, root / "usr/share/barkline", "1.2.3",
       root / "usr/libexec/barkline/fenrow-compress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(is_installed(c.exe), c.installed);
    EXPECT_FALSE(is_packaged(c.exe));
    EXPECT_EQ(resource_root(c.exe), c.resources);
    EXPECT_EQ(app_version(c.exe), c.version);
    EXPECT_EQ(helper_program("fenrow-compress", c.exe), c.helper);
  }
  // The support folder and the lookup places of supplied files stay those of
  // every other run.
  auto p = bundled_paths("enroll.json", t.path / "support", inst);
  EXPECT_EQ(p[0], root / "usr/bin/enroll.json");
  EXPECT_EQ(p[2], t.path / "support/enroll.json");
}
