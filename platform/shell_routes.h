// The shell's rules: what a request may do, and its answer. The transport
// (http_server.h) brings the requests; the models (shell.cpp) run what the
// rules let through.
//
//   GET  /                 the simulated screen; "?key=SECRET" (the launch
//                          link) sets the key cookie, a wrong key is refused
//   GET  /<path>           the front end's files, with the content security
//                          policy; /favicon.ico is the program's icon
//   POST /ipc/<command>    a command call (key, the window's permission, a
//                          JSON object); the page's calls in their order
//   GET  /events           the event stream (key); "?page=ID" keeps that
//                          page's order state while the stream is open
//   GET  /__shell/state    windows, menu bar and screen sections (key)
//   GET  /__shell/ping     {} (key)
//   POST /__shell/action   a person's action on the simulated screen (key)
//   GET  /version          {"version": "..."} (key)
//
// Every request: Host is 127.0.0.1:PORT or localhost:PORT; an Origin, when
// sent, is the same origin; the key is the X-Tessaron-Key header or the
// tessaron_key cookie. Bodies up to 1 MiB, JSON nested up to 64 levels.
// Refusals are plain text, e.g. 403 "forbidden: missing or wrong key",
// 400 "malformed JSON: nested deeper than 64 levels", 413 "request body too
// large". A refused call gives up its number in the page's order, and so do
// the numbers an admitted call names in X-Tessaron-Gone ("5,9": calls of its
// page that failed on their way).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "assets.h"
#include "http_server.h"
#include "page_order.h"
#include "shell.h"

namespace platform::shell {

struct RouteHooks {
  // Hands an admitted call to the program (the models post it to the main
  // thread).
  std::function<void(Invoke call)> deliver;
  // The state the screen draws: windows, menu bar, sections.
  std::function<Json()> state;
  // A screen action; an error text for a body it cannot use.
  std::function<std::optional<std::string>(const Json& body)> action;
};

class Routes {
 public:
  // Makes the secret of this run.
  Routes(const Context& context, std::span<const assets::Asset> assets, RouteHooks hooks);

  // Answers every request of `server` (which must outlive nothing of this:
  // stop the server before destroying the routes).
  void serve(http::Server& server);
  const std::string& secret() const { return secret_; }

 private:
  void handle(http::Request req, const http::Exchange& ex);
  // Host, Origin and (when `need_key`) the secret; the refusal when one fails.
  std::optional<http::Response> refusal(const http::Request& req, bool need_key) const;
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
  uint16_t port_ = 0;

  std::mutex order_mu_;
  PageOrder order_;
  std::optional<PageOrder::Time> timer_at_;
};

}  // namespace platform::shell
