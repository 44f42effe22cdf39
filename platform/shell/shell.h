// The application shell: what a webview shell gives a menu-bar program,
// served to a browser on the loopback interface.
//
//  - An HTTP server on 127.0.0.1 (a fixed default port so that the pages'
//    local storage survives restarts; the next free one when it is taken)
//    serving the embedded front end, the command bridge and the events.
//  - The command bridge: POST /ipc/<command> with a JSON object of named
//    arguments; header X-Tessaron-Window names the calling window. Answered
//    200 {"ok": value} or {"err": "text"}. A page's commands are handed to
//    the program in the order the page numbered them (X-Tessaron-Page and
//    X-Tessaron-Seq), on the main thread.
//  - Events: GET /events (Server-Sent Events) to every page.
//  - A main-thread task queue (the event loop), window models ("main",
//    "quick", "hud": visible, position, size, focus), run-loop events Exit and
//    Reopen.
//  - Menu-bar items: an icon with a tooltip and a menu of labelled items.
//    Clicks on the item come with its rectangle; menu clicks with the item's
//    id. The monitors the screen shows, for placing windows near the item.
//  - Security: a secret made at each start, carried by the launch link,
//    kept by the page itself (its tab and origin) and sent as the
//    X-Tessaron-Key header (the event stream: in its address), required on
//    /ipc, /events and the screen's routes; no cookie, which a browser would
//    send to every port of the host; the browser is opened on a page in a
//    file only the user reads (opener_page.h), so the secret shows in no
//    process's arguments, and removed once the screen has come in with the
//    key; Host and Origin checked; each window may call only its permitted
//    commands; the content security policy sent on every page, and no page
//    framed by another origin's (frame-ancestors 'self', X-Frame-Options).
//
// "/" is the simulated screen: the menu bar with the program's item and its
// menu, and the program's windows as frames at the positions and sizes the
// program gives them.
//
// Three rooms: http_server.h carries requests and event streams (one I/O
// thread, deadlines, a connection cap; it knows nothing of commands);
// shell_routes.h holds the rules (routes, secret, Host/Origin, permissions,
// body and nesting limits, the page order of page_order.h); shell.cpp holds
// the models of windows, menu bar and run loop. A command's road: the page's
// POST, Routes::ipc, the main-thread queue, Builder::on_command, the Reply
// sink writing the answer on the connection from the main thread.
//
// Quitting: a quit counts from the moment it is accepted (App::exit, a
// quit command, the Quit menu item, the screen's "quit"): Builder::on_quit
// has told other processes before anything is answered or queued. From
// then on no command runs: each is answered kQuittingText, whether it
// arrives later or was queued for the main thread before; what else the
// main thread is asked to run is dropped. So the loop ends once what was
// queued has run, however many clients keep calling. Then (after
// RunEvent::Exit) the transport stops, and no call it has begun to read or
// handed on is closed unanswered: it gets the program's answer if that
// comes within 2 s, else kQuittingText.
#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <chrono>
#include <typeindex>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/base/strict_json.h"
#include "platform/shell/assets.h"

namespace platform::shell {

using Json = nlohmann::ordered_json;

// One-shot answer channel of a command call. Answering twice is ignored;
// a channel destroyed without an answer answers with a failure text, so a
// page never waits forever.
class Reply {
 public:
  using Sink = std::function<void(bool ok, std::string body)>;  // body: JSON text of the value / error text
  explicit Reply(Sink sink);
  ~Reply();
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // `json_text` is the already encoded value.
  void resolve(std::string json_text);
  void reject(std::string message);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A command call as the handler receives it.
struct Invoke {
  std::string command;
  Json args = Json::object();
  std::string window;
  // Every key that appeared again in the body, in the order of the text,
  // and where: an empty path when an argument itself was repeated, else the
  // path starts with the argument's key.
  std::vector<strict_json::Duplicate> duplicates;
  std::shared_ptr<Reply> reply;
};

struct WindowState {
  std::string label;
  std::string url;    // page path, "index.html"
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool ignore_mouse = false;
  bool always_on_top = false;
  double x = 0, y = 0, width = 0, height = 0;
  double min_width = 0, min_height = 0;
  int show_count = 0;  // how often a show request made it visible
  // How often the program asked to focus it, also while it had the focus:
  // the screen gives the window's page the focus at each request, as a Mac
  // makes a window key again when the program asks.
  int focus_count = 0;
  // Creation settings.
  bool resizable = true;
  bool decorations = true;        // title bar and frame
  bool transparent = false;       // window and page background
  bool shadow = true;
  bool all_workspaces = false;    // visible on every Space
  bool focusable = true;          // can take keyboard focus
  std::string effect;             // vibrancy material, "" for none
  double effect_radius = 0;       // corner radius of the effect
  int level = 0;                  // window level; 0 is the normal level
};

// Window events handed to Builder::on_window_event.
inline constexpr const char* kFocused = "focused";
inline constexpr const char* kUnfocused = "unfocused";
inline constexpr const char* kCloseRequested = "close-requested";

// Screen geometry in physical pixels.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct Monitor {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  double scale = 1;
};

// What happened on a menu-bar item.
struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
  Rect rect;  // the item's rectangle
};

struct MenuItem {
  std::string id;
  std::string text;
  // The Quit item, as the system's own: once chosen the program is quitting
  // (App::exit(0)), before its menu handler is queued; the handler still
  // runs.
  bool quits = false;
};

class App;

struct TrayItem {
  std::string id;
  std::string icon_png;  // a 44 x 44 RGBA PNG
  bool icon_as_template = false;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  bool visible = true;
  std::function<void(App&, const std::string& item)> on_menu_event;
  std::function<void(App&, const TrayEvent&)> on_tray_event;
};

enum class RunEvent { Ready, Exit, Reopen };

// What the shell's build tooling would generate from a configuration.
struct Context {
  std::string identifier;
  std::string version;
  std::vector<WindowState> windows;  // declared in the configuration
  std::string csp;
  std::map<std::string, std::set<std::string>> permissions;  // window label -> permitted commands
};

// The simulated screen's plug-ins, wired by whoever builds the shell
// (lib::screen()): the sections the screen shows beside the program's
// windows ({"osd": ..., "banners": ...}), the actions the shell does not know
// itself ("media_key", ...: an error text for a body they cannot use), and
// how the shell hears that a section changed (a listener that answers false
// is dropped). Left empty, the screen shows only the program's windows and
// other actions are answered "unknown action".
struct Screen {
  std::function<Json()> sections;
  std::function<std::optional<std::string>(const std::string& name, const Json& body)> action;
  std::function<void(std::function<bool()> listener)> listen;
};

struct Options {
  uint16_t port = 47470;     // first port tried; 0 = any free port
  int port_attempts = 50;    // then the next ones
  bool open_browser = true;  // when a desktop session is there
  // The program that opens the user's browser, given the path of a page
  // that sends it on to the launch link (opener_page.h).
  std::string browser = "/usr/bin/xdg-open";
  std::span<const assets::Asset> assets;
  Screen screen;
};

struct Builder {
  std::function<std::optional<std::string>(App&)> setup;  // error text on failure
  std::function<void(App&, const std::string& window, const std::string& event)> on_window_event;
  std::function<bool(App&, Invoke&)> on_command;  // false: not a command of the program
  // Once, when the program is first asked to quit (App::exit), on the thread
  // that asks, before the event loop hears of it: other processes can be
  // told at once. Reopening is refused from just before it.
  std::function<void()> on_quit;
  // Whether the system has told the program to quit and it is about to
  // (a quit signal not yet acted on): reopening and commands are refused
  // then too.
  std::function<bool()> quit_pending;
  // The commands that quit the program ("quit_app"): once the rules let one
  // through, the program is quitting (App::exit(0)) before the call is
  // queued; the call still runs and is answered. A second one, or one sent
  // while the program is quitting, is refused like any other command.
  std::set<std::string> quit_commands;
};

// The application handle: cheap to copy, shared by every thread.
class App {
 public:
  struct Impl;
  explicit App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Sends an event to every page. False when nothing could be sent (the
  // name is not letters, digits, "-", "/", ":" and "_").
  bool emit(const std::string& event, const std::string& payload_json);
  // Every event emit() accepted, oldest first (the latest 4096), with the
  // time it was sent on platform::clock.
  struct Sent {
    std::string event;
    std::string payload;
    std::chrono::nanoseconds at;
  };
  std::vector<Sent> sent() const;
  // Runs `fn` on the main thread (the event loop); dropped once the program
  // is quitting and the loop's end has been asked for.
  void run_on_main(std::function<void()> fn);
  // How many jobs wait for the main thread now.
  size_t waiting() const;
  // Ends the event loop with `code` (the first code asked for wins). From
  // then on the program is quitting: the screen's "reopen" and every command
  // are refused with kQuittingText, also the calls already queued for the
  // main thread; the loop runs what else was queued and takes nothing new.
  void exit(int code);
  // Raises a run-loop event as the system would (the Dock icon: Reopen).
  void raise(RunEvent event);

  // Windows.
  bool create_window(const WindowState& w);
  std::optional<WindowState> window(const std::string& label) const;
  std::vector<WindowState> windows() const;
  // Applies `change` to the window; false when it does not exist.
  bool update_window(const std::string& label, const std::function<void(WindowState&)>& change);
  bool show(const std::string& label);
  bool hide(const std::string& label);
  bool focus(const std::string& label);
  // Dock icon shown (regular activation policy) or not.
  void set_dock_icon(bool shown);
  bool dock_icon() const;
  // Menu-bar items. create_tray fails with a text when the id is taken or
  // the icon is not a 44 x 44 RGBA PNG.
  std::optional<std::string> create_tray(TrayItem item);
  // False when there is no item `id`.
  bool set_tray_visible(const std::string& id, bool shown);
  std::optional<bool> tray_visible(const std::string& id) const;
  // Relabels the menu item `item` of any menu-bar item; false when none has it.
  bool set_menu_text(const std::string& item, const std::string& text);
  std::vector<MenuItem> menu(const std::string& id) const;
  // Hands a click or menu choice to the program, on the main thread.
  void tray_event(const std::string& id, const TrayEvent& event);
  void menu_event(const std::string& item);

  // The application's managed state: one value per type, set once (a later
  // manage of the same type keeps the first value).
  template <typename T>
  void manage(T value) {
    put_managed(typeid(T), std::any(std::move(value)));
  }
  template <typename T>
  std::optional<T> managed() const {
    std::any v = get_managed(typeid(T));
    if (!v.has_value()) return std::nullopt;
    return std::any_cast<T>(v);
  }

  // The monitor that contains the point; none outside every monitor.
  std::optional<Monitor> monitor_from_point(double x, double y) const;
  void set_monitors(std::vector<Monitor> monitors);

  uint16_t port() const;
  const std::string& secret() const;
  std::string launch_url() const;

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  void put_managed(std::type_index type, std::any value);
  std::any get_managed(std::type_index type) const;  // copied under the state's lock

  std::shared_ptr<Impl> impl_;
};

// Builds the application: binds the server. Error text on failure.
std::expected<App, std::string> build(Builder builder, Context context, Options options);
// Runs the event loop on the calling thread (which becomes the main thread)
// until exit; calls setup once the loop is ready. Returns the exit code.
int run(App app, std::function<void(App&, RunEvent)> on_event);

// What a copy that is quitting answers to being opened again or asked
// whether it runs.
inline constexpr const char* kQuittingText = "the program is quitting";

// Why a running copy could not be reached: `quitting` when it answered that
// it is quitting (kQuittingText), `why` the text to show otherwise.
struct Unreached {
  std::string why;
  bool quitting = false;
  bool operator==(const Unreached&) const = default;
};

// What the system does when a program that is already running is opened
// again: it raises Reopen in the running copy (the screen's "reopen"
// action), reached through its launch link
// ("http://127.0.0.1:PORT/?key=SECRET", App::launch_url). Waits at most 5 s
// for the answer. Nothing when the copy took it; otherwise why not.
std::optional<Unreached> reopen_running(const std::string& launch_url);
// The same for a start in the background, which shows nothing: asks the
// running copy only whether it runs on (the screen's "running" action).
std::optional<Unreached> ask_running(const std::string& launch_url);

}  // namespace platform::shell
