// The shell's rules: what a request may do, and its answer. The transport
// (http_server.h) brings the requests; the models (shell.cpp) run what the
// rules let through.
//
//   GET  /                 the simulated screen; "?key=SECRET" (the launch
//                          link) is the key the page keeps, a wrong one is
//                          refused
//   GET  /<path>           the front end's files, with the content security
//                          policy; /favicon.ico is the program's icon
//   POST /ipc/<command>    a command call (key, the window's permission, a
//                          JSON object); the page's calls in their order
//   GET  /events           the event stream (key, also as "?key="); "?page=ID"
//                          keeps that page's order state while the stream
//                          is open
//   GET  /__shell/state    windows, menu bar and screen sections (key)
//   GET  /__shell/ping     {} (key)
//   POST /__shell/action   a person's action on the simulated screen (key)
//   GET  /version          {"version": "..."} (key)
//
// Every page and file served may be framed by the program's own pages
// alone ("X-Frame-Options: SAMEORIGIN" and a second policy of the shell's,
// "frame-ancestors 'self'", beside the program's own): a tab that came in
// with the key keeps it, and another user's page on another port of this
// host, opened in that tab, would otherwise show the screen in a frame,
// keyed, under its own clicks.
//
// Every request is judged on its header, before any body is read: Host is
// 127.0.0.1:PORT or localhost:PORT; an Origin, when sent, is the same
// origin; the key (where the route needs it) is the X-Tessaron-Key header,
// or for /events alone its "?key=" (a page's EventSource sets no header),
// compared in constant time. No cookie counts: a browser sends a host's
// cookies to every port of it, so another local user's page on this host
// would get them. Other methods and POST targets get 404 "request refused
// (404)"; a page id (the
// X-Tessaron-Page of a call, the "?page=" of /events) longer than 64 bytes
// gets 400 "page id longer than 64 bytes" (the front end's are 24). Such a
// refusal closes the connection. Only the two POST routes read a body (up to
// 1 MiB, JSON nested up to 64 levels and holding at most kMaxBodyValues
// values); a body sent to any other route is 413. A request with the right key is trusted: under a crowd at the
// connection cap the connections without it make way first (http_server.h).
// Refusals are plain text, e.g. 403 "forbidden: missing or wrong key",
// 400 "malformed JSON: nested deeper than 64 levels",
// 400 "field \"action\" is given twice" (a screen action with a key given
// twice anywhere in it does nothing; "monitors[0].x" names a nested one),
// 400 "malformed JSON: more than 10000 values", 413 "request body too large".
//
// The order of a page's calls (page_order.h) belongs to the page, which
// holds the key: a request refused on its header never reaches it (it makes
// no page and gives up no number), so whatever clients without the key send,
// a page's numbered calls go on as soon as unnumbered ones. An admitted call
// that is refused later (its window's permission, its body) gives up its
// number, and so do the numbers an admitted call names in X-Tessaron-Gone
// ("5,9": calls of its page that failed on their way).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "platform/shell/assets.h"
#include "platform/shell/http_server.h"
#include "platform/shell/page_order.h"
#include "platform/shell/shell.h"

namespace platform::shell {

// The values a body may hold (strict_json::values): far more than any page
// sends (its largest call holds a few dozen), and few enough that parsed
// they take at most about 1.3 MB beyond their text, where a 1 MiB body of
// tiny values would take about 14 MB.
inline constexpr size_t kMaxBodyValues = 10'000;

struct RouteHooks {
  // Hands an admitted call to the program (the models post it to the main
  // thread).
  std::function<void(Invoke call)> deliver;
  // The state the screen draws: windows, menu bar, sections.
  std::function<Json()> state;
  // A screen action; an error text for a body it cannot use.
  std::function<std::optional<std::string>(const Json& body)> action;
  // Once, on the transport's thread, for the first request let in with the
  // right key (the launch link "/?key=" among them): the screen has come
  // in. May be empty.
  std::function<void()> came_in;
};

class Routes {
 public:
  // Makes the secret of this run. `order` bounds the pages' order state.
  Routes(const Context& context, std::span<const assets::Asset> assets, RouteHooks hooks,
         PageOrder::Limits order = {});

  // Answers every request of `server` (which must outlive nothing of this:
  // stop the server before destroying the routes).
  void serve(http::Server& server);
  const std::string& secret() const { return secret_; }

 private:
  // The verdict on a request's header (the transport's judge).
  http::Verdict judge(const http::Request& head);
  void handle(http::Request req, const http::Exchange& ex);
  // Host, Origin, then the key where the route needs one and it is
  // missing; the refusal when one fails.
  std::optional<http::Response> refusal(const http::Request& req, bool key_missing) const;
  // The right key in the header (or the address of /events), compared in
  // constant time.
  bool has_key(const http::Request& req) const;
  // An admitted call that is refused gives its number up: the page's next
  // call need not wait.
  void give_up_number(const http::Request& req);
  void ipc(const http::Request& req, const http::Exchange& ex);
  void events(const http::Request& req, const http::Exchange& ex);
  void action(const http::Request& req, const http::Exchange& ex);
  void asset(const http::Request& req, const http::Exchange& ex);

  // The page order's steps; the calls they hand back run outside the lock.
  void run(std::vector<PageOrder::Call> calls);
  void arm_timer();

  const Context& context_;
  std::span<const assets::Asset> assets_;
  std::string secret_;
  RouteHooks hooks_;
  std::set<std::string> all_commands_;  // every window's permissions together
  http::Server* server_ = nullptr;
  std::array<std::string, 2> hosts_;    // the Host values accepted
  std::array<std::string, 2> origins_;  // the Origin values accepted

  std::atomic<bool> came_in_{false};  // hooks_.came_in has been called

  std::mutex order_mu_;
  PageOrder order_;
  std::optional<PageOrder::Time> timer_at_;
};

}  // namespace platform::shell
