// Launch at login: the agent file written and removed, and the background flag.
#include "core_base/presence.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "platform/mac/disk.h"
#include "platform/mac/disk_testing.h"
#include "support/files.h"
#include "support/sim_env.h"

namespace {

namespace fs = std::filesystem;
namespace presence = core_base::presence;
using testing_support::put;
using testing_support::slurp;

constexpr const char* kLabel = "app.quillhaven.login";

class PresenceTest : public testing_support::SimTest {
 protected:
  fs::path agent() const { return env_.home() / "Library/LaunchAgents/app.quillhaven.login.plist"; }
};

std::string exe_path() { return fs::read_symlink("/proc/self/exe").string(); }

TEST_F(PresenceTest, SwitchingOnWritesTheAgentNamingThisExecutable) {
  // "Library/LaunchAgents" does not exist yet: it is created.
  ASSERT_TRUE(presence::set_login(kLabel, true).has_value());
  EXPECT_EQ(slurp(agent()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key><string>app.quillhaven.login</string>\n"
            "\t<key>ProgramArguments</key><array><string>" +
                exe_path() +
                "</string><string>--background</string></array>\n"
                "\t<key>RunAtLoad</key><true/>\n"
                "\t<key>ProcessType</key><string>Interactive</string>\n"
                "</dict>\n"
                "</plist>\n");
  // Switching on again rewrites it whole; nothing else is left in the folder.
  put(agent(), "stale");
  ASSERT_TRUE(presence::set_login(kLabel, true).has_value());
  EXPECT_NE(slurp(agent()).find(exe_path()), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(agent().parent_path()), fs::directory_iterator()), 1);
}

// The agent is replaced like every settings file: flushed, renamed, and its
// folder flushed before set_login returns. Removing it flushes the folder
// too, or the agent could come back after a power cut.
TEST_F(PresenceTest, TheAgentAndItsFolderAreFlushedBeforeSwitchingOnOrOffReturns) {
  platform::disk::clear_log();
  ASSERT_TRUE(presence::set_login(kLabel, true).has_value());
  const std::string dir = agent().parent_path().string();
  EXPECT_EQ(testing_support::temp_names_masked(platform::disk::log()),
            (std::vector<std::string>{
                "sync " + dir + "/app.quillhaven.login.N.tmp",
                "rename " + dir + "/app.quillhaven.login.N.tmp " + agent().string(),
                "sync folder " + dir,
            }));
  platform::disk::clear_log();
  ASSERT_TRUE(presence::set_login(kLabel, false).has_value());
  EXPECT_FALSE(fs::exists(agent()));
  EXPECT_EQ(platform::disk::log(), (std::vector<std::string>{"remove " + agent().string(), "sync folder " + dir}));

  // A folder flush that fails is reported: the caller must not take the
  // agent for gone for good.
  ASSERT_TRUE(presence::set_login(kLabel, true).has_value());
  platform::disk::fail_next("sync folder", EIO);
  auto off = presence::set_login(kLabel, false);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().fmt(), "Input/output error (os error 5)");
}

TEST_F(PresenceTest, SwitchingOffRemovesTheAgentAndMayRepeat) {
  ASSERT_TRUE(presence::set_login(kLabel, true).has_value());
  ASSERT_TRUE(presence::set_login(kLabel, false).has_value());
  EXPECT_FALSE(fs::exists(agent()));
  EXPECT_TRUE(presence::set_login(kLabel, false).has_value());
}

TEST_F(PresenceTest, WithoutHomeNothingIsTouched) {
  ::unsetenv("HOME");
  EXPECT_TRUE(presence::set_login(kLabel, true).has_value());
  EXPECT_TRUE(presence::set_login(kLabel, false).has_value());
  EXPECT_FALSE(fs::exists(env_.home() / "Library"));
}

TEST_F(PresenceTest, FailuresCarryTheSystemsText) {
  // A folder where the agent should be cannot be removed as a file.
  fs::create_directories(agent());
  auto off = presence::set_login(kLabel, false);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().fmt(), "Is a directory (os error 21)");
  fs::remove_all(env_.home() / "Library");

  // A file where the folder should be.
  put(env_.home() / "Library/LaunchAgents", "x");
  auto on = presence::set_login(kLabel, true);
  ASSERT_FALSE(on.has_value());
  EXPECT_EQ(on.error().fmt(), "Not a directory (os error 20)");
}

TEST(PresenceTextTest, EscapesOnlyAmpersandAndAngleBrackets) {
  EXPECT_EQ(presence::escape_xml("/Apps/A&B <x> \"q\" 'a' &amp;"), "/Apps/A&amp;B &lt;x&gt; \"q\" 'a' &amp;amp;");
  std::string text = presence::agent_plist("a&b", "/Apps/R&D <1>/\"T\"");
  EXPECT_NE(text.find("\t<key>Label</key><string>a&amp;b</string>\n"), std::string::npos);
  EXPECT_NE(text.find("<array><string>/Apps/R&amp;D &lt;1&gt;/\"T\"</string><string>--background</string></array>\n"),
            std::string::npos);
}

TEST(PresenceArgsTest, LaunchedAtLoginOnlyWithTheExactFlag) {
  // Until the entry point records them, the process's own arguments count
  // (the test runner was not started with the flag).
  EXPECT_FALSE(presence::launched_at_login());
  struct Case {
    std::vector<std::string> args;
    bool expected;
  };
  const Case cases[] = {
      {{"/Apps/Tessaron", "--background"}, true},
      {{"/Apps/Tessaron", "-x", "--background", "y"}, true},
      {{"--background"}, true},  // the program path counts too
      {{"/Apps/Tessaron", "\xff\xfe", "--background"}, true},
      {{"/Apps/Tessaron"}, false},
      {{"/Apps/Tessaron", "--Background"}, false},
      {{"/Apps/Tessaron", "--background=1"}, false},
      {{"/Apps/Tessaron", " --background"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    presence::set_args(c.args);
    EXPECT_EQ(presence::launched_at_login(), c.expected);
  }
}

}  // namespace
