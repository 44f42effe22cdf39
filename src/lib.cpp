#include "lib.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "auto.h"
#include "frontend_assets.h"
#include "core_base/presence.h"
#include "displays.h"
#include "helper.h"
#include "helper_client.h"
#include "instance.h"
#include "invoke.h"
#include "keys.h"
#include "keys_tap.h"
#include "power.h"
#include "platform/base/clock.h"
#include "platform/base/thread_name.h"
#include "platform/mac/on_screen.h"
#include "prefs.h"
#include "remember.h"
#include "signals.h"
#include "store.h"
#include "sys.h"
#include "sysmon.h"
#include "tray.h"
#include "warm.h"
#include "vdisplay.h"

namespace lib {
namespace {

using platform::shell::RunEvent;

std::once_flag SHOW_MAIN;

// Set by run(): the exit handler then makes sure the process ends.
std::atomic<bool> STOP_WATCH{false};
constexpr auto kStopGrace = std::chrono::seconds(3);
// The exit handler's own time: its put-back starts no step after
// displays::kPutBackTime, and each step ends within a few seconds (a state
// lock is tried for 2 s); this is the bound for one that does not.
constexpr auto kExitLimit = std::chrono::seconds(15);

// Whether the exit handler has ended; the watchdog waits for it.
struct ExitWatch {
  std::mutex mu;
  std::condition_variable cv;
  bool handled = false;
};

ExitWatch& exit_watch() {
  static auto* w = new ExitWatch;  // never destroyed: the watchdog outlives the exit's statics
  return *w;
}

void exit_handled() {
  ExitWatch& w = exit_watch();
  {
    std::lock_guard<std::mutex> g(w.mu);
    w.handled = true;
  }
  platform::clock::notify_all(w.cv);
}

// Once per process: names on stderr what the exit could not put back, and
// gives the process's status (1 when anything is not back, or when the exit
// handler `overran` its time, else 0). Later calls give the same status.
int report_exit(bool overran) {
  static auto* mu = new std::mutex;
  static std::optional<int> status;
  std::lock_guard<std::mutex> g(*mu);
  if (status) return *status;
  const std::vector<displays::Unrestored> left = displays::unrestored();
  for (const auto& item : left) std::fprintf(stderr, "Tessaron %s\n", displays::describe(item).c_str());
  if (overran && left.empty()) std::fprintf(stderr, "Tessaron could not finish putting the displays back in time\n");
  std::fflush(stderr);
  status = left.empty() && !overran ? 0 : 1;
  return *status;
}

// Started when the exit begins. When the exit handler has not ended within
// kExitLimit, the process ends then, naming what is not back. Otherwise
// the shell stops its server and lets the requests in flight finish: a
// command that arrives once the program is quitting is refused at once,
// but one already running on the blocking pool (a DDC write, an
// administrator script) may take its time, and the server would wait for
// it. The machine is put back by then: the process ends at most kStopGrace
// after the handler, with the exit's status.
void watch_the_exit() {
  (void)platform::clock::spawn([] {
    platform::name_this_thread("exit-watchdog");
    ExitWatch& w = exit_watch();
    bool handled = false;
    {
      std::unique_lock<std::mutex> lock(w.mu);
      handled = platform::clock::wait_for(lock, w.cv, kExitLimit, [&w] { return w.handled; });
    }
    if (handled) platform::clock::sleep_for(kStopGrace);
    const int status = report_exit(!handled);
    std::fflush(nullptr);
    std::_Exit(status);
  });
}


constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; base-uri 'self'; form-action 'self'";

// Builds the context on a thread with an 8 MiB stack, as the shell's
// generated code needs; exits with status 101 when that thread fails.
platform::shell::Context build_context_on_thread() {
  struct Box {
    platform::shell::Context context;
  } box;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        platform::name_this_thread("context");
        static_cast<Box*>(p)->context = context();
        return nullptr;
      },
      &box);
  pthread_attr_destroy(&attr);
  if (rc != 0 || pthread_join(tid, nullptr) != 0) std::exit(101);
  return box.context;
}

}  // namespace

platform::shell::Context context() {
  platform::shell::Context c;
  c.identifier = "app.quillhaven";
  c.version = "0.9.35";
  platform::shell::WindowState main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Tessaron";
  main.x = 220;
  main.y = 120;
  main.width = 1000;
  main.height = 700;
  main.min_width = 760;
  main.min_height = 520;
  c.windows.push_back(main);
  c.csp = kCsp;
  std::set<std::string> all;
  for (const auto& cmd : invoke::commands()) all.insert(std::string(cmd.name));
  c.permissions["main"] = all;
  c.permissions["quick"] = {"list_displays", "reset_modes", "show_main",  "quit_app",    "quick_fit",
                            "volume_get",    "volume_set",  "awake_get",  "awake_set",   "night_status",
                            "night_set",     "bright_get",  "bright_set", "ddc_read",    "ddc_write",
                            "keys_status",   "prefs_get",   "set_mode",   "confirm_mode", "revert_mode"};
  c.permissions["hud"] = {"keys_status"};
  return c;
}

platform::shell::Screen screen() {
  platform::on_screen::plug_in();
  return {.sections = platform::on_screen::sections,
          .action = platform::on_screen::run_action,
          .listen = platform::on_screen::add_listener};
}

void show_main_once(App& app) {
  if (core_base::presence::launched_at_login()) return;
  tray::show_main(app);
}

void main_ready(App& app) {
  std::call_once(SHOW_MAIN, [&] { show_main_once(app); });
}

std::optional<std::string> start_delayed_show(App& app) {
  std::string err;
  bool ok = platform::clock::spawn(
      [app]() mutable {
        platform::name_this_thread("show-main");
        platform::clock::sleep_for(std::chrono::seconds(3));
        std::call_once(SHOW_MAIN, [&] { show_main_once(app); });
      },
      &err);
  if (!ok) return "failed to spawn thread: " + err;
  return std::nullopt;
}

std::optional<std::string> setup(App& app) {
  // 1. Windows "quick" and "hud", the menu and the menu-bar item.
  if (auto made = tray::init(app); !made) return made.error().fmt();
  // 2. Preferences and icon placement.
  tray::apply_presence(app, prefs::get().presence);
  // 3. The start-up thread.
  if (auto err = start_delayed_show(app)) return err;
  // 4. The login agent, rewritten when launch at login is on.
  prefs::refresh_autostart();
  // 5. Displays an earlier run left off come back on.
  displays::restore_left_off();
  // 6. The display-change watcher.
  remember::start();
  // 7. Stored colour warmth goes back on the online displays.
  warm::restore_all();
  // 8. The key-tap watchdog.
  keys::watch();
  // 9. The fan-helper watcher.
  helper::watch();
  // 10. The hardware sampler.
  sysmon::start_sampler();
  return std::nullopt;
}

void on_event(App& app, RunEvent event) {
  switch (event) {
    case RunEvent::Exit: {
      const platform::clock::Instant began = platform::clock::now();
      if (STOP_WATCH.load()) watch_the_exit();
      // No display changes from now on: a switch still running on another
      // thread ends first, one that starts later is refused, and one that
      // ends after the wait puts itself back, so nothing changes a display
      // after it is put back below.
      displays::close();
      // Each step goes on past the failures of the last, in this order: the
      // mode switch still waiting for Keep, the displays switched off (what
      // is not back is reported when the process ends), keep-awake, the
      // virtual displays, the colour settings.
      displays::put_back(began + displays::kPutBackTime);
      power::release();
      vdisplay::destroy_all();
      sys::restore_color();
      exit_handled();
      break;
    }
    case RunEvent::Reopen:
      tray::show_main(app);
      tray::apply_presence(app, prefs::get().presence);
      break;
    default:
      break;
  }
}

void run(const std::vector<std::string>& args) {
  // A write to a socket or pipe whose reader went away fails; it must not
  // end the program (in the middle of its exit, say).
  signals::ignore_broken_pipes();
  core_base::presence::set_args(args);
  // One copy per data folder: before anything reads or writes a settings file.
  const instance::Start start = instance::start(core_base::presence::launched_at_login());
  if (start.exit_status) std::exit(*start.exit_status);
  const instance::Claim& claim = start.claim;
  // From here on a kill waits for the thread that turns it into a quit
  // (quit_on_signals, below): every thread started from now on blocks it.
  signals::block_quit_signals();
  if (claim.kind == instance::Claim::Kind::Ours) store::remove_leftover_temps();
  if (!claim.why.empty()) {
    std::fprintf(stderr, "Tessaron runs without guarding its data folder against a second copy: %s\n",
                 claim.why.c_str());
  }
  // The automatic-brightness thread starts first, before the shell.
  auto_::start();

  platform::shell::Builder builder;
  builder.setup = [](App& app) { return setup(app); };
  builder.on_window_event = [](App& app, const std::string& window, const std::string& event) {
    tray::on_window_event(app, window, event);
  };
  builder.on_command = [](App& app, platform::shell::Invoke& call) { return invoke::dispatch_command(app, call); };
  // A start from now on waits for this copy to end instead of handing over:
  // told the moment a quit is accepted, before it is answered or queued.
  builder.on_quit = [] { instance::mark_quitting(); };
  builder.quit_pending = [] { return signals::quit_pending(); };
  builder.quit_commands = {"quit_app"};

  platform::shell::Context ctx = build_context_on_thread();
  platform::shell::Options options;
  options.assets = embedded_assets();
  options.screen = screen();
  auto app = platform::shell::build(std::move(builder), std::move(ctx), options);
  if (!app) {
    instance::abandon();
    std::fprintf(stderr, "Tessaron failed to start: %s\n", app.error().c_str());
    return;
  }
  instance::publish(app->launch_url());
  STOP_WATCH = true;
  // Named only now: threads inherit the name of the one that starts them,
  // and the shell's own were started while building. By the program's
  // name: on Linux the main thread's name is the process's, the one ps,
  // pgrep and the system page's process list show.
  platform::name_this_thread("tessaron");
  // SIGTERM, SIGINT and SIGHUP end the event loop as "quit_app" does.
  // Without the thread they keep their default action; the program runs on
  // regardless.
  if (auto err = signals::quit_on_signals([a = *app]() mutable { a.exit(0); })) {
    std::fprintf(stderr, "%s\n", err->c_str());
  }
  const int code = platform::shell::run(*app, [](App& a, RunEvent e) { on_event(a, e); });
  std::fflush(stdout);
  std::exit(code == 0 ? report_exit(false) : code);
}

}  // namespace lib
