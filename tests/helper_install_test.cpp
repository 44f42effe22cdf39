// Installing, driving and removing the fan helper end to end: the
// administrator prompt, launchd and the daemon are the simulated Mac's.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "helper.h"
#include "helper_client.h"
#include "platform/base/subprocess.h"
#include "platform/mac/executable.h"
#include "platform/mac/executable_testing.h"
#include "platform/sim/launchctl.h"
#include "platform/sim/sim.h"
#include "platform/sim/smc_state.h"
#include "support/exe.h"
#include "support/helper_support.h"
#include "support/sim_env.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_bits(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

bool any_fan_forced() {
  for (const auto& f : platform::smc_state::read().fans) {
    if (f.forced) return true;
  }
  return false;
}

class HelperInstallTest : public testing_support::SimTest {
 protected:
  void SetUp() override { platform::executable::set_path_for_test(TESSARON_EXE); }
  void TearDown() override {
    platform::launchctl::bootout(helper::kLabel);  // never leave a daemon behind
    platform::executable::set_path_for_test(std::nullopt);
  }
  fs::path helper_copy = platform::system_path(helper::kHelperPath);
  fs::path plist = platform::system_path(helper::kPlistPath);
  fs::path log = platform::system_path(helper::kLogPath);
  fs::path socket = platform::system_path(helper::kSocketPath);
};

TEST_F(HelperInstallTest, InstallSetModeStatusUninstall) {
  ASSERT_TRUE(helper::install()) << slurp(log);
  EXPECT_TRUE(fs::exists(helper_copy));
  EXPECT_EQ(mode_bits(helper_copy), 0755u);
  EXPECT_EQ(slurp(plist), helper::plist_text(::getuid()));
  EXPECT_EQ(mode_bits(plist), 0644u);
  EXPECT_TRUE(platform::launchctl::loaded(helper::kLabel));
  auto pid = platform::launchctl::pid(helper::kLabel);
  ASSERT_TRUE(pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe"), helper_copy);

  helper::Status s = helper::status();
  EXPECT_TRUE(s.installed);
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.outdated);
  EXPECT_EQ(s.state->mode, "auto");

  ASSERT_TRUE(helper::set_mode("manual 40"));
  EXPECT_EQ(helper::status().state->mode, "manual 40");
  EXPECT_TRUE(any_fan_forced());

  // Installing again replaces the running daemon.
  ASSERT_TRUE(helper::install());
  auto second = platform::launchctl::pid(helper::kLabel);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *pid);
  EXPECT_EQ(::kill(*pid, 0), -1);
  EXPECT_EQ(helper::status().state->mode, "auto");  // a new daemon starts in auto
  EXPECT_FALSE(any_fan_forced());

  ASSERT_TRUE(helper::set_mode("curve cool"));
  ASSERT_TRUE(helper::uninstall());
  EXPECT_FALSE(any_fan_forced());
  EXPECT_FALSE(platform::launchctl::loaded(helper::kLabel));
  EXPECT_EQ(::kill(*second, 0), -1) << slurp("/proc/" + std::to_string(*second) + "/status").substr(0, 300);
  EXPECT_FALSE(fs::exists(helper_copy));
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_TRUE(fs::exists(log));  // the log stays
  s = helper::status();
  EXPECT_FALSE(s.installed);
  EXPECT_FALSE(s.running);

  // Removing what is not there succeeds as well.
  EXPECT_TRUE(helper::uninstall());
}

TEST_F(HelperInstallTest, KeepAliveRestartsADaemonThatDied) {
  ASSERT_TRUE(helper::install());
  auto pid = platform::launchctl::pid(helper::kLabel);
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGKILL);
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    usleep(50000);
    auto now = platform::launchctl::pid(helper::kLabel);
    back = now && *now != *pid && helper::request("ping");
  }
  EXPECT_TRUE(back);
}

// Running and not yet reaped.
bool alive(int pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// A machine removed while the helper runs (its test ended without removing
// it) is switched off: launchd stops the daemon, ends its supervisor, and
// neither brings the folder back.
TEST_F(HelperInstallTest, MachineTakenAwayStopsTheDaemonAndItsSupervisor) {
  ASSERT_TRUE(helper::install()) << slurp(log);
  auto pid = platform::launchctl::pid(helper::kLabel);
  ASSERT_TRUE(pid);
  const int supervisor = std::stoi(slurp(platform::system_path("/var/db/launchd") / (std::string(helper::kLabel) + ".supervisor")));
  ASSERT_TRUE(alive(supervisor));

  // The machine goes in one step: removed file by file, the folder would
  // meet the daemon still writing into it. What it held is deleted once
  // nothing runs there any more.
  const fs::path root = platform::sim_root();
  const fs::path gone = root.string() + ".gone";
  fs::rename(root, gone);
  // The supervisor looks every 5 s.
  bool stopped = false;
  for (int i = 0; i < 300 && !stopped; ++i) {
    usleep(50000);
    stopped = !alive(*pid) && !alive(supervisor);
  }
  EXPECT_TRUE(stopped) << "daemon " << alive(*pid) << ", supervisor " << alive(supervisor);
  EXPECT_FALSE(fs::exists(root));
  if (stopped) fs::remove_all(gone);
}

// launchd names a program in its pid file before the program runs, so a
// client that the program answers at once finds it there.
TEST_F(HelperInstallTest, AProgramFindsItselfInThePidFileAsItStarts) {
  const std::string label = "app.quillhaven.pid-probe";
  const fs::path pid_file = platform::system_path("/var/db/launchd") / (label + ".pid");
  const fs::path seen = platform::system_path("/var/log/pid-probe.txt");
  const fs::path probe_plist = platform::system_path("/Library/LaunchDaemons/" + label + ".plist");
  // What the pid file holds as the program starts, then the program's pid.
  const std::string script = "cat '" + pid_file.string() + "' > '" + seen.string() + ".tmp'; echo $$ >> '" +
                             seen.string() + ".tmp'; mv '" + seen.string() + ".tmp' '" + seen.string() +
                             "'; exec sleep 60";
  {
    std::ofstream out(probe_plist);
    out << "<plist version=\"1.0\"><dict><key>Label</key><string>" << label
        << "</string><key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string><string>" << script
        << "</string></array><key>RunAtLoad</key><true/></dict></plist>\n";
  }
  auto boot = platform::subprocess::run(
      {(platform::launchctl::tools_dir().value() / "launchctl").string(), "bootstrap", "system", probe_plist.string()});
  ASSERT_TRUE(boot && boot->status == 0) << (boot ? boot->err : boot.error().message());
  for (int i = 0; i < 1000 && !fs::exists(seen); ++i) usleep(10000);
  std::istringstream lines(slurp(seen));
  std::string at_start, itself;
  std::getline(lines, at_start);
  std::getline(lines, itself);
  EXPECT_FALSE(itself.empty());
  EXPECT_EQ(at_start, itself);
  const auto pid = platform::launchctl::pid(label);
  ASSERT_TRUE(pid);
  EXPECT_EQ(std::to_string(*pid), itself);
  EXPECT_TRUE(platform::launchctl::bootout(label));
  EXPECT_FALSE(alive(*pid));
}

// Links at the names the executable and its property list are installed
// under (left there, or put there when the folder was open to others): each
// is replaced by the new file, and what it leads to stays as it was.
TEST_F(HelperInstallTest, InstallReplacesALinkAtItsNamesWithoutWritingThroughIt) {
  std::vector<fs::path> victims;
  for (const fs::path& at : {helper_copy, plist}) {
    const fs::path victim = env_.root() / ("victim-" + at.filename().string());
    std::ofstream(victim) << "precious\n";
    fs::permissions(victim, fs::perms(0600));
    fs::create_directories(at.parent_path());
    fs::create_symlink(victim, at);
    victims.push_back(victim);
  }
  ASSERT_TRUE(helper::install()) << slurp(log);
  for (const fs::path& victim : victims) {
    EXPECT_EQ(slurp(victim), "precious\n") << victim;
    EXPECT_EQ(mode_bits(victim), 0600u) << victim;
  }
  EXPECT_FALSE(fs::is_symlink(helper_copy));
  EXPECT_EQ(mode_bits(helper_copy), 0755u);
  EXPECT_FALSE(fs::is_symlink(plist));
  EXPECT_EQ(slurp(plist), helper::plist_text(::getuid()));
  // No new file left aside.
  EXPECT_EQ(std::distance(fs::directory_iterator(helper_copy.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(HelperInstallTest, FailedCopyRegistersNothing) {
  ASSERT_TRUE(helper::install());
  platform::executable::set_path_for_test("/nonexistent/App");
  auto r = helper::install();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().fmt().find("execution error: cp: cannot stat '/nonexistent/App': No such file or directory (1)"),
            std::string::npos)
      << r.error().fmt();
  // The old daemon was stopped and nothing was loaded in its place.
  EXPECT_FALSE(platform::launchctl::loaded(helper::kLabel));
  EXPECT_FALSE(helper::request("ping"));
}

TEST_F(HelperInstallTest, DaemonThatNeverAnswers) {
  // A program that ends at once: installed, loaded, restarted, silent.
  platform::executable::set_path_for_test("/bin/true");
  auto r = helper::install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), "помощник установлен, но не отвечает (лог: /var/log/quillhaven-helper.log)");
  EXPECT_TRUE(fs::exists(helper_copy));
  EXPECT_TRUE(fs::exists(plist));
}

// On a simulated Mac too deep for the daemon's socket the program installs
// nothing (a daemon that could never listen, started again and again) and
// says why, instead of "installed but not answering" after 5 s.
TEST_F(HelperInstallTest, NothingIsInstalledWhereTheSocketPathIsTooLong) {
  ::setenv("TMPDIR", testing_support::folder_too_deep_for_the_socket().c_str(), 1);  // given back by env_
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started()) << app.stderr_text();
  EXPECT_EQ(app.call("helper_install").json()["err"],
            "the helper's socket path in the simulated Mac is too long (at most 107 bytes): set TMPDIR to a shorter "
            "folder");
  EXPECT_FALSE(fs::exists(platform::system_path(helper::kPlistPath)));
  EXPECT_FALSE(fs::exists(platform::system_path(helper::kHelperPath)));
  EXPECT_FALSE(platform::launchctl::loaded(helper::kLabel));
}

}  // namespace

namespace {

// The TCP sockets that listen, from the kernel's table: local address (as
// the table writes it, "0100007F:B86E" for 127.0.0.1:47214) and inode. The
// inode names the socket itself: another program binding the same port
// later has another.
std::vector<std::pair<std::string, uint64_t>> listening_sockets() {
  std::ifstream in("/proc/net/tcp");
  std::vector<std::pair<std::string, uint64_t>> out;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeouts;
    uint64_t inode = 0;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
    if (state == "0A") out.emplace_back(address, inode);
  }
  return out;
}

// The inode of the socket listening on 127.0.0.1:`port` (0: none).
uint64_t listening_socket(int port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  for (const auto& [address, inode] : listening_sockets()) {
    if (address == local) return inode;
  }
  return 0;
}

bool still_listening(uint64_t inode) {
  for (const auto& [address, found] : listening_sockets()) {
    if (found == inode) return true;
  }
  return false;
}

}  // namespace

// The daemon the program installs holds none of its descriptors: once the
// program has quit, its port is closed, not kept open (and never answered)
// by the daemon and the simulated launchd.
TEST_F(HelperInstallTest, AfterInstallingTheHelperTheProgramsPortClosesWhenItQuits) {
  testing_support::RunningApp app;
  ASSERT_TRUE(app.started()) << app.stderr_text();
  ASSERT_EQ(app.call("helper_install").body, "{\"ok\":null}");
  ASSERT_TRUE(platform::launchctl::pid(helper::kLabel));
  // By its socket, not its port: another test's program may take the port
  // the moment it is free.
  const uint64_t socket = listening_socket(app.port());
  ASSERT_NE(socket, 0u);
  ASSERT_EQ(app.call("quit_app").body, "{\"ok\":null}");
  ASSERT_EQ(app.wait_exit(10000), 0);
  EXPECT_FALSE(still_listening(socket));
}
