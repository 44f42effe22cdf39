// The application's side of the fan helper: requests, status, modes,
// installation with administrator rights and the watcher.
#include "helper_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "helper.h"
#include "helper_text.h"
#include "utf8.h"
#include "platform/base/clock.h"
#include "platform/base/fd.h"
#include "platform/base/thread_name.h"
#include "platform/mac/executable.h"
#include "platform/mac/spawn.h"
#include "platform/mac/system_paths.h"

namespace helper {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNotRunning = "помощник не запущен";
constexpr const char* kNoAnswer = "нет ответа";
// A Mac's socket path is short; the simulated Mac's lies in its folder,
// which may be too deep for a socket address.
constexpr const char* kSocketPathTooLong = "the helper's socket path in the simulated Mac is too long (at most 107 bytes): set TMPDIR to a shorter folder";
static_assert(sizeof(sockaddr_un::sun_path) == 108);

std::string system_path(const char* path) { return platform::system_paths::resolve(path).string(); }

// The daemon's socket address; never one cut short, which would be another
// socket.
Result<sockaddr_un> socket_address() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = system_path(kSocketPath);
  if (path.size() >= sizeof addr.sun_path) return Err(kSocketPathTooLong);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// A path as a shell word: as it is when it needs no quoting.
std::string shell_word(std::string_view path) {
  for (char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("/._-+").find(c) != std::string_view::npos;
    if (!plain) return shell_quote(path);
  }
  return std::string(path);
}

}  // namespace

namespace {

// The whole exchange, from connecting to the reply's end: a daemon that
// trickles its answer (a byte now and then, never the line's end) gives up
// the fan-mode lock and its caller within this time as one that says nothing.
constexpr platform::clock::Duration kExchangeLimit = 20s;
constexpr platform::clock::Duration kSendLimit = 3s;
// How long one wait to connect lasts before the deadline is looked at again.
constexpr platform::clock::Duration kConnectTurn = 50ms;

// Sets the socket's time-out `option` (SO_RCVTIMEO, SO_SNDTIMEO) to `limit`,
// at least 1 ms (0 would mean none).
bool set_time_out(int fd, int option, platform::clock::Duration limit) {
  const int64_t us = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count(), 1000);
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

Result<Reply> exchange(std::string_view line) {
  const platform::clock::Instant deadline = platform::clock::now() + kExchangeLimit;
  // Before each send and receive: the time left, as that call's time-out;
  // none left ends the exchange as a time-out of the call would.
  const auto limit_next = [&](int fd, int option, platform::clock::Duration most) -> Result<void> {
    const platform::clock::Duration left = deadline - platform::clock::now();
    if (left <= platform::clock::Duration::zero()) return Err(error::Error::from_errno(EAGAIN));
    if (!set_time_out(fd, option, std::min(left, most))) return Err(error::Error::from_errno(errno));
    return {};
  };

  sockaddr_un addr = TRY(socket_address());
  platform::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return Err(kNotRunning);
  // A daemon that does not accept (stopped, its backlog full) holds up a
  // connect as long as the socket's send time-out allows: it waits in short
  // turns, each bounded by what is left of the deadline, and one that never
  // got in by the deadline is a daemon not running.
  for (;;) {
    if (!limit_next(sock.get(), SO_SNDTIMEO, kConnectTurn)) return Err(kNotRunning);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno != EAGAIN && errno != EINTR) return Err(kNotRunning);
  }

  std::string out = std::string(line) + "\n";
  std::string_view rest = out;
  while (!rest.empty()) {
    TRY(limit_next(sock.get(), SO_SNDTIMEO, kSendLimit));
    ssize_t n = ::send(sock.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(error::Error::from_errno(errno));
    if (n == 0) return Err("failed to write whole buffer");
    rest.remove_prefix(static_cast<size_t>(n));
  }

  std::string reply;
  char buf[1024];
  while (reply.find('\n') == std::string::npos) {
    TRY(limit_next(sock.get(), SO_RCVTIMEO, kExchangeLimit));
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(error::Error::from_errno(errno));
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  if (size_t nl = reply.find('\n'); nl != std::string::npos) reply.resize(nl + 1);
  if (!utf8::valid(reply)) return Err("stream did not contain valid UTF-8");

  std::string_view r = utf8::trim(reply);
  if (r.size() < 2) return Err(kNoAnswer);
  if (r.substr(0, 2) == "ok") return Reply{true, std::string(utf8::trim(r.substr(2)))};
  if (r.substr(0, 4) == "err ") return Reply{false, std::string(r.substr(4))};
  return Err(kNoAnswer);
}

Result<std::string> request(std::string_view line) {
  Reply reply = TRY(exchange(line));
  if (!reply.ok) return Err(std::move(reply.text));
  return std::move(reply.text);
}


json::Json status_json(const Status& s) {
  json::Json j = json::Json::object();
  j["installed"] = s.installed;
  j["running"] = s.running;
  j["outdated"] = s.outdated;
  j["state"] = s.state ? state_json(*s.state) : json::Json(nullptr);
  return j;
}

Status status() {
  Status s;
  std::error_code ec;
  s.installed = std::filesystem::exists(system_path(kPlistPath), ec);
  auto reply = request("status");
  if (!reply) return s;
  auto state = read_state(*reply);
  if (!state) return s;
  s.running = true;
  s.outdated = state->version != kVersion;
  s.state = std::move(*state);
  return s;
}

Result<void> set_mode(std::string_view mode) {
  TRY(request("mode " + std::string(mode)));
  return {};
}

std::string prefs_mode(std::string_view fan_mode, std::string_view fan_profile, uint8_t fan_manual,
                       std::string_view fan_custom) {
  if (fan_mode == "manual") return "manual " + std::to_string(std::min<unsigned>(fan_manual, 100));
  if (fan_mode == "custom") {
    auto points = parse_points(fan_custom);
    return points ? "custom " + format_points(*points) : "auto";
  }
  if (fan_mode == "curve") {
    const char* profile = fan_profile == "cool" ? "cool" : fan_profile == "quiet" ? "quiet" : "balanced";
    return std::string("curve ") + profile;
  }
  return "auto";
}

std::string prefs_mode(const prefs::Prefs& p) {
  return prefs_mode(p.fan_mode, p.fan_profile, p.fan_manual, p.fan_custom);
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string applescript_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

Result<void> run_as_admin_verbatim(std::string_view script) {
  std::string statement = "do shell script \"" + applescript_escape(script) + "\" with administrator privileges";
  auto ran = platform::spawn::run("osascript", {"-e", statement});
  if (!ran) return Err(error::Error::from(ran.error()));
  if (ran->status == 0) return {};
  return Err(std::string(utf8::trim(utf8::lossy(ran->err))));
}

Result<void> run_as_admin(std::string_view script) {
  auto ran = run_as_admin_verbatim(script);
  if (!ran && ran.error().fmt().find("-128") != std::string::npos) return Err("отменено");
  return ran;
}

std::string plist_text(uint32_t uid) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n" +
         "<plist version=\"1.0\"><dict>" + "<key>Label</key><string>" + kLabel + "</string>" +
         "<key>ProgramArguments</key><array><string>" + system_path(kHelperPath) +
         "</string><string>--helper</string><string>" + std::to_string(uid) + "</string></array>" +
         "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/>" + "<key>StandardErrorPath</key><string>" +
         system_path(kLogPath) + "</string>" + "</dict></plist>\n";
}

std::string install_script(std::string_view exe, uint32_t uid) {
  const std::string label = kLabel;
  const std::string helper = shell_quote(system_path(kHelperPath));
  const std::string plist = shell_quote(system_path(kPlistPath));
  const std::string tools_dir = shell_word(std::filesystem::path(system_path(kHelperPath)).parent_path().string());
  // Every step after the copy depends on it: a failed copy must not go on
  // to register whatever executable was there before. Only clearing the
  // extended attributes may fail. The executable and the property list are
  // each made as a new file of a name no one can foresee, given its owner
  // and mode and renamed into place: whatever lies at the name (a link
  // among it) is removed, never written through; a new file that did not
  // get there is removed.
  // `write` writes the new file "$VAR".
  const auto put = [](const std::string& var, const std::string& name, const std::string& write, const char* mode) {
    const std::string tmp = "\"$" + var + "\"";
    return var + "=$(mktemp " + name + ".XXXXXX) && { " + write + " && chmod " + mode + " " + tmp +
           " && chown root:wheel " + tmp + " && rm -f " + name + " && mv -f " + tmp + " " + name + " || { rm -f " +
           tmp + "; false; }; }";
  };
  return "launchctl bootout system/" + label + " 2>/dev/null; i=0; while launchctl print system/" + label +
         " >/dev/null 2>&1 && [ $i -lt 50 ]; do sleep 0.2; i=$((i+1)); done; mkdir -p -m 755 " + tools_dir +
         " && " +
         put("new_helper", helper,
             "cp " + shell_quote(exe) + " \"$new_helper\" && { xattr -c \"$new_helper\" || true; }", "755") +
         " && " + put("new_plist", plist, "printf '%s' " + shell_quote(plist_text(uid)) + " > \"$new_plist\"", "644") +
         " && { launchctl bootstrap system " + plist + " || { sleep 1; launchctl bootstrap system " + plist + "; }; }";
}

std::string uninstall_script() {
  return std::string("launchctl bootout system/") + kLabel + " 2>/dev/null; rm -f " +
         shell_quote(system_path(kHelperPath)) + " " + shell_quote(system_path(kPlistPath)) + " " +
         shell_quote(system_path(kSocketPath)) + "; true";
}

Result<void> install() {
  auto exe = platform::executable::current_path();
  if (!exe) return Err(error::Error::from(exe.error()));
  if (!utf8::valid(*exe)) return Err("путь к программе не в UTF-8");
  // A daemon that could never listen is not installed: launchd would start
  // it again and again, and the wait below would end in "not answering".
  TRY(socket_address());
  TRY(run_as_admin(install_script(*exe, static_cast<uint32_t>(::getuid()))));
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (request("ping")) return {};
    platform::clock::sleep_for(250ms);
  }
  return Err(std::string("помощник установлен, но не отвечает (лог: ") + kLogPath + ")");
}

namespace {

// What a fan-mode change and the watcher share: the lock a change holds
// over sending and saving, and the watcher over its comparison and send;
// how many changes were made (a watcher pass that read the preferences
// before one sends nothing); and how many removals are under way.
struct ModeTurns {
  std::mutex mu;
  std::atomic<uint64_t> changes{0};  // counted under `mu`, but for fan_prefs_changed() and removals
  // Set without the lock, so that a removal counts as under way at once,
  // even while a send in flight holds the lock; read under it.
  std::atomic<int> uninstalls{0};
};

ModeTurns& turns() {
  static auto* t = new ModeTurns;  // used by detached threads: never destroyed
  return *t;
}

// Marks a removal under way for its life; counts its start and end as
// changes, so no watcher pass that began before either sends. Once marked,
// it waits for the change or send in flight under the fan-mode lock to end
// (see uninstall() in the header for how long), so that its own "mode auto"
// comes after it.
class Uninstalling {
 public:
  Uninstalling() {
    ModeTurns& t = turns();
    ++t.uninstalls;
    ++t.changes;
    std::lock_guard<std::mutex> g(t.mu);
  }
  ~Uninstalling() {
    ModeTurns& t = turns();
    ++t.changes;
    --t.uninstalls;
  }
  Uninstalling(const Uninstalling&) = delete;
  Uninstalling& operator=(const Uninstalling&) = delete;
};

}  // namespace

void change_fan_mode(const std::function<void()>& change) {
  ModeTurns& t = turns();
  std::lock_guard<std::mutex> g(t.mu);
  change();
  ++t.changes;
}

void fan_prefs_changed() { ++turns().changes; }

Result<void> uninstall() {
  const Uninstalling under_way;
  (void)request("mode auto");  // a running daemon hands the fans back first
  return run_as_admin(uninstall_script());
}

bool should_send(const std::string& wanted, const std::string& current, const std::string& last_sent) {
  if (current == wanted) return false;
  // The same line again only when the daemon fell back to "auto" (it was
  // restarted): another mode was set by someone else on purpose.
  return wanted != last_sent || current == "auto";
}

std::optional<std::string> watch_step(WatchMemory& memory) {
  ModeTurns& t = turns();
  std::string wanted;
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> g(t.mu);
    seen = t.changes;
    // A change since the last pass may have sent another mode (or asked the
    // daemon for one it did not take): the line sent last says nothing now
    // about what someone else set on purpose.
    if (seen != memory.changes_seen) memory.last_sent.clear();
    memory.changes_seen = seen;
    if (t.uninstalls > 0) return std::nullopt;
    wanted = prefs_mode(prefs::get());
  }
  // Asked without the lock: a daemon slow to answer must not hold up a
  // change the user makes meanwhile.
  const Status s = status();
  if (!s.running || !s.state || !should_send(wanted, s.state->mode, memory.last_sent)) return std::nullopt;
  std::lock_guard<std::mutex> g(t.mu);
  // A change made since the preferences were read: the daemon's mode may be
  // newer than `wanted`, and sending it would put an older mode back.
  if (t.changes != seen || t.uninstalls > 0) return std::nullopt;
  std::string line = "mode " + wanted;
  auto reply = exchange(line);
  // Only a line the daemon answered "ok" to counts as sent. After a refusal
  // or a lost reply the next status tells: the daemon runs `wanted` (it took
  // the line after all) and nothing is sent, or it runs another mode and the
  // line goes again. A change made meanwhile is kept by the count above.
  if (reply && reply->ok) memory.last_sent = wanted;
  return line;
}

void watch() {
  platform::clock::spawn([] {
    platform::name_this_thread("fan-watch");
    WatchMemory memory;  // starts empty at every application start
    while (true) {
      watch_step(memory);
      platform::clock::sleep_for(10s);
    }
  });
}

}  // namespace helper
