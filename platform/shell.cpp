/*
 * Runs the app shell as a local HTTP server on 127.0.0.1. Pages load assets, call commands with
 * POST /ipc/<command>, and receive events and window state over a server-sent event stream at
 * /events. Each request is checked for its Host, its Origin and, where needed, the per-run secret.
 * Command calls are posted to a queue that run() drains on the main thread, while the HTTP thread
 * waits on a promise until the command's Reply is resolved or rejected. Windows, the Dock icon,
 * menu-bar items and monitors live in App::Impl under win_mu, and every change sends a fresh
 * "__shell" state frame to all open streams.
 */
#include "shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "clock.h"
#include "screen_hooks.h"
#include "strict_json.h"

namespace platform::shell {
namespace {

using namespace std::chrono_literals;

// A larger body is refused with status 413, and the error handler gives it a readable text.
constexpr size_t kMaxBody = 1 << 20;  // 1 MiB: far above any command's arguments

std::string make_secret() {
  unsigned char bytes[16] = {};
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t got = ::read(fd, bytes, sizeof bytes);
    (void)got;
    ::close(fd);
  }
  std::string out;
  char hex[3];
  // Each of the 16 bytes becomes two lowercase hex digits, making a 32-character secret.
  for (unsigned char b : bytes) {
    // Three characters: two digits and the terminating NUL.
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

// One connected event stream.
struct EventClient {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pending;  // ready-made SSE frames
  // Set by run() at shutdown; the stream's provider then returns false, which ends the response.
  bool closed = false;
};

// Each line of `data` becomes its own "data:" line, and a blank line ends the frame. Example:
// event "x" with data "a\nb" gives "event: x\ndata: a\ndata: b\n\n". Empty data still gives one
// empty data line.
std::string sse_frame(const std::string& event, const std::string& data) {
  std::string out = "event: " + event + "\n";
  size_t start = 0;
  while (true) {
    size_t nl = data.find('\n', start);
    out += "data: " + data.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out + "\n";
}

// Skips spaces and semicolons, compares names exactly, and skips any pair without '='. Returns ""
// when the name is absent. Example: "a=1; tessaron_key=abc" gives "abc" for tessaron_key.
std::string cookie_value(const std::string& cookies, const std::string& name) {
  size_t pos = 0;
  while (pos < cookies.size()) {
    while (pos < cookies.size() && (cookies[pos] == ' ' || cookies[pos] == ';')) ++pos;
    size_t eq = cookies.find('=', pos);
    size_t end = cookies.find(';', pos);
    if (end == std::string::npos) end = cookies.size();
    if (eq != std::string::npos && eq < end && cookies.substr(pos, eq - pos) == name) {
      return cookies.substr(eq + 1, end - eq - 1);
    }
    pos = end;
  }
  return "";
}

// show_count is not part of what the page receives.
Json window_json(const WindowState& w) {
  Json j;
  j["label"] = w.label;
  j["url"] = w.url;
  j["title"] = w.title;
  j["visible"] = w.visible;
  j["minimized"] = w.minimized;
  j["focused"] = w.focused;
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

// Standard base64 with '=' padding. Example: "M" gives "TQ==", and "Ma" gives "TWE=".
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

// The caller must ensure that four bytes exist at `at`; check_icon's size test does so.
uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// What decoding the icon would refuse: not a PNG, or not 44 x 44 8-bit RGBA.
std::optional<std::string> check_icon(std::string_view png) {
  // 33 bytes cover the signature, the IHDR chunk's length and type, its 13 data bytes and its CRC.
  // Width is at 16, height at 20, bit depth at 24 and colour type at 25, where 6 means RGBA.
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
  // The icon goes to the page as a data URL, so no separate request is needed.
  j["icon"] = "data:image/png;base64," + base64(t.icon_png);
  j["icon_as_template"] = t.icon_as_template;
  j["menu_on_left_click"] = t.menu_on_left_click;
  j["menu"] = Json::array();
  // Only each menu item's id and text are sent; the handlers stay in the process.
  for (const auto& m : t.menu) j["menu"].push_back({{"id", m.id}, {"text", m.text}});
  return j;
}

TrayEvent tray_event_from(const Json& body) {
  TrayEvent e;
  // Unknown kinds read as Click, unknown buttons as Left, and any state other than "down" as Up.
  // The rect is taken only when it is an object.
  const std::string kind = body.value("kind", "click");
  e.kind = kind == "double-click" ? TrayEvent::Kind::DoubleClick
           : kind == "enter"      ? TrayEvent::Kind::Enter
           : kind == "move"       ? TrayEvent::Kind::Move
           : kind == "leave"      ? TrayEvent::Kind::Leave
                                  : TrayEvent::Kind::Click;
  const std::string button = body.value("button", "left");
  e.button = button == "right" ? TrayEvent::Button::Right
             : button == "middle" ? TrayEvent::Button::Middle
                                  : TrayEvent::Button::Left;
  e.state = body.value("state", "up") == "down" ? TrayEvent::State::Down : TrayEvent::State::Up;
  if (auto r = body.find("rect"); r != body.end() && r->is_object()) {
    e.rect = {r->value("x", 0.0), r->value("y", 0.0), r->value("width", 0.0), r->value("height", 0.0)};
  }
  return e;
}

}  // namespace

// ---- Reply ----

struct Reply::State {
  std::mutex mu;
  bool answered = false;
  Sink sink;
};

// Copies of a Reply share one State, so the first answer given through any of them is the only one
// delivered.
Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

// After resolve or reject this does nothing. A command dropped without an answer still unblocks
// the HTTP thread waiting on it.
Reply::~Reply() { reject("the command ended without an answer"); }

// The sink is taken out under the lock and called outside it, so a slow or re-entrant sink holds
// no mutex. Later answers are ignored.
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
  std::string secret;
  uint16_t port = 0;
  // A command that no window lists is not restricted per window. handle_ipc checks only commands
  // that some window has been granted.
  std::set<std::string> all_commands;  // union of every window's permissions

  httplib::Server server;
  std::thread server_thread;

  // Main-thread queue.
  std::mutex loop_mu;
  std::condition_variable loop_cv;
  std::deque<std::function<void()>> loop_queue;
  // Only the first exit code is kept.
  bool exit_requested = false;
  int exit_code = 0;
  // Set by run(). Until then, on_main_thread() is false on every thread.
  std::thread::id main_thread;

  // Windows and the Dock icon.
  mutable std::mutex win_mu;
  std::vector<WindowState> windows;
  bool dock_icon = true;
  std::vector<TrayItem> trays;
  mutable std::mutex managed_mu;
  std::map<std::type_index, std::any> managed;
  // Until the screen tells its size.
  std::vector<Monitor> monitors{Monitor{0, 0, 1440, 900, 1}};

  // Event streams.
  std::mutex ev_mu;
  std::vector<std::shared_ptr<EventClient>> clients;
  std::deque<App::Sent> sent;  // guarded by ev_mu

  // Per-page command order.
  std::mutex seq_mu;
  std::condition_variable seq_cv;
  // The sequence number each page's next ordered request must carry; a new page starts at 1.
  std::map<std::string, uint64_t> next_seq;

  std::function<void(App&, RunEvent)> on_event;
  // Lets handlers and posted jobs build an App that owns the Impl, without the Impl owning itself.
  std::weak_ptr<Impl> self;

  ~Impl() {
    // The listening thread may not have started listening yet; stop() only
    // ends a running loop.
    if (server_thread.joinable()) {
      for (int i = 0; i < 2000 && !server.is_running(); ++i) std::this_thread::sleep_for(1ms);
    }
    server.stop();
    if (server_thread.joinable()) {
      // Joining from the listening thread itself would throw, so in that case the thread is
      // detached instead.
      if (server_thread.get_id() == std::this_thread::get_id()) {
        server_thread.detach();
      } else {
        server_thread.join();
      }
    }
  }

  // Jobs run in the order they were posted. The notify comes after unlocking.
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> g(loop_mu);
      loop_queue.push_back(std::move(fn));
    }
    loop_cv.notify_one();
  }

  // A client that already has 1000 unsent frames gets no more, so a stalled stream cannot grow
  // without bound.
  void broadcast(const std::string& frame) {
    std::lock_guard<std::mutex> g(ev_mu);
    for (auto& c : clients) {
      {
        std::lock_guard<std::mutex> cg(c->mu);
        if (c->pending.size() < 1000) c->pending.push_back(frame);
      }
      c->cv.notify_one();
    }
  }

  // tray_visible is true when any tray is visible. The screen's own sections ride along in the
  // same object.
  Json state_json() const {
    Json j;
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
    j["screen"] = screen::sections();
    return j;
  }

  // Every change sends the whole state, never a difference from the last one.
  void windows_changed() { broadcast(sse_frame("__shell", state_json().dump())); }

  // The event is kept as a pointer, so callers pass names with static storage, such as kFocused.
  void window_event(const std::string& label, const char* event) {
    post([self = self.lock(), label, event] {
      App a(self);
      if (self->builder.on_window_event) self->builder.on_window_event(a, label, event);
    });
  }

  bool host_ok(const httplib::Request& req) const {
    const std::string host = req.get_header_value("Host");
    const std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  bool origin_ok(const httplib::Request& req) const {
    // Requests without an Origin header pass this check.
    if (!req.has_header("Origin")) return true;
    const std::string origin = req.get_header_value("Origin");
    const std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }

  // The secret may come either in the header or in the cookie set by serve_asset.
  bool key_ok(const httplib::Request& req) const {
    if (req.get_header_value("X-Tessaron-Key") == secret) return true;
    return cookie_value(req.get_header_value("Cookie"), "tessaron_key") == secret;
  }

  // Host, Origin and the secret; fills `res` with the refusal.
  bool guard(const httplib::Request& req, httplib::Response& res, bool need_key) const {
    // Checks run in the order Host, Origin, then key; the first check that fails answers 403 with
    // its reason.
    if (!host_ok(req)) {
      res.status = 403;
      res.set_content("forbidden: unexpected Host", "text/plain");
      return false;
    }
    if (!origin_ok(req)) {
      res.status = 403;
      res.set_content("forbidden: cross-origin request", "text/plain");
      return false;
    }
    if (need_key && !key_ok(req)) {
      res.status = 403;
      res.set_content("forbidden: missing or wrong key", "text/plain");
      return false;
    }
    return true;
  }

  // Waits until it is this page's turn; returns a function that hands the
  // turn on. Requests without a page id are not ordered.
  std::function<void()> take_turn(const std::string& page, uint64_t seq) {
    // A request carrying sequence number 0 is not ordered either.
    if (page.empty() || seq == 0) return [] {};
    std::unique_lock<std::mutex> lock(seq_mu);
    auto it = next_seq.find(page);
    if (it == next_seq.end()) it = next_seq.emplace(page, 1).first;
    // A request that never comes (the page went away mid-send) must not
    // block the page for good.
    seq_cv.wait_for(lock, 2s, [&] { return next_seq[page] >= seq; });
    // The turn only ever moves forward. Example: a page expecting 1 sends seq 3; that request
    // waits up to 2 s, then proceeds and sets next to 4, after which late requests 1 and 2 go
    // through at once.
    return [this, page, seq] {
      {
        std::lock_guard<std::mutex> g(seq_mu);
        uint64_t& next = next_seq[page];
        if (next < seq + 1) next = seq + 1;
      }
      seq_cv.notify_all();
    };
  }

  // The program's icon (its served name carries a content hash).
  const assets::Asset* icon_asset() const {
    // The first asset whose path starts with /assets/128x128 and ends in .png.
    for (const auto& a : options.assets) {
      std::string_view p = a.path;
      if (p.starts_with("/assets/128x128") && p.ends_with(".png")) return &a;
    }
    return nullptr;
  }

  void handle_ipc(const httplib::Request& req, httplib::Response& res);
  void serve_asset(const httplib::Request& req, httplib::Response& res);
  void serve_events(const httplib::Request& req, httplib::Response& res);
  void install_routes();
};

void App::Impl::handle_ipc(const httplib::Request& req, httplib::Response& res) {
  if (!guard(req, res, true)) return;
  // The command is the path segment after /ipc/ and may be empty.
  const std::string command = req.matches[1];
  std::string window = req.get_header_value("X-Tessaron-Window");
  // A window label that has no permissions entry, the empty label included, is refused.
  auto perm = context.permissions.find(window);
  if (perm == context.permissions.end()) {
    res.status = 403;
    res.set_content("forbidden: unknown window \"" + window + "\"", "text/plain");
    return;
  }
  if (all_commands.count(command) && !perm->second.count(command)) {
    res.status = 403;
    res.set_content("command " + command + " not allowed for window " + window, "text/plain");
    return;
  }
  Invoke call;
  call.command = command;
  call.window = window;
  // With an empty body, args keep their default. The parser's duplicate-key report travels with
  // the call.
  if (!req.body.empty()) {
    auto parsed = strict_json::parse(req.body);
    if (!parsed) {
      res.status = 400;
      res.set_content("malformed JSON: " + parsed.error(), "text/plain");
      return;
    }
    if (!parsed->value.is_object()) {
      res.status = 400;
      res.set_content("the arguments must be a JSON object", "text/plain");
      return;
    }
    call.args = std::move(parsed->value);
    call.duplicate = std::move(parsed->duplicate);
  }

  // The promise is shared with the sink, so it lives until the sink has run, whichever thread
  // answers.
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = answer->get_future();
  call.reply = std::make_shared<Reply>([answer](bool ok, std::string body) { answer->set_value({ok, std::move(body)}); });

  uint64_t seq = 0;
  try {
    // A missing or unparsable sequence number counts as 0, which means unordered.
    seq = std::stoull(req.has_header("X-Tessaron-Seq") ? req.get_header_value("X-Tessaron-Seq") : "0");
  } catch (...) {
    seq = 0;
  }
  auto done_turn = take_turn(req.get_header_value("X-Tessaron-Page"), seq);
  auto self_ptr = self.lock();
  // Posting inside this page's turn makes the main thread run its commands in sequence order. A
  // handler that returns false gets the command rejected as not found.
  post([self_ptr, call = std::move(call)]() mutable {
    App app(self_ptr);
    bool accepted = false;
    if (self_ptr->builder.on_command) accepted = self_ptr->builder.on_command(app, call);
    if (!accepted) call.reply->reject("command " + call.command + " not found");
  });
  // The turn is handed on right after posting, so the page's next command is not held back by this
  // one's answer.
  done_turn();

  // Blocks this server thread until the command is answered.
  auto [ok, body] = future.get();
  std::string out;
  if (ok) {
    // A resolved body is inserted as raw JSON text, so resolve must be given valid JSON. An error
    // message is encoded as a JSON string, with invalid UTF-8 replaced.
    out = "{\"ok\":" + body + "}";
  } else {
    out = "{\"err\":" + Json(body).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
  }
  res.set_content(out, "application/json");
}

void App::Impl::serve_asset(const httplib::Request& req, httplib::Response& res) {
  // Assets need no key. Only Host and Origin are checked.
  if (!guard(req, res, false)) return;
  std::string path = req.path;
  if (path == "/") {
    // A right key on "/" sets the HttpOnly cookie that later calls present. Without a key, the
    // page is served but no cookie is set.
    if (req.has_param("key")) {
      if (req.get_param_value("key") != secret) {
        res.status = 403;
        res.set_content("forbidden: wrong key", "text/plain");
        return;
      }
      res.set_header("Set-Cookie", "tessaron_key=" + secret + "; Path=/; HttpOnly; SameSite=Strict");
    }
    path = "/__screen/screen.html";
  }
  const assets::Asset* a = path == "/favicon.ico" ? icon_asset() : assets::find(options.assets, path);
  if (!a) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->content_type);
  if (!context.csp.empty()) res.set_header("Content-Security-Policy", context.csp);
  res.set_header("X-Content-Type-Options", "nosniff");
  // The header follows the rewritten path, so "/" gets no-cache. Names under /assets/ are cached
  // as immutable.
  res.set_header("Cache-Control", path.starts_with("/assets/") ? "max-age=31536000, immutable" : "no-cache");
}

void App::Impl::serve_events(const httplib::Request& req, httplib::Response& res) {
  if (!guard(req, res, true)) return;
  auto client = std::make_shared<EventClient>();
  {
    std::lock_guard<std::mutex> g(ev_mu);
    clients.push_back(client);
  }
  {
    std::lock_guard<std::mutex> cg(client->mu);
    // A new stream starts with a full state frame before any broadcast arrives.
    client->pending.push_back(sse_frame("__shell", state_json().dump()));
  }
  res.set_header("Cache-Control", "no-cache");
  auto weak = self;
  res.set_chunked_content_provider(
      "text/event-stream",
      [client](size_t, httplib::DataSink& sink) {
        std::unique_lock<std::mutex> lock(client->mu);
        client->cv.wait_for(lock, 15s, [&] { return !client->pending.empty() || client->closed; });
        if (client->closed) return false;
        std::string out;
        if (client->pending.empty()) out = ": keep-alive\n\n";
        while (!client->pending.empty()) {
          out += client->pending.front();
          client->pending.pop_front();
        }
        lock.unlock();
        return sink.write(out.data(), out.size());
      },
      [weak, client](bool) {
        if (auto self = weak.lock()) {
          std::lock_guard<std::mutex> g(self->ev_mu);
          std::erase(self->clients, client);
        }
      });
}

void App::Impl::install_routes() {
  // Each open event stream holds a thread, and so does each call waiting
  // for its answer.
  server.new_task_queue = [] { return new httplib::ThreadPool(24); };
  server.set_payload_max_length(kMaxBody);
  server.set_tcp_nodelay(true);
  // Without SO_REUSEPORT: a second instance must find the port taken and
  // move on, not share it.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // Lets one browser connection carry a very large number of requests.
  server.set_keep_alive_max_count(100000);
  // Only empty bodies are filled. Example: a 413 gets "request body too large", and other codes
  // get "request refused (<code>)".
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      std::string text = res.status == 413 ? "request body too large" : "request refused (" + std::to_string(res.status) + ")";
      res.set_content(text, "text/plain");
    }
  });
  server.Post(R"(/ipc/([^/]*))", [this](const httplib::Request& req, httplib::Response& res) { handle_ipc(req, res); });
  server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { serve_events(req, res); });
  server.Get("/__shell/state", [this](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res, true)) return;
    res.set_content(state_json().dump(), "application/json");
  });
  server.Get("/__shell/ping", [this](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res, true)) return;
    res.set_content("{}", "application/json");
  });
  // The simulated screen's user actions: the Dock icon (reopen), a window
  // frame clicked (focus) or closed, a click outside every window (blur),
  // the menu-bar item clicked (tray) and a menu item chosen (menu), the
  // screen's size (monitors).
  server.Post("/__shell/action", [this](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res, true)) return;
    // Parsing without exceptions gives a discarded value on bad input, which fails the object
    // test.
    auto body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      res.set_content("malformed JSON", "text/plain");
      return;
    }
    std::string action = body.value("action", "");
    std::string label = body.value("window", "");
    App app(self.lock());
    if (action == "reopen") {
      app.raise(RunEvent::Reopen);
    } else if (action == "focus") {
      app.focus(label);
      window_event(label, kFocused);
    } else if (action == "blur") {
      app.focus("");
    } else if (action == "close") {
      window_event(label, kCloseRequested);
    } else if (action == "tray") {
      app.tray_event(body.value("id", ""), tray_event_from(body));
    } else if (action == "menu") {
      app.menu_event(body.value("item", ""));
    } else if (action == "monitors" && body.contains("monitors") && body["monitors"].is_array()) {
      std::vector<Monitor> monitors;
      for (const auto& m : body["monitors"]) {
        if (!m.is_object()) continue;
        monitors.push_back({m.value("x", 0), m.value("y", 0), m.value("width", 0u), m.value("height", 0u),
                            m.value("scale", 1.0)});
      }
      app.set_monitors(std::move(monitors));
    } else if (action == "quit") {
      app.exit(0);
    } else if (auto err = screen::run_action(action, body)) {
      // The other stand-ins' actions (media keys, Accessibility, ...).
      res.status = 400;
      res.set_content(*err, "text/plain");
      return;
    }
    res.set_content("{}", "application/json");
  });
  // The program's version for the About page: read-only, beside the bridge
  // (not a command, so the command table stays as it is).
  server.Get("/version", [this](const httplib::Request& req, httplib::Response& res) {
    if (!guard(req, res, true)) return;
    res.set_content(Json{{"version", context.version}}.dump(), "application/json");
  });
  // Registered last, so the specific GET routes above are matched first.
  server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve_asset(req, res); });
}

// Example: "tray:click" is accepted, while "a b" and "" are refused. The payload text is not
// checked.
bool App::emit(const std::string& event, const std::string& payload_json) {
  // Event names: letters, digits, '-', '/', ':' and '_', at least one.
  if (event.empty()) return false;
  for (unsigned char ch : event) {
    if (!std::isalnum(ch) && ch != '-' && ch != '/' && ch != ':' && ch != '_') return false;
  }
  {
    std::lock_guard<std::mutex> g(impl_->ev_mu);
    // Keeps the latest 4096 events, dropping the oldest first.
    if (impl_->sent.size() >= 4096) impl_->sent.pop_front();
    impl_->sent.push_back({event, payload_json, clock::now()});
  }
  impl_->broadcast(sse_frame(event, payload_json));
  return true;
}

std::vector<App::Sent> App::sent() const {
  std::lock_guard<std::mutex> g(impl_->ev_mu);
  return {impl_->sent.begin(), impl_->sent.end()};
}

void App::run_on_main(std::function<void()> fn) { impl_->post(std::move(fn)); }

// Compares with the id that run() stored.
bool App::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

// The loop in run() finishes the jobs already queued before it stops.
void App::exit(int code) {
  {
    std::lock_guard<std::mutex> g(impl_->loop_mu);
    if (!impl_->exit_requested) {
      impl_->exit_requested = true;
      impl_->exit_code = code;
    }
  }
  impl_->loop_cv.notify_one();
}

void App::raise(RunEvent event) {
  auto self = impl_;
  impl_->post([self, event] {
    App app(self);
    if (self->on_event) self->on_event(app, event);
  });
}

// A label that already exists is refused, and nothing is broadcast.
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

// `change` runs while win_mu is held, so it must not call App methods that take win_mu. Every
// window with the label is changed.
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
    // show_count counts only changes from hidden to visible.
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
  // Windows that lose the focus get Unfocused after the broadcast. The window that gains it gets
  // nothing here; the "focus" action posts Focused itself.
  std::vector<std::string> lost;
  {
    std::lock_guard<std::mutex> g(impl_->win_mu);
    for (auto& w : impl_->windows) {
      if (w.focused && w.label != label) lost.push_back(w.label);
      w.focused = (w.label == label);
    }
  }
  // Broadcasts even when no window's focus changed.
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

// The icon is checked before the id, and both refusals come back as text. nullopt means the item
// was added.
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

// Every tray with the id is updated. The result says whether any was found.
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

// Every item with this id, in every tray, gets the text.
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

// The handler is looked up when the job runs and copied out of the lock before it is called, so it
// may call App methods that take win_mu.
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

// If several trays list the item, the last one's handler wins.
void App::menu_event(const std::string& item) {
  auto self = impl_;
  impl_->post([self, item] {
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
  });
}

void App::put_managed(std::type_index type, std::any value) {
  std::lock_guard<std::mutex> g(impl_->managed_mu);
  // emplace keeps the first value stored for a type; a later put does not replace it.
  impl_->managed.emplace(type, std::move(value));
}

std::any App::get_managed(std::type_index type) const {
  std::lock_guard<std::mutex> g(impl_->managed_mu);
  auto it = impl_->managed.find(type);
  // An empty any means nothing is stored for the type.
  return it == impl_->managed.end() ? std::any() : it->second;
}

std::optional<Monitor> App::monitor_from_point(double x, double y) const {
  std::lock_guard<std::mutex> g(impl_->win_mu);
  for (const auto& m : impl_->monitors) {
    // Bounds are half-open. With the initial 1440 x 900 monitor, x = 1440 lies outside it.
    if (x >= m.x && x < double(m.x) + m.width && y >= m.y && y < double(m.y) + m.height) return m;
  }
  return std::nullopt;
}

void App::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard<std::mutex> g(impl_->win_mu);
  impl_->monitors = std::move(monitors);
}

uint16_t App::port() const { return impl_->port; }
const std::string& App::secret() const { return impl_->secret; }
// Opening this URL sets the key cookie through serve_asset.
std::string App::launch_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?key=" + impl_->secret;
}

// Wires the Impl together, installs the routes, then binds a port. Port 0 takes any free port.
// Otherwise it tries port, port+1, and so on for port_attempts ports, stopping past 65535. With
// 1420 and 3 attempts, it tries 1420 to 1422.
std::expected<App, std::string> build(Builder builder, Context context, Options options) {
  auto impl = std::make_shared<App::Impl>();
  impl->self = impl;
  impl->builder = std::move(builder);
  impl->context = std::move(context);
  // Copied rather than moved, because `options` is read again below.
  impl->options = options;
  impl->secret = make_secret();
  impl->windows = impl->context.windows;
  for (const auto& [label, cmds] : impl->context.permissions) impl->all_commands.insert(cmds.begin(), cmds.end());
  impl->install_routes();
  // The listener returns false once the Impl is gone, and true while it still refreshes the state.
  screen::add_listener([weak = std::weak_ptr<App::Impl>(impl)] {
    auto self = weak.lock();
    if (!self) return false;
    self->windows_changed();
    return true;
  });
  bool bound = false;
  if (options.port == 0) {  // any free port (tests)
    int p = impl->server.bind_to_any_port("127.0.0.1");
    if (p > 0) {
      impl->port = static_cast<uint16_t>(p);
      bound = true;
    }
  }
  for (int i = 0; i < options.port_attempts && !bound && options.port != 0; ++i) {
    int p = options.port + i;
    if (p > 65535) break;
    if (impl->server.bind_to_port("127.0.0.1", p)) {
      impl->port = static_cast<uint16_t>(p);
      bound = true;
    }
  }
  if (!bound) {
    return std::unexpected("no free port on 127.0.0.1 from " + std::to_string(options.port) + " to " +
                           std::to_string(options.port + options.port_attempts - 1));
  }
  auto* raw = impl.get();
  // The thread holds a raw pointer; the Impl's destructor stops and joins it before the members go
  // away.
  impl->server_thread = std::thread([raw] { raw->server.listen_after_bind(); });
  return App(impl);
}

namespace {

void open_in_browser(const std::string& url) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Does nothing without an X11 or Wayland display, or without xdg-open. The parent does not wait
  // for the child.
  if (!(display && *display) && !(wayland && *wayland)) return;
  if (::access("/usr/bin/xdg-open", X_OK) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execl("/usr/bin/xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

}  // namespace

// The main-thread loop. It records this thread, prints the launch URL, runs setup, raises Ready
// directly, then runs posted jobs until exit() and the queue is empty.
int run(App app, std::function<void(App&, RunEvent)> on_event) {
  auto impl = app.impl();
  impl->main_thread = std::this_thread::get_id();
  impl->on_event = std::move(on_event);

  std::printf("Tessaron is running: %s\n", app.launch_url().c_str());
  std::fflush(stdout);
  if (impl->options.open_browser) open_in_browser(app.launch_url());

  if (impl->builder.setup) {
    if (auto err = impl->builder.setup(app)) {
      std::fprintf(stderr, "error while running setup hook: %s\n", err->c_str());
      std::fflush(stderr);
      // _Exit ends the process at once, without destructors or atexit handlers.
      std::_Exit(1);
    }
  }
  if (impl->on_event) impl->on_event(app, RunEvent::Ready);

  while (true) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(impl->loop_mu);
      impl->loop_cv.wait(lock, [&] { return impl->exit_requested || !impl->loop_queue.empty(); });
      // The loop stops only once the queue is empty, so jobs posted before exit() still run.
      if (impl->loop_queue.empty() && impl->exit_requested) break;
      job = std::move(impl->loop_queue.front());
      impl->loop_queue.pop_front();
    }
    // A job that throws is reported on stderr, and the loop goes on.
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "main-thread task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "main-thread task failed\n");
    }
  }
  // Exit is raised directly, after the last job has run.
  if (impl->on_event) impl->on_event(app, RunEvent::Exit);

  // Close the event streams, then the server.
  {
    std::lock_guard<std::mutex> g(impl->ev_mu);
    // Marking each client closed makes its waiting provider end the stream.
    for (auto& c : impl->clients) {
      std::lock_guard<std::mutex> cg(c->mu);
      c->closed = true;
      c->cv.notify_all();
    }
  }
  // Stopping lets the requests in flight finish (the answer to "quit_app"
  // among them) before the process ends.
  impl->server.stop();
  if (impl->server_thread.joinable()) impl->server_thread.join();
  // exit_code is read under the lock it was written under.
  std::lock_guard<std::mutex> g(impl->loop_mu);
  return impl->exit_code;
}

}  // namespace platform::shell
