// machine.json: sections are read through a cache that must follow every
// change of the file, however it was made; the simulated Mac's folder is
// its user's alone.
#include "platform/sim/sim.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/mac/core_audio.h"
#include "platform/mac/core_audio_testing.h"
#include "platform/mac/core_brightness.h"
#include "platform/mac/iokit_pm.h"
#include "platform/mac/iokit_pm_testing.h"
#include "platform/sim/launchctl.h"
#include "platform/sim/osascript.h"
#include "platform/sim/smc_state.h"
#include "smc.h"
#include "support/exe.h"
#include "support/files.h"
#include "support/sim_env.h"

namespace {

using Json = nlohmann::ordered_json;

class SimTest : public testing_support::SimTest {
 protected:
  std::filesystem::path machine() const { return platform::sim_root() / "machine.json"; }
};

TEST_F(SimTest, SectionsFollowEveryChangeOfMachineJson) {
  EXPECT_EQ(platform::machine_section("probe", Json{{"v", 1}}), (Json{{"v", 1}}));
  EXPECT_EQ(platform::machine_section("probe", Json{{"v", 99}}), (Json{{"v", 1}}));  // stored, not the fallback

  const struct {
    const char* how;
    int value;
    bool in_place;  // rewritten through the same inode, same length
  } changes[] = {
      {"set_machine_section", 2, false},
      {"another program replaces the file", 3, false},
      {"an editor rewrites it in place", 4, true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.how);
    if (std::string(c.how) == "set_machine_section") {
      platform::set_machine_section("probe", Json{{"v", c.value}});
    } else {
      const std::string text = Json{{"probe", {{"v", c.value}}}}.dump();
      if (c.in_place) {
        std::ofstream(machine(), std::ios::in | std::ios::out | std::ios::trunc) << text;
      } else {
        const auto tmp = machine().string() + ".new";
        std::ofstream(tmp) << text;
        std::filesystem::rename(tmp, machine());
      }
    }
    EXPECT_EQ(platform::machine_section("probe", nullptr), (Json{{"v", c.value}}));
  }
  // A section the file lacks is stored with its default.
  EXPECT_EQ(platform::machine_section("other", Json{{"w", 5}}), (Json{{"w", 5}}));
  EXPECT_EQ(Json::parse(std::ifstream(machine()))["other"], (Json{{"w", 5}}));
}

// A machine whose folder is removed under a process still running on it
// (its test is over) is not brought back: the process's look-ups and
// writes find nothing and fail quietly.
TEST_F(SimTest, RootRemovedAfterUseIsNotMadeAgain) {
  const std::filesystem::path root = platform::sim_root();
  ASSERT_TRUE(std::filesystem::is_directory(root / "var/run"));
  std::filesystem::remove_all(root);

  EXPECT_EQ(platform::system_path("/var/run/x.sock"), root / "var/run/x.sock");
  EXPECT_EQ(platform::machine_section("probe", Json{{"v", 1}}), (Json{{"v", 1}}));
  platform::set_machine_section("probe", Json{{"v", 2}});
  EXPECT_FALSE(std::filesystem::exists(root));
}

namespace ca = platform::core_audio;
namespace pm = platform::iokit_pm;

ca::OSStatus set_audio(ca::AudioObjectPropertySelector selector, const void* value) {
  const ca::AudioObjectPropertyAddress a{selector, ca::kAudioDevicePropertyScopeOutput, 0};
  return ca::AudioObjectSetPropertyData(73, &a, 0, nullptr, 4, value);
}
ca::OSStatus set_volume(float v) { return set_audio(ca::kAudioHardwareServiceDeviceProperty_VirtualMainVolume, &v); }
ca::OSStatus set_muted(bool on) {
  const uint32_t v = on ? 1 : 0;
  return set_audio(ca::kAudioDevicePropertyMute, &v);
}
bool set_strength(float v) { return platform::core_brightness::CBBlueLightClient().setStrength(v, true); }
bool set_enabled(bool on) { return platform::core_brightness::CBBlueLightClient().setEnabled(on); }

// Two processes on one Mac change different fields of one section at once,
// each through its stand-in: neither loses the other's change, and this
// process's stand-in sees the other's change at once (none keeps a copy of
// its section to write back).
TEST_F(SimTest, StandInsChangeTheirFieldUnderTheLockAndKeepAnotherProcesssChange) {
  const struct {
    const char* section;
    std::function<bool(int)> theirs;  // step i of 30; the last one is i == 30
    std::function<bool(int)> mine;
    const char* field_theirs;
    Json want_theirs;
    const char* field_mine;
    Json want_mine;
  } cases[] = {
      {"night_shift", [](int i) { return set_enabled(i % 2 == 0); }, [](int i) { return set_strength(i / 60.0f); },
       "enabled", true, "strength", 0.5},
      {"audio", [](int i) { return set_muted(i % 2 == 0) == 0; }, [](int i) { return set_volume(i / 120.0f) == 0; },
       "muted", true, "volume", 0.25},
  };
  const auto field = [](const char* section, const char* name) {
    const Json sec = platform::machine_section(section, nullptr);
    return std::string(section) == "audio" ? sec["devices"][0][name] : sec[name];
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    ASSERT_TRUE(c.mine(1));  // this process has looked at its section before the other process starts
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bool ok = true;
      for (int i = 0; i <= 30; ++i) ok = c.theirs(i) && ok;
      ::_exit(ok ? 0 : 1);
    }
    bool ok = true;
    for (int i = 0; i <= 30; ++i) ok = c.mine(i) && ok;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(field(c.section, c.field_theirs), c.want_theirs);
    EXPECT_EQ(field(c.section, c.field_mine), c.want_mine);
    // Once more after the other process is done: its last change stays.
    ASSERT_TRUE(c.mine(30));
    EXPECT_EQ(field(c.section, c.field_theirs), c.want_theirs);
  }
  // What this process's audio answers is the file's state, not a copy.
  Json audio = platform::machine_section("audio", nullptr);
  audio["devices"][0]["muted"] = false;
  ASSERT_TRUE(platform::set_machine_section("audio", audio));
  EXPECT_EQ(ca::state()["devices"][0]["muted"], false);
}

// A power assertion another live process made while this one changed its
// own is still on the machine's list.
TEST_F(SimTest, PowerAssertionsOfTwoProcessesAreBothListed) {
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char c = 0;
    (void)!::read(go[0], &c, 1);
    pm::IOPMAssertionID id = 0;
    const bool ok = pm::IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleSystemSleep,
                                                    pm::kIOPMAssertionLevelOn, CFSTR("theirs"), &id) == 0;
    (void)!::write(done[1], ok ? "y" : "n", 1);
    (void)!::read(go[0], &c, 1);  // holds it until the other end closes
    ::_exit(0);
  }
  (void)!::write(go[1], "g", 1);
  pm::IOPMAssertionID id = 0;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(pm::IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleDisplaySleep, pm::kIOPMAssertionLevelOn,
                                              CFSTR("mine"), &id),
              0);
    ASSERT_EQ(pm::IOPMAssertionRelease(id), 0);
  }
  char answer = 0;
  ASSERT_EQ(::read(done[0], &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  ASSERT_EQ(pm::IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleDisplaySleep, pm::kIOPMAssertionLevelOn,
                                            CFSTR("mine"), &id),
            0);
  std::vector<std::string> names;
  for (const auto& a : pm::system_assertions()) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"theirs", "mine"}));
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

// A change the machine cannot write down is no change: every stand-in
// says so, and the state stays what it was.
TEST_F(SimTest, ChangesTheMachineCannotKeepAreReportedAsFailures) {
  ASSERT_EQ(set_volume(0.5f), 0);
  ASSERT_TRUE(set_strength(0.5f));
  (void)platform::smc_state::read();
  // The temporary files' places are taken: every write of the files fails.
  for (const char* tmp : {"machine.json.tmp", "smc-state.json.tmp"}) {
    std::filesystem::create_directories(platform::sim_root() / tmp / "busy");
  }
  EXPECT_FALSE(platform::set_machine_section("probe", 1));
  EXPECT_FALSE(platform::edit_machine_section("probe", 0, [](Json& v) {
    v = 2;
    return true;
  }));
  EXPECT_EQ(set_volume(0.25f), ca::kAudioHardwareUnspecifiedError);
  EXPECT_EQ(ca::state()["devices"][0]["volume"], 0.5);
  EXPECT_EQ(set_muted(true), ca::kAudioHardwareUnspecifiedError);
  EXPECT_EQ(ca::state()["devices"][0]["muted"], false);
  EXPECT_FALSE(set_strength(0.9f));
  EXPECT_FALSE(set_enabled(true));
  EXPECT_EQ(platform::machine_section("night_shift", nullptr)["strength"], 0.5);
  EXPECT_EQ(platform::machine_section("night_shift", nullptr)["enabled"], false);
  pm::IOPMAssertionID id = 0;
  EXPECT_EQ(pm::IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleSystemSleep, pm::kIOPMAssertionLevelOn,
                                            CFSTR("kept?"), &id),
            pm::kIOReturnError);
  EXPECT_TRUE(pm::held().empty());
  EXPECT_TRUE(pm::system_assertions().empty());
  EXPECT_EQ(smc::write("F0md", 1), std::unexpected(0xe00002bcu));
  EXPECT_FALSE(platform::smc_state::read().fans[0].forced);
  EXPECT_FALSE(platform::smc_state::update([](platform::smc_state::State& s) {
    s.fans[0].forced = true;
    return true;
  }));
  EXPECT_FALSE(platform::smc_state::read().fans[0].forced);
}

namespace fs = std::filesystem;

// Every path under `dir` with its type, mode and owner, but the standard
// error files RunningApp keeps in TMPDIR.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("app-stderr-")) continue;
    struct stat st{};
    ::lstat(entry.path().c_str(), &st);
    char shape[64];
    std::snprintf(shape, sizeof shape, " %o %u", static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid));
    out.push_back(fs::relative(entry.path(), dir).string() + shape);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The type and mode of `p` itself in octal ("40755": a folder with mode
// 0755); "" when it is missing or not its user's.
std::string mode_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return "";
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & (S_IFMT | 07777)));
  return text;
}

// A folder with exactly `mode`, whatever the umask.
void make_folder(const fs::path& p, mode_t mode) {
  ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// The simulated Mac's folder or one of its system folders found in a shape
// that another user made, could change or could point elsewhere: the
// program, in either role, refuses with the folder and why, ends with 1
// and writes nothing, there or in its home.
TEST(SimFolderTest, AFolderAnotherUserCouldChangeIsRefusedAndNothingWritten) {
  constexpr uid_t kNobody = 65534;
  const std::string me = std::to_string(::geteuid());
  const auto by_nobody = [](mode_t mode) {
    return [mode](const fs::path& p) {
      make_folder(p, mode);
      ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
    };
  };
  const auto with_mode = [](mode_t mode) { return [mode](const fs::path& p) { make_folder(p, mode); }; };
  // A link to a folder of one's own: the folder is then wherever the link
  // says, which whoever may change the link decides.
  const auto link = [](const fs::path& p) {
    const fs::path elsewhere = p.parent_path() / (p.filename().string() + ".elsewhere");
    make_folder(elsewhere, 0700);
    fs::create_directory_symlink(elsewhere, p);
  };
  const auto file = [](const fs::path& p) { testing_support::put(p, "not a folder"); };
  const std::string owner = "belongs to user 65534, not to you (user " + me + ")";
  struct Case {
    const char* what;
    const char* folder;  // in the root; "" for the root itself
    std::function<void(const fs::path&)> plant;
    std::string why;
  };
  const Case cases[] = {
      {"planted by another user, open to all", "", by_nobody(0777), owner},
      {"another user's, open to no one", "", by_nobody(0700), owner},
      {"a link", "", link, "is a symbolic link, not a folder"},
      {"writable by its group", "", with_mode(0770), "can be written by other users (mode 770)"},
      {"writable by all", "", with_mode(0777), "can be written by other users (mode 777)"},
      {"writable by all but sticky", "", with_mode(01777), "can be written by other users (mode 1777)"},
      {"a file", "", file, "is not a folder"},
      {"Library a link", "Library", link, "is a symbolic link, not a folder"},
      {"Library/LaunchDaemons writable by its group", "Library/LaunchDaemons", with_mode(0775),
       "can be written by other users (mode 775)"},
      {"var a file", "var", file, "is not a folder"},
      {"var/run writable by all", "var/run", with_mode(0777), "can be written by other users (mode 777)"},
      {"var/log another user's", "var/log", by_nobody(0755), owner},
      {"var/db/launchd writable by its group", "var/db/launchd", with_mode(0775),
       "can be written by other users (mode 775)"},
      {"Library/PrivilegedHelperTools a link", "Library/PrivilegedHelperTools", link,
       "is a symbolic link, not a folder"},
      {"the tools' folder another user's", ".tools", by_nobody(0755), owner},
  };
  for (const Case& c : cases) {
    for (const char* role : {"--background", "--helper"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + role);
      const testing_support::SimEnv env;
      const fs::path root = platform::sim_root_path();
      const bool system_folder = *c.folder != '\0';
      const fs::path planted = system_folder ? root / c.folder : root;
      if (system_folder) {
        make_folder(root, 0700);
        // The folder above the planted one, as the program makes it.
        fs::path above = root;
        for (const auto& name : fs::path(c.folder).parent_path()) make_folder(above /= name, 0755);
      }
      c.plant(planted);
      ASSERT_FALSE(HasFatalFailure());
      const std::vector<std::string> before = listing(env.root());

      std::vector<std::string> args{role};
      if (std::string(role) == "--helper") args.push_back(me);
      testing_support::RunningApp app(args);
      EXPECT_FALSE(app.started()) << app.first_line();
      EXPECT_EQ(app.wait_exit(10000), 1);
      EXPECT_EQ(app.stderr_text(), "Tessaron: the simulated Mac's folder " + planted.string() + " " + c.why +
                                       ": remove it, or set TMPDIR to a folder of your own\n");
      EXPECT_EQ(listing(env.root()), before);
    }
  }
}

// What the program makes of its simulated Mac is its user's alone, whatever
// the umask: the root closed to others, the system folders as a Mac has them
// (inside a root no one else enters), and what its administrator scripts
// make as on a Mac (umask 022).
TEST(SimFolderTest, TheFoldersTheProgramMakesAreItsUsersAlone) {
  for (const mode_t umask_at_start : {0000, 0002}) {
    SCOPED_TRACE(umask_at_start);
    const testing_support::SimEnv env;
    const mode_t umask_before = ::umask(umask_at_start);
    testing_support::RunningApp app({"--background"});
    const auto made = platform::osascript::run(
        {"-e", "do shell script \"mkdir " + (env.root() / "by-script").string() + "\" with administrator privileges"});
    ::umask(umask_before);
    ASSERT_TRUE(app.started()) << app.first_line() << app.stderr_text();
    const fs::path root = platform::sim_root_path();
    EXPECT_EQ(mode_of(root), "40700");
    for (const char* dir : {"Library", "Library/LaunchDaemons", "Library/PrivilegedHelperTools", "var", "var/run",
                            "var/log", "var/db", "var/db/launchd", ".tools"}) {
      EXPECT_EQ(mode_of(root / dir), "40755") << dir;
    }
    ASSERT_TRUE(made && made->status == 0) << (made ? made->err : made.error().message());
    EXPECT_EQ(mode_of(env.root() / "by-script"), "40755");
  }
}

// The simulated Mac's folder checked at the start and then, while the
// program runs, removed, made again (by another user, who puts their own
// stand-in tools in it, or by the user), opened to others, or given a tools'
// folder that is not the program's: an administrator script runs nothing
// and fails with the folder and why, and no state file is written in a root
// that is not the one checked.
TEST(SimFolderTest, AFolderChangedSinceTheCheckRunsAndGetsNothing) {
  constexpr uid_t kNobody = 65534;
  const std::string me = std::to_string(::geteuid());
  const std::string remove_it = ": remove it, or set TMPDIR to a folder of your own";
  const std::string start_again = " since the program started: start the program again";
  // Another user's folder at the root's name, with tools of theirs.
  const auto remade_by_nobody = [](const fs::path& root) {
    fs::rename(root, root.string() + ".gone");
    make_folder(root, 0777);
    make_folder(root / ".tools", 0777);
    testing_support::put(root / ".tools/launchctl", "#!/bin/sh\nid > \"$0.ran\"\n");
    fs::permissions(root / ".tools/launchctl", fs::perms(0755));
    for (const fs::path& p : {root, root / ".tools", root / ".tools/launchctl"}) {
      ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p;
    }
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> change;
    std::function<std::string(const fs::path& root)> error;
    bool state_written = false;  // the root itself is still the one checked
  };
  const Case cases[] = {
      {"removed", [](const fs::path& root) { fs::rename(root, root.string() + ".gone"); },
       [&](const fs::path& root) { return "the simulated Mac's folder " + root.string() + " was removed" + start_again; }},
      {"made again by another user", remade_by_nobody,
       [&](const fs::path& root) {
         return "the simulated Mac's folder " + root.string() + " belongs to user 65534, not to you (user " + me +
                ")" + remove_it;
       }},
      {"made again by the user",
       [](const fs::path& root) {
         fs::rename(root, root.string() + ".gone");
         make_folder(root, 0700);
       },
       [&](const fs::path& root) { return "the simulated Mac's folder " + root.string() + " was replaced" + start_again; }},
      {"opened to others", [](const fs::path& root) { fs::permissions(root, fs::perms(0777)); },
       [&](const fs::path& root) {
         return "the simulated Mac's folder " + root.string() + " can be written by other users (mode 777)" + remove_it;
       }},
      {"the tools' folder another user's",
       [](const fs::path& root) { ASSERT_EQ(::lchown((root / ".tools").c_str(), kNobody, kNobody), 0); },
       [&](const fs::path& root) {
         return "the simulated Mac's folder " + (root / ".tools").string() + " belongs to user 65534, not to you (user " +
                me + ")" + remove_it;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing_support::SimEnv env;
    const auto claimed = platform::claim_sim_root();
    ASSERT_TRUE(claimed) << claimed.error();
    const fs::path root = *claimed;
    const fs::path ran = env.root() / "ran";
    const std::string statement =
        "do shell script \"launchctl print system/x; touch " + ran.string() + "\" with administrator privileges";
    ASSERT_EQ(platform::osascript::run({"-e", statement}).value().status, 0);
    ASSERT_TRUE(fs::exists(ran));
    fs::remove(ran);
    ASSERT_TRUE(platform::set_machine_section("probe", Json{{"v", 1}}));

    c.change(root);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<std::string> before = listing(env.root());
    const auto out = platform::osascript::run({"-e", statement});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 1);
    EXPECT_EQ(out->err, c.error(root) + "\n");
    EXPECT_FALSE(platform::launchctl::tools_dir());
    EXPECT_EQ(platform::set_machine_section("probe", Json{{"v", 2}}), c.state_written);
    EXPECT_EQ(listing(env.root()), before);
  }
}

// Where the simulated Mac's folder lies in a folder, or behind a link, that
// another user could change (TMPDIR or a folder above it): they could put
// another folder in its place after the check. The program, in either
// role, refuses with the folder or link and why, ends with 1 and writes
// nothing, there or in its home; nor does a look-up in this process make
// anything there.
TEST(SimFolderTest, AWayThereAnotherUserCouldChangeIsRefusedAndNothingWritten) {
  constexpr uid_t kNobody = 65534;
  const std::string me = std::to_string(::geteuid());
  const auto folder = [](const fs::path& p, mode_t mode, uid_t owner) {
    make_folder(p, mode);
    ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0) << p;
  };
  const auto link = [](const fs::path& p, const fs::path& to, uid_t owner) {
    fs::create_directory_symlink(to, p);
    ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0) << p;
  };
  const uid_t self = ::geteuid();
  struct Case {
    const char* what;
    // Makes the shape in `base`; answers TMPDIR and the folder or link
    // the refusal names.
    std::function<std::pair<fs::path, fs::path>(const fs::path& base)> make;
    std::string why;
  };
  const std::string open = "can be written by other users and is not sticky (mode ";
  const std::string owner = "belongs to user 65534, not to you (user " + me + ") or to root";
  const Case cases[] = {
      {"TMPDIR open to all, not sticky",
       [&](const fs::path& b) {
         folder(b / "t", 0777, self);
         return std::pair{b / "t", b / "t"};
       },
       open + "777)"},
      {"TMPDIR writable by its group, not sticky",
       [&](const fs::path& b) {
         folder(b / "t", 0775, self);
         return std::pair{b / "t", b / "t"};
       },
       open + "775)"},
      {"TMPDIR another user's, sticky",
       [&](const fs::path& b) {
         folder(b / "t", 01755, kNobody);
         return std::pair{b / "t", b / "t"};
       },
       owner},
      {"a folder above TMPDIR open to all",
       [&](const fs::path& b) {
         folder(b / "up", 0777, self);
         folder(b / "up/t", 0755, self);
         return std::pair{b / "up/t", b / "up"};
       },
       open + "777)"},
      {"a folder above TMPDIR another user's",
       [&](const fs::path& b) {
         folder(b / "up", 0755, kNobody);
         folder(b / "up/t", 0700, self);
         return std::pair{b / "up/t", b / "up"};
       },
       owner},
      {"another user's link on the way",
       [&](const fs::path& b) {
         folder(b / "real", 0755, self);
         folder(b / "real/t", 0755, self);
         link(b / "link", b / "real", kNobody);
         return std::pair{b / "link/t", b / "link"};
       },
       "is a symbolic link that " + owner},
      // A link of one's own leads to what it leads to: the folder it names
      // is looked at, not the link's place.
      {"one's own link to a folder open to all, by a way back up",
       [&](const fs::path& b) {
         folder(b / "in", 0755, self);
         folder(b / "open", 0777, self);
         link(b / "in/link", "../open", self);
         return std::pair{b / "in/link", b / "open"};
       },
       open + "777)"},
  };
  for (const Case& c : cases) {
    for (const char* role : {"--background", "--helper"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + role);
      const testing_support::SimEnv env;
      const auto [tmpdir, named] = c.make(env.root());
      ASSERT_FALSE(HasFatalFailure());
      ::setenv("TMPDIR", tmpdir.c_str(), 1);  // given back when `env` ends
      const std::vector<std::string> before = listing(env.root());

      std::vector<std::string> args{role};
      if (std::string(role) == "--helper") args.push_back(me);
      testing_support::RunningApp app(args);
      EXPECT_FALSE(app.started()) << app.first_line();
      EXPECT_EQ(app.wait_exit(10000), 1);
      EXPECT_EQ(app.stderr_text(), "Tessaron: the simulated Mac's folder lies in " + named.string() + ", which " +
                                       c.why + ": set TMPDIR to a folder of your own\n");
      (void)platform::sim_root();
      EXPECT_EQ(listing(env.root()), before);
    }
  }
}

// Links that lead round in a circle on the way there end the walk, which
// would otherwise go on for ever.
TEST(SimFolderTest, LinksInACircleOnTheWayAreRefused) {
  const testing_support::SimEnv env;
  fs::create_directory_symlink("loop", env.root() / "loop");
  ::setenv("TMPDIR", (env.root() / "loop/t").c_str(), 1);  // given back when `env` ends
  EXPECT_EQ(platform::claim_sim_root(),
            std::unexpected("the simulated Mac's folder lies in " + (env.root() / "loop").string() +
                            ", which cannot be looked at (Too many levels of symbolic links): set TMPDIR to a "
                            "folder of your own"));
}

// A way there through folders and links of root or of the user is taken,
// links followed: the simulated Mac's folder lies where they lead. In a
// TMPDIR others may write in too (sticky, as /tmp), each user has one of
// their own, and two users run side by side there.
TEST(SimFolderTest, AWayThroughFoldersAndLinksOfRootOrTheUserIsTaken) {
  constexpr uid_t kNobody = 65534;
  // A folder of root's that others may enter, the user's home and TMPDIR in it.
  const testing_support::SimEnv env(testing_support::SimEnv::Reach::AnyUser);
  const fs::path b = env.root();
  fs::permissions(b, fs::perms(0755));
  for (const fs::path& p : {env.home(), env.tmp()}) ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p;
  // Root's: a sticky folder open to all, and a link to a folder of the user.
  make_folder(b / "sticky", 01777);
  make_folder(b / "theirs", 0700);
  ASSERT_EQ(::lchown((b / "theirs").c_str(), kNobody, kNobody), 0);
  fs::create_directory_symlink("theirs", b / "root-link");
  // The user's own link to root's sticky folder.
  fs::create_directory_symlink(b / "sticky", b / "own-link");
  ASSERT_EQ(::lchown((b / "own-link").c_str(), kNobody, kNobody), 0);

  const struct {
    const char* what;
    fs::path tmpdir;
    fs::path root;
  } cases[] = {
      {"root's link to a folder of the user", b / "root-link", b / "theirs/tessaron-sim"},
      {"root's sticky folder, shared", b / "sticky", b / "sticky/tessaron-sim-65534"},
      {"the user's link to it", b / "own-link/", b / "sticky/tessaron-sim-65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::sim_root_path_for(c.tmpdir.c_str(), kNobody), c.root);
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);  // given back when `env` ends
    testing_support::RunningApp app({"--background"}, kNobody);
    ASSERT_TRUE(app.started()) << app.first_line() << app.stderr_text();
    struct stat st{};
    ASSERT_EQ(::lstat(c.root.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (c.tmpdir == b / "sticky") {
      // This test's user, beside the other, in a folder of their own.
      const fs::path mine = b / ("sticky/tessaron-sim-" + std::to_string(::geteuid()));
      EXPECT_EQ(platform::sim_root_path(), mine);
      fs::create_directory(b / "home-of-root");
      ::setenv("HOME", (b / "home-of-root").c_str(), 1);  // given back when `env` ends
      testing_support::RunningApp second({"--background"});
      EXPECT_TRUE(second.started()) << second.first_line() << second.stderr_text();
      EXPECT_EQ(mode_of(mine), "40700");
    }
  }
}

// With TMPDIR unset the simulated Mac is in /tmp, which every user of the
// machine shares: each user has one of their own there, so that a second
// user is neither locked out nor let in.
TEST(SimFolderTest, WithoutTmpdirEachUserHasAFolderOfTheirOwn) {
  struct Case {
    const char* tmpdir;
    uid_t user;
    const char* root;
  };
  const Case cases[] = {
      {nullptr, 0, "/tmp/tessaron-sim-0"},
      {nullptr, 65534, "/tmp/tessaron-sim-65534"},
      {"", 501, "/tmp/tessaron-sim-501"},
      {"/Users/x/T", 501, "/Users/x/T/tessaron-sim"},
      {"/Users/x/T/", 65534, "/Users/x/T/tessaron-sim"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::sim_root_path_for(c.tmpdir, c.user), c.root) << (c.tmpdir ? c.tmpdir : "unset") << c.user;
  }
  const testing_support::SimEnv env;
  ::unsetenv("TMPDIR");  // given back when `env` ends
  EXPECT_EQ(platform::sim_root_path(), "/tmp/tessaron-sim-" + std::to_string(::geteuid()));
}

// The roots of one test process lie side by side in the TMPDIR it was
// given, however many are in force at once, so the simulated Mac's socket
// path stays as short as the first one's.
TEST_F(SimTest, TestRootsInForceTogetherLieSideBySide) {
  const testing_support::SimEnv inner;
  const testing_support::SimEnv innermost;
  EXPECT_EQ(inner.root().parent_path(), env_.root().parent_path());
  EXPECT_EQ(innermost.root().parent_path(), env_.root().parent_path());
  EXPECT_EQ(innermost.root().string().size(), env_.root().string().size());
}

}  // namespace
