#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/paths.h"
#include "core/run_kind.h"
#include "core/version.h"
#include "temp_dir.h"

using namespace barkline;
namespace fs = std::filesystem;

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
