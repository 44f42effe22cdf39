// What a program started by this process inherits, whichever road starts it
// (a stand-in's tool, a launchd job, the browser that opens the launch
// link): its standard descriptors only, every signal at its default action,
// none blocked. A launchd job and the browser run in a session of their own,
// and the browser is nobody's child here.
#include "platform/base/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib.h"
#include "platform/sim/sim.h"
#include "platform/shell/shell.h"
#include "platform/sim/launchctl.h"
#include "support/files.h"
#include "support/sim_env.h"

namespace {

namespace fs = std::filesystem;
using testing_support::slurp;

// What a started program reports of itself (see probe()).
struct Report {
  std::string fds;        // its open descriptors, one a line
  uint64_t ignored = 0;   // SigIgn
  uint64_t blocked = 0;   // SigBlk
  std::string session;    // its session id
  std::string nofile;     // its soft limit of open descriptors
};

// glibc keeps the first two real-time signals (32 and 33) for itself and
// leaves them out of every signal set a caller can make; posix_spawn starts
// a program with them ignored. They are not this process's to give back.
constexpr uint64_t kLibcSignals = (uint64_t{1} << 31) | (uint64_t{1} << 32);

class StartedProgramTest : public testing_support::SimTest {
 protected:
  // What this process holds that a started program must not get: a
  // descriptor without close-on-exec, an ignored signal, a blocked one.
  void SetUp() override {
    leaked_ = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked_, 3);
    ::signal(SIGUSR1, SIG_IGN);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &kept_mask_);
  }
  void TearDown() override {
    ::pthread_sigmask(SIG_SETMASK, &kept_mask_, nullptr);
    ::signal(SIGUSR1, SIG_DFL);
    ::close(leaked_);
  }

  // A program that writes what it holds into `report` and ends. A shell
  // reading a script file holds it open: the script hands over to a shell
  // that holds nothing of its own. That shell reads its signals itself: a
  // shell blocks every signal for a moment as it starts a command, so a
  // command reading them might see that.
  fs::path probe(const std::string& name, const fs::path& report) {
    const fs::path script = env_.tmp() / ("probe-" + name);
    std::ofstream(script) << "#!/bin/sh\n"
                          << "exec /bin/sh -c 'exec >\"$0.tmp\"; ls /proc/$$/fd;"
                          << " while read -r key value; do case $key in SigIgn:|SigBlk:) echo \"$key $value\";; esac;"
                          << " done </proc/$$/status; printf \"session \"; ps -o sid= -p $$; echo \"nofile $(ulimit -Sn)\";"
                          << " mv \"$0.tmp\" \"$0\"' '" << report.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    return script;
  }

  static Report read_report(const fs::path& report) {
    for (int i = 0; i < 1000 && !fs::exists(report); ++i) ::usleep(10000);
    std::istringstream lines(slurp(report));
    Report r;
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("SigIgn:", 0) == 0) {
        r.ignored = std::stoull(line.substr(7), nullptr, 16);
      } else if (line.rfind("SigBlk:", 0) == 0) {
        r.blocked = std::stoull(line.substr(7), nullptr, 16);
      } else if (line.rfind("nofile ", 0) == 0) {
        r.nofile = line.substr(7);
      } else if (line.rfind("session ", 0) == 0) {
        r.session = line.substr(line.find_first_not_of(' ', 8));
      } else {
        r.fds += line + "\n";
      }
    }
    return r;
  }

  int leaked_ = -1;
  sigset_t kept_mask_{};
};

// ... and the limit of open descriptors this process started with, not
// the one it raised for its own connections.
TEST_F(StartedProgramTest, GetsOnlyItsStandardDescriptorsAndDefaultSignalsByEveryRoad) {
  const std::string own_session = std::to_string(::getsid(0));
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  if (!platform::subprocess::descriptor_limit_started_with() && nofile.rlim_cur == nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max / 2;  // something to raise
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
  }
  const auto raised = platform::subprocess::raise_descriptor_limit(nofile.rlim_max);
  ASSERT_TRUE(raised);
  const auto started_with = platform::subprocess::descriptor_limit_started_with();
  ASSERT_TRUE(started_with);
  ASSERT_LT(started_with->rlim_cur, raised->rlim_cur);
  const std::string own_nofile = std::to_string(started_with->rlim_cur);
  const struct {
    const char* name;
    const char* road;
    bool own_session;  // a session of its own
    std::function<void(const fs::path& program)> start;
  } roads[] = {
      {"tool", "a stand-in's tool", false,
       [](const fs::path& program) {
         auto r = platform::subprocess::run({program.string()});
         ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error().message());
       }},
      {"job", "a launchd job", true,
       [](const fs::path& program) {
         const fs::path plist = platform::system_path("/Library/LaunchDaemons/app.quillhaven.probe.plist");
         fs::create_directories(plist.parent_path());
         std::ofstream(plist) << "<plist version=\"1.0\"><dict><key>Label</key><string>app.quillhaven.probe</string>"
                              << "<key>ProgramArguments</key><array><string>" << program.string()
                              << "</string></array><key>RunAtLoad</key><true/></dict></plist>\n";
         auto r = platform::subprocess::run(
             {(platform::launchctl::tools_dir().value() / "launchctl").string(), "bootstrap", "system", plist.string()});
         ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error().message());
       }},
      {"browser", "the browser", true,
       [](const fs::path& program) {
         ::setenv("DISPLAY", ":0", 1);
         platform::shell::Options options;
         options.port = 0;
         options.browser = program.string();
         auto app = platform::shell::build({}, lib::context(), options);
         ASSERT_TRUE(app) << app.error();
         std::thread loop([app = *app] { platform::shell::run(app, nullptr); });
         app->exit(0);
         loop.join();
         ::unsetenv("DISPLAY");
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    const fs::path report = env_.tmp() / (std::string(road.name) + ".txt");
    road.start(probe(road.name, report));
    const Report r = read_report(report);
    EXPECT_EQ(r.fds, "0\n1\n2\n");
    EXPECT_EQ(r.ignored & ~kLibcSignals, 0u);
    EXPECT_EQ(r.blocked, 0u);
    EXPECT_EQ(r.session != own_session, road.own_session) << r.session;
    EXPECT_EQ(r.nofile, own_nofile);
  }
  EXPECT_TRUE(platform::launchctl::bootout("app.quillhaven.probe"));
}

// Opening the launch link leaves no child of this process behind, running
// or ended, however long the browser runs; a program that cannot run is
// told as the exec that failed, not taken for started.
TEST(StartDetachedTest, LeavesNoChildBehindAndTellsAProgramThatCannotRun) {
  const char* tmp = std::getenv("TMPDIR");
  std::string made = std::string(tmp ? tmp : "/tmp") + "/start-detached-XXXXXX";
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const fs::path dir = made;
  const fs::path junk = dir / "junk";
  std::ofstream(junk) << "\x01\x02 not a program\n";
  fs::permissions(junk, fs::perms(0755));
  const fs::path plain = dir / "plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms(0644));

  struct Case {
    std::string what;
    std::vector<std::string> argv;
    int err;  // 0: started
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a program that runs on", {"/bin/sleep", "2"}, 0, ""},
      {"a program that ends at once", {"/bin/true"}, 0, ""},
      {"a script", {"/bin/sh", "-c", "exit 3"}, 0, ""},
      {"a missing file", {"/nonexistent/browser", "http://127.0.0.1/"}, ENOENT, "No such file or directory"},
      {"a folder", {dir.string()}, EACCES, "Permission denied"},
      {"junk bytes", {junk.string()}, ENOEXEC, "Exec format error"},
      // No execute bit at all: refused to root as well.
      {"a file not executable", {plain.string()}, EACCES, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = platform::subprocess::start_detached(c.argv);
    if (c.err == 0) {
      EXPECT_TRUE(started) << started.error().message();
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().value(), c.err);
      EXPECT_EQ(started.error().message(), c.message);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  fs::remove_all(dir);
}

}  // namespace
