// Override files end to end: the plan, the administrator scripts run by the
// simulated osascript, the backup and its restoring.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "commands.h"
#include "commands_override.h"
#include "hidpi_override.h"
#include "platform/mac/dlfcn.h"
#include "platform/sim/display_server.h"
#include "platform/sim/osascript.h"
#include "platform/sim/sim.h"
#include "support/bridge.h"
#include "support/files.h"
#include "support/sim_env.h"

namespace {

namespace fs = std::filesystem;
namespace ds = platform::display_server;
using testing_support::put;
using testing_support::slurp;

// The vendor and product IDs appear in the folder and file names as lower-case hex without leading
// zeros: 0x610 becomes 610 and 0x2f becomes 2f.
constexpr const char* kFile =
    "/Library/Displays/Contents/Resources/Overrides/DisplayVendorID-610/DisplayProductID-2f";

// SetUp gives the simulated display at index 1 these IDs. The commands below address it as display
// 2, so every install and remove resolves to kFile.
class HidpiInstallTest : public testing_support::SimTest {
 protected:
  void SetUp() override {
    ds::edit([](std::vector<ds::Display>& all) {
      all.at(1).vendor = 0x610;
      all.at(1).product = 0x2f;
    });
  }

  static fs::path file() { return platform::system_path(kFile); }
  // The backup sits beside the override, with ".bak" added to its full name.
  static fs::path backup() { return fs::path(file().string() + ".bak"); }
  // Installing writes the XML here first, and the administrator script then copies it into the
  // system folder.
  fs::path temp_file() const { return env_.tmp() / "quillhaven-610-2f.plist"; }

  static std::string xml(const commands::Sizes& sizes) {
    return hidpi_override::plist_xml({"Orrin U27", sizes, 0x610, 0x2f});
  }

  // Success and failure are folded into one string, so each expectation compares either the
  // returned path or the error text.
  static std::string install(const commands::Sizes& sizes) {
    auto r = commands::override_install(2, sizes);
    return r ? *r : "error: " + r.error().fmt();
  }

  static std::string remove() {
    auto r = commands::override_remove(2);
    return r ? "ok" : "error: " + r.error().fmt();
  }

  // What "override_preview" says about the file and its backup.
  static std::pair<bool, bool> state() {
    auto p = commands::plan(2, {{1280, 720}});
    return {p->installed, p->backup};
  }
};

TEST_F(HidpiInstallTest, PlanKeepsTheUsableSizesAndNamesTheFile) {
  // The plan drops 300x200 and 20000x900. It keeps the other sizes in the order given, including
  // the repeated 1280x720.
  auto p = commands::plan(2, {{300, 200}, {1280, 720}, {20000, 900}, {320, 240}, {1280, 720}});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->xml, xml({{1280, 720}, {320, 240}, {1280, 720}}));
  EXPECT_EQ(p->path, file().string());
  // The JSON form of a plan begins with its xml key.
  EXPECT_EQ(json::dump(commands::to_json(*p)).substr(0, 8), R"({"xml":")");
  EXPECT_EQ(state(), std::make_pair(false, false));

  // When every size is dropped, the plan fails instead of yielding an empty file.
  auto none = commands::plan(2, {{300, 200}});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().fmt(), "no valid resolutions");
  // A display without a product name is named by its number.
  EXPECT_NE(commands::plan(77, {{1280, 720}})->xml.find("<string>Display 77</string>"), std::string::npos);
}

// The same steps run with and without an earlier override. remove_all clears the simulated display
// folder between the two rounds.
TEST_F(HidpiInstallTest, FirstBackupIsKeptAndRemovingRestoresIt) {
  struct Case {
    const char* what;
    bool had_file;  // the system folder already held an override for the monitor
  };
  for (const Case c : {Case{"existing file", true}, Case{"no file before", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(platform::system_path("/Library/Displays"));
    if (c.had_file) put(file(), "original");

    EXPECT_EQ(install({{1280, 720}}), file().string());
    EXPECT_EQ(slurp(file()), xml({{1280, 720}}));
    // With no earlier file, the first install makes no backup, and state reports none.
    EXPECT_EQ(slurp(backup()), c.had_file ? "original" : "");
    EXPECT_EQ(state(), std::make_pair(true, c.had_file));
    // The temporary file is gone after a successful install.
    EXPECT_FALSE(fs::exists(temp_file()));
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The permission bits come from the chmod 644 at the end of the install script.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The script copies the file to ".bak" only when a file exists and no ".bak" does. Without an
    // earlier file, the second install therefore backs up the first install's XML, and the third
    // leaves that backup alone.
    EXPECT_EQ(install({{1600, 900}}), file().string());
    EXPECT_EQ(install({{1920, 1080}}), file().string());
    EXPECT_EQ(slurp(file()), xml({{1920, 1080}}));
    // The backup is made once: the file from before the first install, or
    // else the first install's own.
    const std::string first = c.had_file ? "original" : xml({{1280, 720}});
    EXPECT_EQ(slurp(backup()), first);

    // The first remove moves the backup over the file. The second, finding no backup, deletes the
    // file. The third meets nothing, and rm -f still succeeds.
    EXPECT_EQ(remove(), "ok");
    EXPECT_EQ(slurp(file()), first);
    EXPECT_EQ(state(), std::make_pair(true, false));
    // Without a backup the file goes; with nothing there removing still succeeds.
    EXPECT_EQ(remove(), "ok");
    EXPECT_EQ(state(), std::make_pair(false, false));
    EXPECT_EQ(remove(), "ok");
  }
  // The simulated osascript records every script it runs. The first is the first round's first
  // install, and the last is the final remove.
  const auto scripts = platform::osascript::scripts();
  ASSERT_FALSE(scripts.empty());
  const std::string f = file().string();
  EXPECT_EQ(scripts.back(), "if [ -f '" + f + ".bak' ]; then mv '" + f + ".bak' '" + f + "'; else rm -f '" + f + "'; fi");
  EXPECT_EQ(scripts.front(), "mkdir -p '" + file().parent_path().string() + "' && { [ ! -f '" + f + "' ] || [ -e '" + f +
                                 ".bak' ] || cp '" + f + "' '" + f + ".bak'; } && cp '" + temp_file().string() + "' '" +
                                 f + "' && chmod 644 '" + f + "'");
}

// With cancel set, the simulated osascript fails as a declined prompt. The reply is "0:", then the
// statement's length, then the cancellation message, so the expected text is built from the very
// statement sent.
TEST_F(HidpiInstallTest, CancelledPromptAnswersInOsascriptsWordsAndChangesNothing) {
  platform::osascript::set_cancel(true);
  const std::string script = commands::install_script(file().parent_path().string(), file().string(),
                                                      temp_file().string());
  const std::string statement = "do shell script \"" + script + "\" with administrator privileges";
  EXPECT_EQ(install({{1280, 720}}),
            "error: 0:" + std::to_string(statement.size()) + ": execution error: User canceled. (-128)");
  // A cancelled install leaves the system folder uncreated.
  EXPECT_FALSE(fs::exists(platform::system_path("/Library/Displays")));
  // The temporary file stays for the next attempt.
  EXPECT_EQ(slurp(temp_file()), xml({{1280, 720}}));
  // osascript gets exactly two arguments: -e and the do shell script statement with administrator
  // privileges.
  EXPECT_EQ(platform::osascript::calls().at(0), (std::vector<std::string>{"-e", statement}));

  // Remove goes through the same prompt and fails the same way. Only the prefix is compared, since
  // its statement differs.
  EXPECT_EQ(remove().substr(0, 9), "error: 0:");
}

// A TMPDIR with a space makes the temporary path unsafe. The XML is still written there, but
// neither install nor remove reaches osascript.
TEST_F(HidpiInstallTest, UnsafePathsNeverReachTheScript) {
  const fs::path spaced = env_.root() / "my tmp";
  fs::create_directories(spaced);
  ::setenv("TMPDIR", spaced.c_str(), 1);
  EXPECT_EQ(install({{1280, 720}}), "error: unsafe path");
  EXPECT_EQ(slurp(spaced / "quillhaven-610-2f.plist"), xml({{1280, 720}}));
  EXPECT_EQ(remove(), "error: unsafe path");
  EXPECT_TRUE(platform::osascript::calls().empty());

  struct Case {
    std::string path;
    bool safe;
  };
  // The accepted path uses only letters, digits, '/', '-', '_' and '.'. Each refused path is empty
  // or adds one other character: a space, a quote, a backslash, a semicolon or a non-ASCII byte.
  const Case cases[] = {
      {"/Library/Displays/DisplayVendorID-610/x_Y.9", true},
      {"", false},
      {"/a b", false},
      {"/a'b", false},
      {"/a\"b", false},
      {"/a\\b", false},
      {"/a;b", false},
      {"/caf\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    auto r = commands::safe_path(c.path);
    EXPECT_EQ(r.has_value(), c.safe) << c.path;
    // On success safe_path returns the path unchanged, and on failure it gives the text "unsafe
    // path".
    EXPECT_EQ(r ? *r : r.error().fmt(), c.safe ? c.path : "unsafe path");
  }
}

TEST_F(HidpiInstallTest, WriteErrorOfTheTemporaryFileIsTheReply) {
  // A directory in place of the temporary file makes writing it fail. The operating system's error
  // text becomes the reply, and no script runs.
  fs::create_directories(temp_file());
  EXPECT_EQ(install({{1280, 720}}), "error: Is a directory (os error 21)");
  EXPECT_TRUE(platform::osascript::calls().empty());
}

TEST_F(HidpiInstallTest, SuggestsFromTheLargestLowResolutionMode) {
  // The display's current mode becomes the first one given, or -1 when the list is empty.
  const auto set_modes = [](std::vector<ds::Mode> modes) {
    ds::edit([&](std::vector<ds::Display>& all) {
      all.at(1).modes = modes;
      all.at(1).current = modes.empty() ? -1 : 0;
    });
  };
  // The 2560x1440 mode without a scale is the largest low-resolution one. The 1920x1080 mode at
  // scale 2 is passed over.
  set_modes({ds::make_mode(1920, 1080), ds::make_mode(2560, 1440), ds::make_mode(1920, 1080, 2)});
  EXPECT_EQ(commands::override_suggest(2), hidpi_override::suggest(2560, 1440));
  // Only HiDPI modes: the one with the most pixels, by its size in points.
  set_modes({ds::make_mode(1600, 900, 2), ds::make_mode(1920, 1080, 2), ds::make_mode(1280, 720, 2)});
  EXPECT_EQ(commands::override_suggest(2), hidpi_override::suggest(1920, 1080));
  // A display without modes has nothing to suggest from and answers with an error.
  set_modes({});
  EXPECT_EQ(commands::override_suggest(2).error().fmt(), "no modes");
}

// ---- the four commands through the bridge ----

using testing_support::call_command;

// Display 3 reports the list that suggest gives for 1920x1080. Preview returns an object with four
// keys, install returns the path as a JSON string, and remove returns null. A failed command
// carries its error text with false.
TEST_F(HidpiInstallTest, Commands) {
  EXPECT_EQ(call_command("override_suggest", R"({"display":3})"),
            std::make_pair(true, std::string("[[1280,720],[1440,810],[1512,850],[1600,900],[1680,944],[1728,972],"
                                             "[1920,1080]]")));
  const auto preview = call_command("override_preview", R"({"display":2,"sizes":[[1280,720]]})");
  EXPECT_EQ(preview, std::make_pair(true, json::dump(json::Json{{"xml", xml({{1280, 720}})},
                                                                {"path", file().string()},
                                                                {"installed", false},
                                                                {"backup", false}})));
  EXPECT_EQ(call_command("override_install", R"({"display":2,"sizes":[[1280,720]]})"),
            std::make_pair(true, json::dump(json::Json(file().string()))));
  EXPECT_EQ(call_command("override_preview", R"({"display":2,"sizes":[[300,200]]})"),
            std::make_pair(false, std::string("no valid resolutions")));
  EXPECT_EQ(call_command("override_remove", R"({"display":2})"), std::make_pair(true, std::string("null")));
  EXPECT_FALSE(fs::exists(file()));
}

// Each argument error names the key and the command. The cases are a size with one number, a
// missing sizes key, and a display given as a string. None of them reaches osascript.
TEST_F(HidpiInstallTest, ArgumentErrors) {
  for (const char* command : {"override_preview", "override_install"}) {
    EXPECT_EQ(call_command(command, R"({"display":2,"sizes":[[1280]]})"),
              std::make_pair(false, std::string("invalid args `sizes` for command `") + command + "`: invalid length 1, expected a tuple of size 2"));
    EXPECT_EQ(call_command(command, R"({"display":2})"),
              std::make_pair(false, std::string("invalid args `sizes` for command `") + command +
                                        "`: command " + command + " missing required key sizes"));
  }
  EXPECT_EQ(call_command("override_remove", R"({"display":"2"})"),
            std::make_pair(false, std::string("invalid args `display` for command `override_remove`: invalid type: "
                                              "string \"2\", expected u32")));
  EXPECT_TRUE(platform::osascript::calls().empty());
}

}  // namespace
