// The simulated Mac's tools and launchd write each file as a new one: a
// link found at a name they write is replaced, never followed, so the
// program's user (root, for launchd) overwrites no file it leads to.
#include "platform/sim/launchctl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/subprocess.h"
#include "platform/sim/sim.h"
#include "support/files.h"
#include "support/sim_env.h"

namespace {

namespace fs = std::filesystem;

class LaunchctlTest : public testing_support::SimTest {
 protected:
  // A file of the user's, closed to others, that a link planted at `at`
  // leads to; with `dangling`, a name where there is no file yet.
  fs::path plant_link(const fs::path& at, bool dangling = false) {
    const fs::path victim = env_.root() / ("victim-" + at.filename().string());
    if (!dangling) {
      testing_support::put(victim, "precious\n");
      fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::create_directories(at.parent_path());
    fs::create_symlink(victim, at);
    return victim;
  }
  // The victim as it was planted: its text and mode untouched, or still
  // missing.
  static void expect_untouched(const fs::path& victim, bool dangling = false) {
    if (dangling) {
      EXPECT_FALSE(fs::exists(victim)) << victim;
      return;
    }
    EXPECT_EQ(testing_support::slurp(victim), "precious\n") << victim;
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write) << victim;
  }
  // "file MODE" for a regular file (not a link), else "not a file".
  static std::string file_shape(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "not a file";
    char text[32];
    std::snprintf(text, sizeof text, "file %o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
  }
};

// The tools' temporary names and their own names, taken by links; the
// umask closes what is made to all but the user, yet the tools are 0755.
TEST_F(LaunchctlTest, ToolsAreWrittenAsNewFilesWhateverLiesAtTheirNames) {
  const fs::path tools = platform::sim_root() / ".tools";
  std::vector<fs::path> victims;
  for (const char* name : {"launchctl.tmp", "xattr.tmp", "chown"}) victims.push_back(plant_link(tools / name));
  const mode_t umask_before = ::umask(077);
  EXPECT_EQ(platform::launchctl::tools_dir(), tools);
  ::umask(umask_before);
  for (const fs::path& victim : victims) expect_untouched(victim);
  for (const char* tool : {"launchctl", "xattr", "chown"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(file_shape(tools / tool), "file 755");
    EXPECT_EQ(testing_support::slurp(tools / tool).rfind("#!/bin/sh\n", 0), 0u);
  }
}

// launchd's own files for a service (loaded, its supervisor, the
// program's pid and the pid's file on its way), taken by links. The one
// that says the service is loaded leads nowhere yet (a link to a file
// would say it is).
TEST_F(LaunchctlTest, LaunchdWritesItsFilesAsNewOnesWhateverLiesAtTheirNames) {
  const std::string label = "app.quillhaven.link-probe";
  const fs::path db = platform::system_path("/var/db/launchd");
  const struct {
    const char* file;
    bool dangling;
  } planted[] = {{".loaded", true}, {".supervisor", false}, {".pid", false}, {".pid.tmp", false}};
  std::vector<fs::path> victims;
  for (const auto& p : planted) victims.push_back(plant_link(db / (label + p.file), p.dangling));
  const fs::path plist = platform::system_path("/Library/LaunchDaemons/" + label + ".plist");
  std::ofstream(plist) << "<plist version=\"1.0\"><dict><key>Label</key><string>" << label
                       << "</string><key>ProgramArguments</key><array><string>/bin/sleep</string><string>60</string>"
                       << "</array><key>RunAtLoad</key><true/></dict></plist>\n";
  auto boot = platform::subprocess::run(
      {(platform::launchctl::tools_dir().value() / "launchctl").string(), "bootstrap", "system", plist.string()});
  ASSERT_TRUE(boot && boot->status == 0) << (boot ? boot->err : boot.error().message());
  // The pid file is written as the program starts, after bootstrap ended.
  for (int i = 0; i < 1000 && !platform::launchctl::pid(label); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(platform::launchctl::pid(label));
  for (size_t i = 0; i < victims.size(); ++i) expect_untouched(victims[i], planted[i].dangling);
  EXPECT_EQ(testing_support::slurp(db / (label + ".loaded")), plist.string() + "\n");
  for (const char* file : {".loaded", ".supervisor", ".pid"}) {
    EXPECT_EQ(file_shape(db / (label + file)).substr(0, 4), "file") << file;
  }
  EXPECT_TRUE(platform::launchctl::bootout(label));
}

}  // namespace
