#include "platform/shell/shell.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/base/clock.h"
#include "platform/shell/http_server.h"
#include "platform/shell/opener_page.h"
#include "platform/shell/shell_routes.h"

namespace platform::shell {
namespace {

using namespace std::chrono_literals;

// How long the calls in flight when the program quits have to be answered
// (a task on the blocking pool may still be running); within the exit's own
// time (lib's exit watchdog).
constexpr std::chrono::milliseconds kAnswerGrace = 2000ms;

Json window_json(const WindowState& w) {
  Json j;
  j["label"] = w.label;
  j["url"] = w.url;
  j["title"] = w.title;
  j["visible"] = w.visible;
  j["minimized"] = w.minimized;
  j["focused"] = w.focused;
  j["focus_count"] = w.focus_count;
  j["ignore_mouse"] = w.ignore_mouse;
  j["always_on_top"] = w.always_on_top;
  j["x"] = w.x;
  j["y"] = w.y;
  j["width"] = w.width;
  j["height"] = w.height;
  j["decorations"] = w.decorations;
  j["transparent"] = w.transparent;
  j["shadow"] = w.shadow;
  j["effect"] = w.effect;
  j["effect_radius"] = w.effect_radius;
  j["level"] = w.level;
  return j;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i < bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// What decoding the icon would refuse: not a PNG, or not 44 x 44 8-bit RGBA.
std::optional<std::string> check_icon(std::string_view png) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (png.size() < 33 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR") {
    return "invalid icon: not a PNG image";
  }
  if (be32(png, 16) != 44 || be32(png, 20) != 44 || png[24] != 8 || png[25] != 6) {
    return "invalid icon: expected a 44 x 44 RGBA image";
  }
  return std::nullopt;
}

Json tray_json(const TrayItem& t) {
  Json j;
  j["id"] = t.id;
  j["visible"] = t.visible;
  j["tooltip"] = t.tooltip;
  j["icon"] = "data:image/png;base64," + base64(t.icon_png);
  j["icon_as_template"] = t.icon_as_template;
  j["menu_on_left_click"] = t.menu_on_left_click;
  j["menu"] = Json::array();
  for (const auto& m : t.menu) j["menu"].push_back({{"id", m.id}, {"text", m.text}});
  return j;
}

// A screen action's fields: the value; `fallback` when the key is absent; a
// text naming the field when it holds another type (answered as a 400):
// field "window" must be a string
std::expected<std::string, std::string> text_field(const Json& body, const std::string& key, std::string fallback = "") {
  auto it = body.find(key);
  if (it == body.end()) return fallback;
  if (!it->is_string()) return std::unexpected("field \"" + key + "\" must be a string");
  return it->get<std::string>();
}

std::expected<double, std::string> number_field(const Json& body, const std::string& key, double fallback) {
  auto it = body.find(key);
  if (it == body.end()) return fallback;
  if (!it->is_number()) return std::unexpected("field \"" + key + "\" must be a number");
  return it->get<double>();
}

// A click on the menu-bar item as the screen sends it; a text naming the
// field of the wrong type.
std::expected<TrayEvent, std::string> tray_event_from(const Json& body) {
  TrayEvent e;
  auto kind = text_field(body, "kind", "click");
  auto button = text_field(body, "button", "left");
  auto state = text_field(body, "state", "up");
  if (!kind) return std::unexpected(kind.error());
  if (!button) return std::unexpected(button.error());
  if (!state) return std::unexpected(state.error());
  e.kind = *kind == "double-click" ? TrayEvent::Kind::DoubleClick
           : *kind == "enter"      ? TrayEvent::Kind::Enter
           : *kind == "move"       ? TrayEvent::Kind::Move
           : *kind == "leave"      ? TrayEvent::Kind::Leave
                                   : TrayEvent::Kind::Click;
  e.button = *button == "right"    ? TrayEvent::Button::Right
             : *button == "middle" ? TrayEvent::Button::Middle
                                   : TrayEvent::Button::Left;
  e.state = *state == "down" ? TrayEvent::State::Down : TrayEvent::State::Up;
  if (auto r = body.find("rect"); r != body.end()) {
    if (!r->is_object()) return std::unexpected("field \"rect\" must be an object");
    double* fields[] = {&e.rect.x, &e.rect.y, &e.rect.width, &e.rect.height};
    const char* names[] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
      auto v = number_field(*r, names[i], 0);
      if (!v) return std::unexpected(v.error());
      *fields[i] = *v;
    }
  }
  return e;
}

// The screen's monitors: [{"x", "y", "width", "height", "scale"}, ...].
std::expected<std::vector<Monitor>, std::string> monitors_from(const Json& body) {
  auto list = body.find("monitors");
  if (list == body.end() || !list->is_array()) return std::unexpected("field \"monitors\" must be an array");
  std::vector<Monitor> out;
  for (const auto& m : *list) {
    if (!m.is_object()) return std::unexpected("field \"monitors\" must hold objects");
    double v[5];
    const char* names[] = {"x", "y", "width", "height", "scale"};
    for (int i = 0; i < 5; ++i) {
      auto got = number_field(m, names[i], i == 4 ? 1.0 : 0.0);
      if (!got) return std::unexpected(got.error());
      // Screen coordinates and sizes in pixels; a scale between 0.1 and 16.
      const bool ok = i < 2 ? std::abs(*got) <= 1e6 : i < 4 ? *got >= 0 && *got <= 1e6 : *got >= 0.1 && *got <= 16;
      if (!ok) return std::unexpected(std::string("field \"") + names[i] + "\" is out of range");
      v[i] = *got;
    }
    out.push_back({static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<uint32_t>(v[2]),
                   static_cast<uint32_t>(v[3]), v[4]});
  }
  return out;
}

}  // namespace

// ---- Reply ----

struct Reply::State {
  std::mutex mu;
  bool answered = false;
  Sink sink;
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

Reply::~Reply() { reject("the command ended without an answer"); }

void Reply::resolve(std::string json_text) {
  Sink sink;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (state_->answered) return;
    state_->answered = true;
    sink = std::move(state_->sink);
  }
  if (sink) sink(true, std::move(json_text));
}

void Reply::reject(std::string message) {
  Sink sink;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (state_->answered) return;
    state_->answered = true;
    sink = std::move(state_->sink);
  }
  if (sink) sink(false, std::move(message));
}

bool Reply::answered() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->answered;
}

// ---- App ----

struct App::Impl {
  Builder builder;
  Context context;
  Options options;

  // The rules outlive the transport that calls them: stopped in ~Impl.
  std::unique_ptr<Routes> routes;
  std::unique_ptr<http::Server> server;

  // Main-thread queue.
  mutable std::mutex loop_mu;
  std::condition_variable loop_cv;
  std::deque<std::function<void()>> loop_queue;
  bool exit_requested = false;
  bool loop_ended = false;  // the loop has stopped taking jobs
  bool quitting = false;    // set first by quit(), before on_quit
  int exit_code = 0;
  std::once_flag quit_told;

  // Windows and the Dock icon.
  mutable std::mutex win_mu;
  std::vector<WindowState> windows;
  bool dock_icon = true;
  std::vector<TrayItem> trays;
  mutable std::mutex managed_mu;
  std::map<std::type_index, std::any> managed;
  // Until the screen tells its size.
  std::vector<Monitor> monitors{Monitor{0, 0, 1440, 900, 1}};

  // The screen's state, numbered as it is published.
  std::atomic<uint64_t> state_numbers{0};
  std::mutex publish_mu;
  uint64_t last_published = 0;

  // Events sent.
  std::mutex ev_mu;
  std::deque<App::Sent> sent;

  std::function<void(App&, RunEvent)> on_event;
  std::weak_ptr<Impl> self;

  // The page the browser was opened on (opener_page.h): it goes once the
  // screen has come in with the key (the browser has read it by then), or
  // when run() ends.
  std::mutex opener_mu;
  std::optional<OpenerPage> opener;

  ~Impl() { stop_server(); }

  void drop_opener() {
    std::lock_guard<std::mutex> g(opener_mu);
    opener.reset();
  }

  // Stops the transport: the calls in flight get their answers, and a call
  // still unanswered when its grace is over is answered that the program is
  // quitting, as the calls that come during the quit are. None is closed
  // unanswered.
  void stop_server() {
    if (!server) return;
    server->stop(kAnswerGrace, http::Response{.content_type = "application/json",
                                              .body = R"({"err":")" + std::string(kQuittingText) + R"("})"});
  }

  // Queues `fn` for the main thread, unless the loop's end has been asked
  // for: then it is dropped (destroyed here, outside the lock), so callers
  // that keep posting cannot hold the loop up.
  void post(std::function<void()> fn) {
    bool queued = false;
    {
      std::lock_guard<std::mutex> g(loop_mu);
      if (!exit_requested) {
        loop_queue.push_back(std::move(fn));
        queued = true;
      }
    }
    if (queued) loop_cv.notify_one();
  }

  // The program is quitting from here on: reopens and commands are refused
  // first, then other processes are told (on_quit, once), then the loop's
  // end is asked for with `code` (the first code wins). `last`, the quit's
  // own call or menu handler, still runs: queued once the others are told,
  // before the loop can end. With `last`, false (and nothing done) when the
  // program was quitting already.
  bool quit(int code, std::function<void()> last = nullptr) {
    {
      std::lock_guard<std::mutex> g(loop_mu);
      if (last && quitting_locked()) return false;
      quitting = true;
    }
    std::call_once(quit_told, [this] {
      if (builder.on_quit) builder.on_quit();
    });
    {
      std::lock_guard<std::mutex> g(loop_mu);
      if (last && !loop_ended) loop_queue.push_back(std::move(last));
      if (!exit_requested) {
        exit_requested = true;
        exit_code = code;
      }
    }
    loop_cv.notify_one();
    return true;
  }

  // Whether the program is quitting: asked to (App::exit, from its first
  // moment, before anyone is told), or told by the system and about to be
  // (Builder::quit_pending). Under loop_mu.
  bool quitting_locked() const {
    return quitting || (builder.quit_pending && builder.quit_pending());
  }

  // Posts `fn` unless the program is quitting (false then): decided under
  // the queue's lock, so a call posted here runs before the loop ends.
  bool post_unless_quitting(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> g(loop_mu);
      if (quitting_locked()) return false;
      loop_queue.push_back(std::move(fn));
    }
    loop_cv.notify_one();
    return true;
  }

  bool is_quitting() const {
    std::lock_guard<std::mutex> g(loop_mu);
    return quitting_locked();
  }

  std::function<void()> event_job(RunEvent event) {
    return [self = self.lock(), event] {
      App app(self);
      if (self->on_event) self->on_event(app, event);
    };
  }

  void broadcast(std::string frame, http::FrameKind kind = http::FrameKind::Event) {
    if (server) server->broadcast(std::move(frame), kind);
  }

  // The screen's state with its number, "seq": taken before the state is
  // read, so a higher number never holds less. The screen keeps the highest.
  // The stand-ins' sections are read before the windows' lock is taken: a
  // stand-in asked may tell the shell of a change, which takes that lock.
  Json state_json(uint64_t* taken = nullptr) {
    const uint64_t number = state_numbers.fetch_add(1) + 1;
    if (taken) *taken = number;
    Json sections = options.screen.sections ? options.screen.sections() : Json::object();
    Json j;
    j["seq"] = number;
    j["windows"] = Json::array();
    std::lock_guard<std::mutex> g(win_mu);
    for (const auto& w : windows) j["windows"].push_back(window_json(w));
    j["dock_icon"] = dock_icon;
    bool any_tray = false;
    j["trays"] = Json::array();
    for (const auto& t : trays) {
      any_tray = any_tray || t.visible;
      j["trays"].push_back(tray_json(t));
    }
    j["tray_visible"] = any_tray;
    j["screen"] = std::move(sections);
    return j;
  }

  // Changes come from several threads at once (the main thread, the screen's
  // requests, stand-ins). A state numbered below one already sent is
  // dropped: the later one holds its change, and sent after it, it would
  // put the screen back.
  void windows_changed() {
    uint64_t number = 0;
    std::string frame = http::sse_frame("__shell", state_json(&number).dump());
    std::lock_guard<std::mutex> g(publish_mu);
    if (number < last_published) return;
    last_published = number;
    // A stream that has not sent the previous state yet sends this one instead.
    broadcast(std::move(frame), http::FrameKind::Snapshot);
  }

  void window_event(const std::string& label, const char* event) {
    post([self = self.lock(), label, event] {
      App a(self);
      if (self->builder.on_window_event) self->builder.on_window_event(a, label, event);
    });
  }

  // A call on its way to the main thread. Dropped before it ran (the program
  // is quitting), it is answered so.
  struct QueuedCall {
    explicit QueuedCall(Invoke c) : call(std::move(c)) {}
    QueuedCall(const QueuedCall&) = delete;
    QueuedCall& operator=(const QueuedCall&) = delete;
    ~QueuedCall() {
      if (call.reply) call.reply->reject(kQuittingText);
    }
    Invoke call;
  };

  // A call the rules let through: handed to the program on the main thread,
  // unless the program is quitting. A quit command makes it quitting first.
  void deliver(Invoke call) {
    const bool quits = builder.quit_commands.count(call.command) > 0;
    auto queued = std::make_shared<QueuedCall>(std::move(call));
    auto job = [self = self.lock(), queued, quits] {
      // Taken out: from here on the call answers for itself (a Reply left
      // unanswered says so).
      Invoke c = std::move(queued->call);
      queued->call.reply.reset();
      // Queued before the quit began, it does not run once it has: the
      // program is going. The quit's own call runs.
      if (!quits && self->is_quitting()) return c.reply->reject(kQuittingText);
      App app(self);
      bool accepted = false;
      if (self->builder.on_command) accepted = self->builder.on_command(app, c);
      if (!accepted) c.reply->reject("command " + c.command + " not found");
    };
    // Refused, the job is dropped and `queued` answers.
    if (quits) {
      (void)quit(0, std::move(job));
    } else {
      (void)post_unless_quitting(std::move(job));
    }
  }

  std::optional<std::string> screen_action(const Json& body);
};

std::optional<std::string> App::Impl::screen_action(const Json& body) {
  auto action = text_field(body, "action");
  if (!action) return action.error();
  App app(self.lock());
  const std::string& name = *action;
  if (name == "reopen") {
    // A copy that is quitting shows no window: whoever opened it again
    // waits for it to end and starts anew.
    if (!post_unless_quitting(event_job(RunEvent::Reopen))) return std::string(kQuittingText);
  } else if (name == "running") {
    // A start in the background asks only whether this copy runs on.
    if (is_quitting()) return std::string(kQuittingText);
  } else if (name == "focus" || name == "close") {
    auto label = text_field(body, "window");
    if (!label) return label.error();
    if (name == "focus") app.focus(*label);
    window_event(*label, name == "focus" ? kFocused : kCloseRequested);
  } else if (name == "blur") {
    app.focus("");
  } else if (name == "tray") {
    auto id = text_field(body, "id");
    if (!id) return id.error();
    auto event = tray_event_from(body);
    if (!event) return event.error();
    // "press": the press on the item took the focus first, as on the real
    // menu bar. Sent with the click, so both reach the program back to back
    // however slow the screen's requests are.
    auto press = body.find("press");
    if (press != body.end() && !press->is_boolean()) return std::string("field \"press\" must be a boolean");
    if (press != body.end() && press->get<bool>()) app.focus("");
    app.tray_event(*id, *event);
  } else if (name == "menu") {
    auto item = text_field(body, "item");
    if (!item) return item.error();
    app.menu_event(*item);
  } else if (name == "monitors") {
    auto monitors = monitors_from(body);
    if (!monitors) return monitors.error();
    app.set_monitors(std::move(*monitors));
  } else if (name == "quit") {
    app.exit(0);
  } else {
    // The other stand-ins' actions (media keys, Accessibility, ...).
    if (!options.screen.action) return "unknown action";
    return options.screen.action(name, body);
  }
  return std::nullopt;
}

bool App::emit(const std::string& event, const std::string& payload_json) {
  // Event names: letters, digits, '-', '/', ':' and '_', at least one.
  if (event.empty()) return false;
  for (unsigned char ch : event) {
    if (!std::isalnum(ch) && ch != '-' && ch != '/' && ch != ':' && ch != '_') return false;
  }
  {
    std::lock_guard<std::mutex> g(impl_->ev_mu);
    if (impl_->sent.size() >= 4096) impl_->sent.pop_front();
    impl_->sent.push_back({event, payload_json, clock::now()});
  }
  impl_->broadcast(http::sse_frame(event, payload_json));
  return true;
}

std::vector<App::Sent> App::sent() const {
  std::lock_guard<std::mutex> g(impl_->ev_mu);
  return {impl_->sent.begin(), impl_->sent.end()};
}

void App::run_on_main(std::function<void()> fn) { impl_->post(std::move(fn)); }

size_t App::waiting() const {
  std::lock_guard<std::mutex> g(impl_->loop_mu);
  return impl_->loop_queue.size();
}


// Refuses reopening from now on, before anyone is told: a copy that showed
// its window now would be gone a moment later.
void App::exit(int code) { (void)impl_->quit(code); }

void App::raise(RunEvent event) { impl_->post(impl_->event_job(event)); }

bool App::create_window(const WindowState& w) {
  {
    std::lock_guard<std::mutex> g(impl_->win_mu);
    for (const auto& existing : impl_->windows) {
      if (existing.label == w.label) return false;
    }
    impl_->windows.push_back(w);
  }
  impl_->windows_changed();
  return true;
}

std::optional<WindowState> App::window(const std::string& label) const {
  std::lock_guard<std::mutex> g(impl_->win_mu);
  for (const auto& w : impl_->windows) {
    if (w.label == label) return w;
  }
  return std::nullopt;
}

std::vector<WindowState> App::windows() const {
  std::lock_guard<std::mutex> g(impl_->win_mu);
  return impl_->windows;
}

bool App::update_window(const std::string& label, const std::function<void(WindowState&)>& change) {
  bool found = false;
  {
    std::lock_guard<std::mutex> g(impl_->win_mu);
    for (auto& w : impl_->windows) {
      if (w.label == label) {
        change(w);
        found = true;
      }
    }
  }
  if (found) impl_->windows_changed();
  return found;
}

bool App::show(const std::string& label) {
  return update_window(label, [](WindowState& w) {
    if (!w.visible) ++w.show_count;
    w.visible = true;
    w.minimized = false;
  });
}

bool App::hide(const std::string& label) {
  return update_window(label, [](WindowState& w) {
    w.visible = false;
    w.focused = false;
  });
}

bool App::focus(const std::string& label) {
  // "" takes the focus from every window (a click on the desktop).
  if (!label.empty() && !window(label)) return false;
  std::vector<std::string> lost;
  {
    std::lock_guard<std::mutex> g(impl_->win_mu);
    for (auto& w : impl_->windows) {
      if (w.focused && w.label != label) lost.push_back(w.label);
      w.focused = (w.label == label);
      if (w.focused) ++w.focus_count;
    }
  }
  impl_->windows_changed();
  for (const auto& l : lost) impl_->window_event(l, kUnfocused);
  return true;
}

void App::set_dock_icon(bool shown) {
  {
    std::lock_guard<std::mutex> g(impl_->win_mu);
    impl_->dock_icon = shown;
  }
  impl_->windows_changed();
}

bool App::dock_icon() const {
  std::lock_guard<std::mutex> g(impl_->win_mu);
  return impl_->dock_icon;
}

std::optional<std::string> App::create_tray(TrayItem item) {
  if (auto err = check_icon(item.icon_png)) return err;
  {
    std::lock_guard<std::mutex> g(impl_->win_mu);
    for (const auto& t : impl_->trays) {
      if (t.id == item.id) return "a menu-bar item with id \"" + item.id + "\" exists";
    }
    impl_->trays.push_back(std::move(item));
  }
  impl_->windows_changed();
  return std::nullopt;
}

bool App::set_tray_visible(const std::string& id, bool shown) {
  bool found = false;
  {
    std::lock_guard<std::mutex> g(impl_->win_mu);
    for (auto& t : impl_->trays) {
      if (t.id == id) {
        t.visible = shown;
        found = true;
      }
    }
  }
  if (found) impl_->windows_changed();
  return found;
}

std::optional<bool> App::tray_visible(const std::string& id) const {
  std::lock_guard<std::mutex> g(impl_->win_mu);
  for (const auto& t : impl_->trays) {
    if (t.id == id) return t.visible;
  }
  return std::nullopt;
}

bool App::set_menu_text(const std::string& item, const std::string& text) {
  bool found = false;
  {
    std::lock_guard<std::mutex> g(impl_->win_mu);
    for (auto& t : impl_->trays) {
      for (auto& m : t.menu) {
        if (m.id == item) {
          m.text = text;
          found = true;
        }
      }
    }
  }
  if (found) impl_->windows_changed();
  return found;
}

std::vector<MenuItem> App::menu(const std::string& id) const {
  std::lock_guard<std::mutex> g(impl_->win_mu);
  for (const auto& t : impl_->trays) {
    if (t.id == id) return t.menu;
  }
  return {};
}

void App::tray_event(const std::string& id, const TrayEvent& event) {
  auto self = impl_;
  impl_->post([self, id, event] {
    std::function<void(App&, const TrayEvent&)> handler;
    {
      std::lock_guard<std::mutex> g(self->win_mu);
      for (const auto& t : self->trays) {
        if (t.id == id) handler = t.on_tray_event;
      }
    }
    App app(self);
    if (handler) handler(app, event);
  });
}

void App::menu_event(const std::string& item) {
  auto self = impl_;
  bool quits = false;
  {
    std::lock_guard<std::mutex> g(impl_->win_mu);
    for (const auto& t : impl_->trays) {
      for (const auto& m : t.menu) quits = quits || (m.id == item && m.quits);
    }
  }
  auto job = [self, item] {
    std::function<void(App&, const std::string&)> handler;
    {
      std::lock_guard<std::mutex> g(self->win_mu);
      for (const auto& t : self->trays) {
        for (const auto& m : t.menu) {
          if (m.id == item) handler = t.on_menu_event;
        }
      }
    }
    App app(self);
    if (handler) handler(app, item);
  };
  if (quits) {
    (void)impl_->quit(0, std::move(job));
  } else {
    impl_->post(std::move(job));
  }
}

void App::put_managed(std::type_index type, std::any value) {
  std::lock_guard<std::mutex> g(impl_->managed_mu);
  impl_->managed.emplace(type, std::move(value));
}

std::any App::get_managed(std::type_index type) const {
  std::lock_guard<std::mutex> g(impl_->managed_mu);
  auto it = impl_->managed.find(type);
  return it == impl_->managed.end() ? std::any() : it->second;
}

std::optional<Monitor> App::monitor_from_point(double x, double y) const {
  std::lock_guard<std::mutex> g(impl_->win_mu);
  for (const auto& m : impl_->monitors) {
    if (x >= m.x && x < double(m.x) + m.width && y >= m.y && y < double(m.y) + m.height) return m;
  }
  return std::nullopt;
}

void App::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard<std::mutex> g(impl_->win_mu);
  impl_->monitors = std::move(monitors);
}

uint16_t App::port() const { return impl_->server->port(); }
const std::string& App::secret() const { return impl_->routes->secret(); }
std::string App::launch_url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/?key=" + secret();
}

std::expected<App, std::string> build(Builder builder, Context context, Options options) {
  auto impl = std::make_shared<App::Impl>();
  impl->self = impl;
  impl->builder = std::move(builder);
  impl->context = std::move(context);
  impl->options = options;
  impl->windows = impl->context.windows;
  auto server = http::Server::bind(options.port, options.port_attempts, http::Limits{});
  if (!server) return std::unexpected(server.error());
  impl->server = std::move(*server);
  std::weak_ptr<App::Impl> weak = impl;
  impl->routes = std::make_unique<Routes>(
      impl->context, options.assets,
      RouteHooks{
          .deliver = [weak](Invoke call) {
            if (auto self = weak.lock()) self->deliver(std::move(call));
          },
          .state = [weak] { auto self = weak.lock(); return self ? self->state_json() : Json::object(); },
          .action = [weak](const Json& body) -> std::optional<std::string> {
            auto self = weak.lock();
            if (!self) return "the program is ending";
            return self->screen_action(body);
          },
          .came_in = [weak] {
            if (auto self = weak.lock()) self->drop_opener();
          },
      });
  if (options.screen.listen) {
    options.screen.listen([weak] {
      auto self = weak.lock();
      if (!self) return false;
      self->windows_changed();
      return true;
    });
  }
  impl->routes->serve(*impl->server);
  return App(impl);
}

int run(App app, std::function<void(App&, RunEvent)> on_event) {
  auto impl = app.impl();
  impl->on_event = std::move(on_event);

  std::printf("Tessaron is running: %s\n", app.launch_url().c_str());
  std::fflush(stdout);
  // Given a page that holds the link, never the link. Held under its lock
  // from the moment it is written, so the browser coming in at once finds
  // it to remove (a request with the key before that leaves it to the end).
  if (impl->options.open_browser) {
    std::lock_guard<std::mutex> g(impl->opener_mu);
    impl->opener = open_browser(impl->options.browser, app.launch_url());
  }

  if (impl->builder.setup) {
    if (auto err = impl->builder.setup(app)) {
      std::fprintf(stderr, "error while running setup hook: %s\n", err->c_str());
      std::fflush(stderr);
      impl->drop_opener();
      std::_Exit(1);
    }
  }
  if (impl->on_event) impl->on_event(app, RunEvent::Ready);

  while (true) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(impl->loop_mu);
      impl->loop_cv.wait(lock, [&] { return impl->exit_requested || !impl->loop_queue.empty(); });
      if (impl->loop_queue.empty() && impl->exit_requested) {
        impl->loop_ended = true;
        break;
      }
      job = std::move(impl->loop_queue.front());
      impl->loop_queue.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "main-thread task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "main-thread task failed\n");
    }
  }
  if (impl->on_event) impl->on_event(app, RunEvent::Exit);

  // Stopping ends the event streams and lets the answers in flight be
  // written (the answer to "quit_app" among them) before the process ends.
  impl->stop_server();
  impl->drop_opener();
  std::lock_guard<std::mutex> g(impl->loop_mu);
  return impl->exit_code;
}

}  // namespace platform::shell
