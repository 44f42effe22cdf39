#include "platform/shell/shell_routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <variant>

#include "platform/base/strict_json.h"

namespace platform::shell {
namespace {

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
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

http::Response text(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

http::Response json_text(std::string body) {
  http::Response r;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// The page a call or an event stream names; "" for none.
std::string page_of(const http::Request& req) {
  return req.method == "GET" ? req.param("page").value_or("") : req.header("X-Tessaron-Page");
}

// X-Tessaron-Seq as a number; 0 (not ordered) when absent or not a number.
uint64_t seq_of(const http::Request& req) {
  const std::string s = req.header("X-Tessaron-Seq");
  uint64_t seq = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seq);
  return ec == std::errc() && end == s.data() + s.size() ? seq : 0;
}

// A repeated field as a screen action names it: "action", "monitors[0].x".
std::string field_name(const strict_json::Duplicate& repeat) {
  std::string name;
  for (const auto& step : repeat.path.steps()) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      name += (name.empty() ? "" : ".") + *key;
    } else {
      name += "[" + std::to_string(std::get<size_t>(step)) + "]";
    }
  }
  return name + (name.empty() ? "" : ".") + repeat.key;
}

PageOrder::Time now() { return std::chrono::steady_clock::now().time_since_epoch(); }

// True when the texts are equal, in a time that does not depend on where
// they differ: a guess sharing a longer start with the key is answered no
// sooner than any other. (The key's length, 32, is no secret.)
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Routes::Routes(const Context& context, std::span<const assets::Asset> assets, RouteHooks hooks,
               PageOrder::Limits order)
    : context_(context), assets_(assets), secret_(make_secret()), hooks_(std::move(hooks)), order_(order) {
  for (const auto& [label, cmds] : context_.permissions) all_commands_.insert(cmds.begin(), cmds.end());
}

void Routes::serve(http::Server& server) {
  server_ = &server;
  const std::string port = std::to_string(server.port());
  hosts_ = {"127.0.0.1:" + port, "localhost:" + port};
  origins_ = {"http://" + hosts_[0], "http://" + hosts_[1]};
  server.start([this](http::Request req, http::Exchange ex) { handle(std::move(req), ex); },
               [this](const http::Request& head) { return judge(head); });
}

bool Routes::has_key(const http::Request& req) const {
  if (same_secret(req.header("X-Tessaron-Key"), secret_)) return true;
  // A page's EventSource cannot set a header: the stream alone takes the
  // key in its address.
  return req.method == "GET" && req.path == "/events" && same_secret(req.param("key").value_or(""), secret_);
}

http::Verdict Routes::judge(const http::Request& req) {
  const std::string& path = req.path;
  const bool get = req.method == "GET";
  const bool ipc = req.method == "POST" && path.starts_with("/ipc/");
  const bool action = req.method == "POST" && path == "/__shell/action";
  const bool keyed = ipc || action ||
                     (get && (path == "/events" || path == "/__shell/state" || path == "/__shell/ping" || path == "/version"));
  http::Verdict v;
  if (!get && !ipc && !action) {
    v.refusal = text(404, "request refused (404)");
    return v;
  }
  const bool key = has_key(req);
  v.refusal = refusal(req, keyed && !key);
  // Checked after the key: a client without it learns nothing more here.
  if (!v.refusal && (ipc || path == "/events") && !PageOrder::valid_id(page_of(req))) {
    v.refusal = text(400, "page id longer than " + std::to_string(PageOrder::kMaxIdBytes) + " bytes");
  }
  v.takes_body = ipc || action;
  v.trusted = !v.refusal && key;
  if (!v.refusal && hooks_.came_in && !came_in_.load(std::memory_order_relaxed)) {
    const bool launch_link = get && path == "/" && same_secret(req.param("key").value_or(""), secret_);
    if ((key || launch_link) && !came_in_.exchange(true)) hooks_.came_in();
  }
  return v;
}

void Routes::give_up_number(const http::Request& req) {
  const std::string page = page_of(req);
  const uint64_t seq = page.empty() ? 0 : seq_of(req);
  if (seq == 0) return;
  std::vector<PageOrder::Call> calls;
  {
    std::lock_guard<std::mutex> g(order_mu_);
    calls = order_.release(page, seq, now());
  }
  run(std::move(calls));
}

std::optional<http::Response> Routes::refusal(const http::Request& req, bool key_missing) const {
  const std::string host = req.header("Host");
  if (host != hosts_[0] && host != hosts_[1]) return text(403, "forbidden: unexpected Host");
  if (req.has_header("Origin")) {
    const std::string origin = req.header("Origin");
    if (origin != origins_[0] && origin != origins_[1]) return text(403, "forbidden: cross-origin request");
  }
  if (key_missing) return text(403, "forbidden: missing or wrong key");
  return std::nullopt;
}

// Only what judge() let through comes here.
void Routes::handle(http::Request req, const http::Exchange& ex) {
  const std::string& path = req.path;
  if (req.method == "POST" && path.starts_with("/ipc/")) return ipc(req, ex);
  if (req.body_too_large) return ex.respond(text(413, "request body too large"));
  if (req.method == "POST") return action(req, ex);
  if (path == "/events") return events(req, ex);
  if (path == "/__shell/state" || path == "/__shell/ping" || path == "/version") {
    if (path == "/__shell/state") return ex.respond(json_text(hooks_.state().dump()));
    if (path == "/__shell/ping") return ex.respond(json_text("{}"));
    // The program's version for the About page: read-only, beside the
    // bridge (not a command, so the command table stays as it is).
    return ex.respond(json_text(Json{{"version", context_.version}}.dump()));
  }
  asset(req, ex);
}

void Routes::ipc(const http::Request& req, const http::Exchange& ex) {
  const std::string page = page_of(req);
  const uint64_t seq = page.empty() ? 0 : seq_of(req);
  auto refuse = [&](int status, std::string body) {
    give_up_number(req);
    ex.respond(text(status, std::move(body)));
  };
  if (req.body_too_large) return refuse(413, "request body too large");
  if (seq != 0 && req.has_header("X-Tessaron-Gone")) {
    // Calls of this page that failed on their way: the calls after them
    // need not wait for them.
    std::vector<PageOrder::Call> calls;
    {
      std::lock_guard<std::mutex> g(order_mu_);
      calls = order_.give_up(page, req.header("X-Tessaron-Gone"), now());
    }
    run(std::move(calls));
  }
  const std::string command = req.path.substr(5);
  const std::string window = req.header("X-Tessaron-Window");
  auto perm = context_.permissions.find(window);
  if (perm == context_.permissions.end()) return refuse(403, "forbidden: unknown window \"" + window + "\"");
  if (all_commands_.count(command) && !perm->second.count(command)) {
    return refuse(403, "command " + command + " not allowed for window " + window);
  }
  Invoke call;
  call.command = command;
  call.window = window;
  if (!req.body.empty()) {
    auto parsed = strict_json::parse(req.body, kMaxBodyValues);
    if (!parsed) return refuse(400, "malformed JSON: " + parsed.error());
    if (!parsed->value.is_object()) return refuse(400, "the arguments must be a JSON object");
    call.args = std::move(parsed->value);
    call.duplicates = std::move(parsed->duplicates);
  }
  // The answer is written when it is ready; nobody waits for it.
  call.reply = std::make_shared<Reply>([ex](bool ok, std::string body) {
    ex.respond(json_text(ok ? "{\"ok\":" + body + "}"
                            : "{\"err\":" + Json(body).dump(-1, ' ', false, Json::error_handler_t::replace) + "}"));
  });
  PageOrder::Call deliver = [this, call = std::move(call)]() mutable { hooks_.deliver(std::move(call)); };
  if (seq == 0) return deliver();  // not numbered: not ordered
  std::vector<PageOrder::Call> calls;
  {
    std::lock_guard<std::mutex> g(order_mu_);
    calls = order_.arrive(page, seq, std::move(deliver), now());
  }
  run(std::move(calls));
}

void Routes::events(const http::Request& req, const http::Exchange& ex) {
  const std::string page = page_of(req);
  if (!page.empty()) {
    std::vector<PageOrder::Call> calls;
    {
      std::lock_guard<std::mutex> g(order_mu_);
      calls = order_.stream_opened(page, now());
    }
    run(std::move(calls));
  }
  http::Response head;
  head.headers.emplace_back("Cache-Control", "no-cache");
  ex.open_stream(std::move(head), [this] { return http::sse_frame("__shell", hooks_.state().dump()); }, [this, page] {
    if (page.empty()) return;
    std::vector<PageOrder::Call> calls;
    {
      std::lock_guard<std::mutex> g(order_mu_);
      calls = order_.stream_closed(page, now());
    }
    run(std::move(calls));
  });
}

// The simulated screen's user actions: the Dock icon (reopen), a window
// frame clicked (focus) or closed, a click outside every window (blur), the
// menu-bar item clicked (tray) and a menu item chosen (menu), the screen's
// size (monitors), and the other stand-ins' actions.
void Routes::action(const http::Request& req, const http::Exchange& ex) {
  auto parsed = strict_json::parse(req.body, kMaxBodyValues);
  if (!parsed) {
    // Past a limit the refusal says which; a parser's message is no help to
    // the screen.
    if (strict_json::depth(req.body) > strict_json::kMaxDepth ||
        strict_json::values(req.body, kMaxBodyValues) > kMaxBodyValues) {
      return ex.respond(text(400, "malformed JSON: " + parsed.error()));
    }
    return ex.respond(text(400, "malformed JSON"));
  }
  if (!parsed->value.is_object()) return ex.respond(text(400, "malformed JSON"));
  // Which of two values a person meant is anyone's guess: nothing is done.
  if (!parsed->duplicates.empty()) {
    return ex.respond(text(400, "field \"" + field_name(parsed->duplicates.front()) + "\" is given twice"));
  }
  std::optional<std::string> err;
  try {
    err = hooks_.action(parsed->value);
  } catch (const std::exception& e) {
    // A stand-in's handler that read a field of the wrong type.
    err = std::string("malformed action: ") + e.what();
  }
  if (err) return ex.respond(text(400, std::move(*err)));
  ex.respond(json_text("{}"));
}

void Routes::asset(const http::Request& req, const http::Exchange& ex) {
  std::string path = req.path;
  http::Response res;
  if (path == "/") {
    // The launch link: the page keeps the key itself (its tab, its origin)
    // and sends it with every request; nothing is left with the browser
    // that it would send to another port of this host.
    if (auto key = req.param("key"); key && !same_secret(*key, secret_)) {
      return ex.respond(text(403, "forbidden: wrong key"));
    }
    path = "/__screen/screen.html";
  }
  const assets::Asset* a = nullptr;
  if (path == "/favicon.ico") {
    // The program's icon (its served name carries a content hash).
    for (const auto& candidate : assets_) {
      std::string_view p = candidate.path;
      if (p.starts_with("/assets/128x128") && p.ends_with(".png")) a = &candidate;
    }
  } else {
    a = assets::find(assets_, path);
  }
  if (!a) return ex.respond(text(404, "not found"));
  res.content_type = a->content_type;
  res.body.assign(reinterpret_cast<const char*>(a->data), a->size);
  if (!context_.csp.empty()) res.headers.emplace_back("Content-Security-Policy", context_.csp);
  // The shell's own: framed by the program's pages alone (a browser
  // enforces each policy it is sent). The older header for a browser that
  // knows no frame-ancestors.
  res.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'self'");
  res.headers.emplace_back("X-Frame-Options", "SAMEORIGIN");
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("Cache-Control", path.starts_with("/assets/") ? "max-age=31536000, immutable" : "no-cache");
  ex.respond(std::move(res));
}

void Routes::run(std::vector<PageOrder::Call> calls) {
  for (auto& call : calls) call();
  arm_timer();
}

void Routes::arm_timer() {
  std::optional<PageOrder::Time> due;
  {
    std::lock_guard<std::mutex> g(order_mu_);
    due = order_.next_deadline();
    if (!due || (timer_at_ && *timer_at_ <= *due)) return;
    timer_at_ = due;
  }
  auto delay = std::chrono::ceil<std::chrono::milliseconds>(*due - now());
  server_->after(std::max(delay, std::chrono::milliseconds(0)), [this] {
    std::vector<PageOrder::Call> calls;
    {
      std::lock_guard<std::mutex> g(order_mu_);
      timer_at_.reset();
      calls = order_.expire(now());
    }
    run(std::move(calls));
  });
}

}  // namespace platform::shell
