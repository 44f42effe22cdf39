// The simulated Mac's tools and launchd write each file as a new one: a
// link found at a name they write is replaced, never followed, so the
// program's user (root, for launchd) overwrites no file it leads to.
#include "platform/sim/launchctl.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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
// On a disk that refuses new files (here: no file may grow), the tools
// already there as they would be written still serve, so a service can
// still be stopped.
TEST_F(LaunchctlTest, ToolsAlreadyThereServeOnADiskThatRefusesWrites) {
  ASSERT_TRUE(platform::launchctl::tools_dir().has_value());
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before_signal{};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before_signal), 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit none = before;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  const auto dir = platform::launchctl::tools_dir();
  const bool fresh_write_refused = !platform::write_file(platform::sim_root_path() / "probe", "x", 0644);
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &before_signal, nullptr);
  EXPECT_TRUE(fresh_write_refused);
  EXPECT_TRUE(dir.has_value()) << dir.error();
}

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

// Whether `pid` runs (an exited child not yet reaped does not).
bool alive(int pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = testing_support::slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// Waits until `done` holds, looking every 10 ms, for at most 20 s.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A service kept alive whose program counts its starts in `starts`, outside
// the simulated Mac; loaded through the tools. Its supervisor's pid.
int load_counted_service(const std::string& label, const fs::path& starts) {
  const fs::path plist = platform::system_path("/Library/LaunchDaemons/" + label + ".plist");
  std::ofstream(plist) << "<plist version=\"1.0\"><dict><key>Label</key><string>" << label
                       << "</string><key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string>"
                       << "<string>echo $$ >> '" << starts.string() << "'; exec sleep 60</string></array>"
                       << "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/></dict></plist>\n";
  auto boot = platform::subprocess::run(
      {(platform::launchctl::tools_dir().value() / "launchctl").string(), "bootstrap", "system", plist.string()});
  EXPECT_TRUE(boot && boot->status == 0) << (boot ? boot->err : boot.error().message());
  return std::stoi(testing_support::slurp(platform::system_path("/var/db/launchd") / (label + ".supervisor")));
}

int lines(const fs::path& p) {
  const std::string text = fs::exists(p) ? testing_support::slurp(p) : "";
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// launchd's supervisor starts a program again only on the machine it was
// loaded on: once the simulated Mac's folder is made again under its name
// (by the user or another user, with the service's files in it) or opened
// to others, the program that ends is not started again and the
// supervisor ends for good.
TEST_F(LaunchctlTest, TheSupervisorStartsNothingOnAFolderThatIsNoLongerItsMachine) {
  constexpr uid_t kNobody = 65534;
  const std::string label = "app.quillhaven.keep-probe";
  const auto remade = [&](uid_t owner, mode_t mode) {
    return [&label, owner, mode](const fs::path& root) {
      fs::rename(root, root.string() + ".gone");
      fs::create_directories(root / "var/db/launchd");
      testing_support::put(root / "var/db/launchd" / (label + ".loaded"), "x\n");
      for (const fs::path& p : {root, root / "var", root / "var/db", root / "var/db/launchd"}) {
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0);
      }
    };
  };
  const struct {
    const char* what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"made again by the user", remade(::geteuid(), 0700)},
      {"made again by another user", remade(kNobody, 0777)},
      {"opened to others", [](const fs::path& root) { fs::permissions(root, fs::perms(0777)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const testing_support::SimEnv env;
    const fs::path starts = env.root() / "starts";
    const int supervisor = load_counted_service(label, starts);
    ASSERT_TRUE(wait_until([&] { return lines(starts) == 1; }));
    const auto program = platform::launchctl::pid(label);
    ASSERT_TRUE(program);

    c.change(platform::sim_root_path());
    ASSERT_FALSE(HasFatalFailure());
    ::kill(*program, SIGKILL);
    // Either the supervisor ends, or it starts the program again.
    EXPECT_TRUE(wait_until([&] { return !alive(supervisor) || lines(starts) > 1; }));
    EXPECT_FALSE(alive(supervisor));
    EXPECT_EQ(lines(starts), 1);
    if (alive(supervisor)) ::kill(supervisor, SIGKILL);
    std::istringstream started(testing_support::slurp(starts));
    for (int p; started >> p;) ::kill(p, SIGKILL);
  }
}

// A pid file only says where to look: one that names another process (left
// over, or written by someone else) gets that process nothing from "bootout",
// which stops the service's own program all the same.
TEST_F(LaunchctlTest, BootoutStopsOnlyTheServicesOwnProgram) {
  const std::string label = "app.quillhaven.pid-probe";
  const fs::path starts = env_.root() / "starts";
  const int supervisor = load_counted_service(label, starts);
  ASSERT_TRUE(wait_until([&] { return platform::launchctl::pid(label).has_value(); }));
  const int program = *platform::launchctl::pid(label);

  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(platform::write_file(platform::system_path("/var/db/launchd") / (label + ".pid"),
                                   std::to_string(other) + "\n"));
  EXPECT_TRUE(platform::launchctl::bootout(label));
  EXPECT_TRUE(alive(other));
  EXPECT_FALSE(alive(program));
  EXPECT_FALSE(alive(supervisor));
  EXPECT_FALSE(platform::launchctl::loaded(label));
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

// The launchd file of a service kept alive that runs `arguments`.
fs::path write_service(const std::string& label, const std::vector<std::string>& arguments) {
  const fs::path plist = platform::system_path("/Library/LaunchDaemons/" + label + ".plist");
  std::ofstream out(plist);
  out << "<plist version=\"1.0\"><dict><key>Label</key><string>" << label
      << "</string><key>ProgramArguments</key><array>";
  for (const auto& a : arguments) out << "<string>" << a << "</string>";
  out << "</array><key>RunAtLoad</key><true/><key>KeepAlive</key><true/></dict></plist>\n";
  return plist;
}

// Loads the service of `plist` and kills its supervisor: its program lives
// on, nobody's child. The program's pid, or -1.
int orphaned_program(const std::string& label, const fs::path& plist) {
  auto boot = platform::subprocess::run(
      {(platform::launchctl::tools_dir().value() / "launchctl").string(), "bootstrap", "system", plist.string()});
  if (!boot || boot->status != 0) {
    ADD_FAILURE() << (boot ? boot->err : boot.error().message());
    return -1;
  }
  const int supervisor =
      std::stoi(testing_support::slurp(platform::system_path("/var/db/launchd") / (label + ".supervisor")));
  if (!wait_until([&] { return platform::launchctl::pid(label).has_value(); })) {
    ADD_FAILURE() << "the program did not start";
    return -1;
  }
  const int program = *platform::launchctl::pid(label);
  if (::kill(supervisor, SIGKILL) != 0 || !wait_until([&] { return !alive(supervisor); })) {
    ADD_FAILURE() << "the supervisor did not end";
    return -1;
  }
  return program;
}

// A program whose supervisor was killed lives on, nobody's child: bootout
// still stops it, known by the service's executable, whatever the pid file
// names, and leaves any other process the pid file may name.
TEST_F(LaunchctlTest, BootoutStopsAProgramWhoseSupervisorDied) {
  const std::string label = "app.quillhaven.orphan-probe";
  const fs::path program_file = platform::system_path("/Library/PrivilegedHelperTools") / "orphan-probe";
  fs::create_directories(program_file.parent_path());
  fs::copy_file("/bin/sleep", program_file, fs::copy_options::overwrite_existing);
  fs::permissions(program_file, fs::perms(0755));
  const fs::path pid_file = platform::system_path("/var/db/launchd") / (label + ".pid");
  for (const bool names_another : {false, true}) {
    SCOPED_TRACE(names_another ? "the pid file names another process" : "the pid file names the program");
    const int program = orphaned_program(label, write_service(label, {program_file.string(), "60"}));
    ASSERT_GT(program, 0);
    ASSERT_TRUE(alive(program));

    pid_t other = -1;
    if (names_another) {
      other = ::fork();
      ASSERT_GE(other, 0);
      if (other == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ASSERT_TRUE(platform::write_file(pid_file, std::to_string(other) + "\n"));
    }
    EXPECT_TRUE(platform::launchctl::bootout(label));
    EXPECT_FALSE(alive(program));
    EXPECT_FALSE(platform::launchctl::loaded(label));
    if (other > 0) {
      EXPECT_TRUE(alive(other));
      ::kill(other, SIGKILL);
      ::waitpid(other, nullptr, 0);
    }
    if (alive(program)) ::kill(program, SIGKILL);
  }
}

// The simulated Mac's folder as its tools know it: device, inode, owner.
std::string root_id() {
  struct stat st{};
  if (::stat(platform::sim_root_path().c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_uid);
}

// Without its supervisor, a service's program is known by the mark its
// supervisor gave it, not by its executable: bootout stops the service's
// own program whatever runs it or whatever was installed at its path since,
// and leaves a process of the same interpreter, and another machine's
// program of the same service at the same path.
TEST_F(LaunchctlTest, BootoutWithoutASupervisorStopsOnlyTheServicesOwnProcesses) {
  const std::string label = "app.quillhaven.orphan-probe";
  const fs::path program_file = platform::system_path("/Library/PrivilegedHelperTools") / "orphan-probe";
  fs::create_directories(program_file.parent_path());
  const auto install = [&] {
    const fs::path fresh = program_file.string() + ".new";
    fs::copy_file("/bin/sleep", fresh, fs::copy_options::overwrite_existing);
    fs::permissions(fresh, fs::perms(0755));
    fs::rename(fresh, program_file);
  };
  const std::string program = program_file.string();
  const struct {
    const char* what;
    std::vector<std::string> arguments;    // the service's
    std::vector<std::string> bystander;    // another process, left running
    std::vector<std::string> environment;  // the bystander's
    bool reinstall;                        // the executable replaced meanwhile
    uid_t user = ::geteuid();              // the bystander's
  } cases[] = {
      {"a service run by an interpreter, beside another process of it",
       {"/bin/sh", "-c", "exec sleep 60"},
       {"/bin/sh", "-c", "sleep 60; exit"},  // a shell that waits, not one that execs
       {},
       false},
      {"another machine's program of the service at the same path",
       {program, "60"},
       {program, "60"},
       {"TESSARON_SIM_JOB=" + label + ":1:2:0"},
       false},
      {"the executable installed again since the program started", {program, "60"}, {}, {}, true},
      {"another user's process that carries the service's mark",
       {program, "60"},
       {"/bin/sleep", "60"},
       {},
       false,
       65534},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install();
    const int service = orphaned_program(label, write_service(label, c.arguments));
    ASSERT_GT(service, 0);
    if (c.reinstall) install();

    pid_t bystander = -1;
    if (!c.bystander.empty()) {
      std::vector<char*> argv;
      for (const auto& a : c.bystander) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& e : c.environment) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      // Another user's copies the mark from this machine's tool, where it
      // can be read.
      const std::string mark = c.user == ::geteuid() ? "" : "TESSARON_SIM_JOB=" + label + ":" + root_id();
      if (!mark.empty()) envp.insert(envp.begin(), const_cast<char*>(mark.c_str()));
      bystander = ::fork();
      ASSERT_GE(bystander, 0);
      if (bystander == 0) {
        if (c.user != ::geteuid() && (::setgid(c.user) != 0 || ::setuid(c.user) != 0)) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      // Looked at once it runs what it was given, not a copy of this test.
      ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(bystander) + "/exe", ec) != fs::read_symlink("/proc/self/exe");
      }));
    }
    EXPECT_TRUE(platform::launchctl::bootout(label));
    EXPECT_FALSE(alive(service));
    if (bystander > 0) {
      EXPECT_TRUE(alive(bystander));
      ::kill(bystander, SIGKILL);
      ::waitpid(bystander, nullptr, 0);
    }
    if (alive(service)) ::kill(service, SIGKILL);
  }
}

// The entries of a process's environment that mark a service's processes.
std::vector<std::string> job_marks(int pid) {
  std::vector<std::string> marks;
  std::istringstream entries(testing_support::slurp("/proc/" + std::to_string(pid) + "/environ"));
  for (std::string entry; std::getline(entries, entry, '\0');) {
    if (entry.rfind("TESSARON_SIM_JOB=", 0) == 0) marks.push_back(entry);
  }
  return marks;
}

// A service's program that loads another service passes its mark on to
// neither that service's supervisor nor its program: only the service's
// own processes carry it, so stopping the first cannot stop the second.
TEST_F(LaunchctlTest, AServicesMarkIsPassedToNoOtherService) {
  const std::string label = "app.quillhaven.second-probe";
  const fs::path plist = write_service(label, {"/bin/sleep", "60"});
  auto boot = platform::subprocess::run({"/usr/bin/env", "TESSARON_SIM_JOB=app.quillhaven.first-probe:1:2:0",
                                         (platform::launchctl::tools_dir().value() / "launchctl").string(),
                                         "bootstrap", "system", plist.string()});
  ASSERT_TRUE(boot && boot->status == 0) << (boot ? boot->err : boot.error().message());
  const int supervisor =
      std::stoi(testing_support::slurp(platform::system_path("/var/db/launchd") / (label + ".supervisor")));
  ASSERT_TRUE(wait_until([&] { return platform::launchctl::pid(label).has_value(); }));
  const int program = *platform::launchctl::pid(label);
  EXPECT_TRUE(job_marks(supervisor).empty());
  const auto marks = job_marks(program);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].rfind("TESSARON_SIM_JOB=" + label + ":", 0), 0u) << marks[0];
  EXPECT_TRUE(platform::launchctl::bootout(label));
  EXPECT_FALSE(alive(program));
}

}  // namespace
