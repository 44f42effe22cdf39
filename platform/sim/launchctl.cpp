#include "platform/sim/launchctl.h"

#include <sys/stat.h>

#include <csignal>

#include "platform/base/subprocess.h"
#include "platform/sim/sim.h"

namespace platform::launchctl {
namespace {

namespace fs = std::filesystem;

// The tools are POSIX shell scripts; @DB@ is replaced by the service folder.
constexpr const char* LAUNCHCTL = R"SH(#!/bin/sh
# launchctl of the simulated Mac: the system domain only.
db='@DB@'
# (The supervisor must not make again the folder of a machine taken away.)
[ "$1" = _supervise ] || mkdir -p "$db"

# Writes the line $2 as file $1: a new file beside it renamed over it, so
# nothing found at its name (a link) is followed.
put() {
  new=$(mktemp "$1.XXXXXX") && printf '%s\n' "$2" > "$new" && mv -fT "$new" "$1"
}

# The value of a <string> entry after <key>$2</key>.
plist_string() {
  sed -n "s:.*<key>$2</key><string>\([^<]*\)</string>.*:\1:p" "$1"
}
# Whether <key>$2</key> is followed by <true/>.
plist_true() {
  grep -q "<key>$2</key><true/>" "$1"
}
# The <string> entries of the array after <key>$2</key>, one per line.
plist_array() {
  sed -n "s:.*<key>$2</key><array>\(.*\)</array>.*:\1:p" "$1" |
    sed 's:</string><string>:\n:g; s:^<string>::; s:</string>$::'
}
service() {
  case $1 in
    system/*) echo "${1#system/}" ;;
    *) echo "launchctl: only the system domain is simulated" >&2; exit 64 ;;
  esac
}
# A process that runs (an exited one that nobody reaped yet does not).
alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ "$state" != Z ]
}

case $1 in
bootstrap)
  [ "$2" = system ] || { echo "launchctl: only the system domain is simulated" >&2; exit 64; }
  plist=$3
  if [ ! -r "$plist" ]; then
    echo "Bootstrap failed: 5: Input/output error" >&2
    exit 5
  fi
  label=$(plist_string "$plist" Label)
  if [ -z "$label" ]; then
    echo "Bootstrap failed: 5: Input/output error" >&2
    exit 5
  fi
  if [ -e "$db/$label.loaded" ]; then
    echo "Bootstrap failed: 37: Operation already in progress" >&2
    exit 37
  fi
  errlog=$(plist_string "$plist" StandardErrorPath)
  [ -n "$errlog" ] || errlog=/dev/null
  keep=0
  plist_true "$plist" KeepAlive && keep=1
  put "$db/$label.loaded" "$plist"
  plist_true "$plist" RunAtLoad || exit 0
  set --
  nl='
'
  old_ifs=$IFS
  set -f
  IFS=$nl
  for a in $(plist_array "$plist" ProgramArguments); do
    set -- "$@" "$a"
  done
  IFS=$old_ifs
  set +f
  [ $# -gt 0 ] || exit 0
  # The supervisor: starts the program, and again while KeepAlive holds.
  # A machine whose folder is gone has been switched off: its program is
  # told to stop, as at shutdown, and nothing is started again. A watcher
  # looks every few seconds while the program runs. The child writes its
  # own pid file before it becomes the program, so the file names the
  # program from its first instruction on (a client it answers may look at
  # once); written aside and renamed, it is never read half written.
  # launchd's jobs are nobody's children: the supervisor (this script
  # again) runs in a session of its own (setsid execs in place here, so $!
  # names it), away from the terminal of whoever ran launchctl, whose
  # Ctrl-C or hang-up must not reach the program.
  setsid "$0" _supervise "$label" "$keep" "$errlog" "$@" </dev/null >/dev/null 2>&1 &
  put "$db/$label.supervisor" $!
  exit 0
  ;;
_supervise)
  # Not a command of launchctl: the supervisor that bootstrap starts. The
  # program gets every signal at its default action, which a shell's
  # background job does not (it ignores SIGINT and SIGQUIT).
  label=$2 keep=$3 errlog=$4
  shift 4
  while [ -e "$db/$label.loaded" ]; do
    env --default-signal sh -c 'new=$(mktemp "$0.XXXXXX") && echo $$ > "$new" && mv -fT "$new" "$0" && exec "$@"' \
      "$db/$label.pid" "$@" \
      </dev/null >/dev/null 2>>"$errlog" &
    child=$!
    (
      while [ -d "$db" ] && kill -0 $child 2>/dev/null; do sleep 5; done
      [ -d "$db" ] || kill -TERM $child 2>/dev/null
    ) </dev/null >/dev/null 2>&1 &
    watcher=$!
    wait $child
    kill $watcher 2>/dev/null
    [ "$(cat "$db/$label.pid" 2>/dev/null)" = $child ] && rm -f "$db/$label.pid"
    [ $keep = 1 ] || break
    sleep 1
  done
  exit 0
  ;;
bootout)
  label=$(service "$2") || exit 64
  if [ ! -e "$db/$label.loaded" ]; then
    echo "Boot-out failed: 3: No such process" >&2
    exit 3
  fi
  rm -f "$db/$label.loaded"
  sup=$(cat "$db/$label.supervisor" 2>/dev/null)
  # A program started a moment ago writes its pid file as it starts: while
  # its supervisor runs and no program is named, the file is on its way.
  pid=$(cat "$db/$label.pid" 2>/dev/null)
  i=0
  while ! alive "$pid" && alive "$sup" && [ $i -lt 30 ]; do
    sleep 0.1
    i=$((i+1))
    pid=$(cat "$db/$label.pid" 2>/dev/null)
  done
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null
    i=0
    while alive "$pid" && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
    while alive "$pid"; do sleep 0.1; done
  fi
  # The supervisor ends once it sees the service unloaded; wait for it so
  # that it cannot touch a later bootstrap's files.
  i=0
  while alive "$sup" && [ $i -lt 30 ]; do sleep 0.1; i=$((i+1)); done
  alive "$sup" && kill -KILL "$sup" 2>/dev/null
  rm -f "$db/$label.pid" "$db/$label.supervisor"
  exit 0
  ;;
print)
  label=$(service "$2") || exit 64
  if [ ! -e "$db/$label.loaded" ]; then
    echo "Could not find service \"$label\" in domain for system" >&2
    exit 113
  fi
  pid=$(cat "$db/$label.pid" 2>/dev/null)
  echo "system/$label = {"
  echo "	path = $(cat "$db/$label.loaded")"
  if alive "$pid"; then echo "	state = running"; echo "	pid = $pid"; else echo "	state = not running"; fi
  echo "}"
  exit 0
  ;;
*)
  echo "Usage: launchctl <subcommand> ... (bootstrap, bootout, print)" >&2
  exit 64
  ;;
esac
)SH";

constexpr const char* XATTR = R"SH(#!/bin/sh
# xattr of the simulated Mac: files carry no extended attributes.
[ "$1" = -c ] && shift
status=0
for f do
  if [ ! -e "$f" ]; then
    echo "xattr: No such file: $f" >&2
    status=1
  fi
done
exit $status
)SH";

constexpr const char* CHOWN = R"SH(#!/bin/sh
# chown of the simulated Mac: the group wheel is group 0.
for a do
  shift
  case $a in
    *:wheel) a=${a%:wheel}:0 ;;
  esac
  set -- "$@" "$a"
done
if [ "$(id -u)" != 0 ]; then
  # Without root there is no owner to change; the files must exist.
  status=0
  first=1
  for f do
    if [ $first = 1 ]; then first=0; continue; fi
    [ -e "$f" ] || { echo "chown: cannot access '$f': No such file or directory" >&2; status=1; }
  done
  exit $status
fi
exec /bin/chown "$@"
)SH";

void write_tool(const fs::path& dir, const char* name, const std::string& text) {
  (void)write_file(dir / name, text, 0755);  // a machine taken away has no folder for them
}

fs::path db() { return system_path("/var/db/launchd"); }

}  // namespace

void write_tools(const fs::path& dir) {
  // Only into a folder of this user that is no link: the tools run as root.
  (void)::mkdir(dir.c_str(), 0755);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  std::string launchctl = LAUNCHCTL;
  std::string db_text;  // inside single quotes in the script
  for (char c : db().string()) db_text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  for (size_t at; (at = launchctl.find("@DB@")) != std::string::npos;) launchctl.replace(at, 4, db_text);
  write_tool(dir, "launchctl", launchctl);
  write_tool(dir, "xattr", XATTR);
  write_tool(dir, "chown", CHOWN);
}

fs::path tools_dir() {
  const fs::path root = sim_root();
  fs::path dir = root / ".tools";
  std::error_code ec;
  if (fs::is_directory(root, ec)) write_tools(dir);  // never on a machine taken away
  return dir;
}

bool loaded(const std::string& label) { return fs::exists(db() / (label + ".loaded")); }

std::optional<int> pid(const std::string& label) {
  const std::string text = read_file(db() / (label + ".pid")).value_or("");
  try {
    int p = std::stoi(text);
    if (p > 0 && ::kill(p, 0) == 0) return p;
  } catch (...) {
  }
  return std::nullopt;
}

bool bootout(const std::string& label) {
  auto r = subprocess::run({(tools_dir() / "launchctl").string(), "bootout", "system/" + label});
  return r && r->status == 0;
}

}  // namespace platform::launchctl
