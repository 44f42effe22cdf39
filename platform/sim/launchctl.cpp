#include "platform/sim/launchctl.h"

#include <sys/stat.h>

#include <csignal>
#include <string_view>
#include <utility>

#include "platform/base/subprocess.h"
#include "platform/sim/sim.h"

namespace platform::launchctl {
namespace {

namespace fs = std::filesystem;

// The tools are POSIX shell scripts; @DB@ is replaced by the service folder.
constexpr const char* LAUNCHCTL = R"SH(#!/bin/sh
# launchctl of the simulated Mac: the system domain only.
# What it makes is closed to others whoever runs it, as launchd's own.
umask 022
# The mark of a service's processes (below) is theirs alone: run by one of
# them, this tool starts again without it, so that neither it (and its
# subshells, which a scan of the machine would find) nor anything it
# starts (another service's supervisor) carries it.
if [ -n "${TESSARON_SIM_JOB+set}" ]; then
  exec env -u TESSARON_SIM_JOB "$0" "$@"
fi
db='@DB@'
root='@ROOT@'
# The root as the program checked it when it wrote this tool: device,
# inode and owner.
root_id='@ROOT_ID@'

# Whether the root is still that folder and no one else may write in it.
# One removed and made again under its name, maybe by another user, is
# another machine: nothing is run or written there.
same_root() {
  case $(stat -c %d:%i:%u:%A "$root" 2>/dev/null) in
    "$root_id":d????-??-?) return 0 ;;
  esac
  return 1
}
if [ "$1" != _supervise ] && ! same_root; then
  echo "launchctl: the simulated Mac's folder $root was removed or replaced since the program started" >&2
  exit 1
fi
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
    system/*) printf '%s\n' "${1#system/}" ;;
    *) echo "launchctl: only the system domain is simulated" >&2; exit 64 ;;
  esac
}
# A process that runs (an exited one that nobody reaped yet does not).
alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ "$state" != Z ]
}
# Whether $1 runs as the supervisor of service $label. A pid file only
# says which process to look at: whatever it names is checked first.
supervisor_of_label() {
  alive "$1" && [ "$(tr '\0' '\n' < "/proc/$1/cmdline" 2>/dev/null | sed -n '3p;4p' | tr '\n' ' ')" = "_supervise $label " ]
}
# Whether $1 is the program that supervisor $2 started: its child.
started_by() {
  alive "$1" && [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f2)" = "$2" ]
}
# What the supervisor puts in its program's environment: the service and
# the machine it runs for. A program whose supervisor is gone (killed; its
# program lives on) is known by it, wherever its executable lies and
# whatever runs it (an interpreter, a wrapper): not by its executable's
# path, which another machine (a private /tmp) or any other program of
# that interpreter may share.
job_tag() {
  printf 'TESSARON_SIM_JOB=%s:%s\n' "$1" "$root_id"
}
# The processes of service $1 on this machine: this user's only, as the
# mark is no secret and another user's process may carry it.
running_service() {
  me=$(id -u)
  grep -lsxzF "$(job_tag "$1")" /proc/[0-9]*/environ | while read -r f; do
    p=${f#/proc/}
    p=${p%/environ}
    [ "$(stat -c %u "/proc/$p" 2>/dev/null)" = "$me" ] && alive "$p" && echo "$p"
  done
  return 0
}
# The program that supervisor $1 runs, found without its pid file: its
# child that is no copy of itself (its watcher is one).
program_of() {
  [ -n "$1" ] || return 0
  own=$(tr '\0' ' ' < "/proc/$1/cmdline" 2>/dev/null)
  for c in $(pgrep -P "$1"); do
    [ "$(tr '\0' ' ' < "/proc/$c/cmdline" 2>/dev/null)" = "$own" ] || { echo "$c"; return 0; }
  done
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
  # The root is held open: no folder made after it is gone can have its
  # number. The service ends for good once it is unloaded or its machine
  # was switched off (the root gone, replaced or opened to others): looked
  # at right before every start, and by a watcher while the program runs.
  exec 9<"$root" || exit 0
  while [ -e "$db/$label.loaded" ] && same_root; do
    env --default-signal "$(job_tag "$label")" sh -c 'new=$(mktemp "$0.XXXXXX") && echo $$ > "$new" && mv -fT "$new" "$0" && exec "$@"' \
      "$db/$label.pid" "$@" \
      </dev/null >/dev/null 2>>"$errlog" 9<&- &
    child=$!
    (
      while same_root && [ -d "$db" ] && kill -0 $child 2>/dev/null; do sleep 5; done
      same_root && [ -d "$db" ] || kill -TERM $child 2>/dev/null
    ) </dev/null >/dev/null 2>&1 9<&- &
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
  supervisor_of_label "$sup" || sup=
  # A program started a moment ago writes its pid file as it starts: while
  # its supervisor runs and no program of its is named, the file is on its
  # way. Only the supervisor's own child is stopped.
  pid=$(cat "$db/$label.pid" 2>/dev/null)
  i=0
  while ! started_by "$pid" "$sup" && alive "$sup" && [ $i -lt 30 ]; do
    sleep 0.1
    i=$((i+1))
    pid=$(cat "$db/$label.pid" 2>/dev/null)
  done
  started_by "$pid" "$sup" || pid=$(program_of "$sup")
  # Without a supervisor (killed, its program living on), the processes
  # its supervisor marked are the service's; any other process its pid file
  # may name is left.
  if started_by "$pid" "$sup"; then
    stop=$pid
  elif [ -z "$sup" ]; then
    stop=$(running_service "$label")
  else
    stop=
  fi
  for pid in $stop; do
    kill -TERM "$pid" 2>/dev/null
    i=0
    while alive "$pid" && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done
    alive "$pid" && kill -KILL "$pid" 2>/dev/null
    while alive "$pid"; do sleep 0.1; done
  done
  # The supervisor ends once it sees the service unloaded; wait for it so
  # that it cannot touch a later bootstrap's files.
  i=0
  while alive "$sup" && [ $i -lt 30 ]; do sleep 0.1; i=$((i+1)); done
  supervisor_of_label "$sup" && kill -KILL "$sup" 2>/dev/null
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

// A tool already there as it would be written (a file of this user's in
// the checked folder) is left as it is: on a disk that refuses new files
// (full, read-only) the tools it has still run, to stop a service among
// other things.
bool write_tool(const fs::path& dir, const char* name, const std::string& text) {
  const fs::path file = dir / name;
  struct stat st{};
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) == 0755) {
    const std::optional<std::string> have = read_file(file);
    if (have && *have == text) return true;
  }
  return write_file(file, text, 0755);
}

fs::path db() { return system_path("/var/db/launchd"); }

// `text` inside single quotes in a shell script.
std::string single_quoted(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out;
}

// The root as launchd checks it: "DEVICE:INODE:OWNER" (stat -c %d:%i:%u).
std::string root_identity(const fs::path& root) {
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_uid);
}

}  // namespace

std::expected<fs::path, std::string> tools_dir() {
  // The tools run as the program's user (root, when it runs as root): only
  // from the folder of the root this process checked, and one of its own.
  auto dir = sim_folder(".tools");
  if (!dir) return dir;
  const fs::path root = dir->parent_path();
  std::string launchctl = LAUNCHCTL;
  const std::pair<const char*, std::string> fills[] = {
      {"@DB@", single_quoted(db().string())},
      {"@ROOT@", single_quoted(root.string())},
      {"@ROOT_ID@", root_identity(root)},
  };
  for (const auto& [name, value] : fills) {
    for (size_t at = 0; (at = launchctl.find(name, at)) != std::string::npos; at += value.size()) {
      launchctl.replace(at, std::string_view(name).size(), value);
    }
  }
  if (!write_tool(*dir, "launchctl", launchctl) || !write_tool(*dir, "xattr", XATTR) || !write_tool(*dir, "chown", CHOWN)) {
    return std::unexpected("the simulated Mac's tools cannot be written in " + dir->string());
  }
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
  auto tools = tools_dir();
  if (!tools) return false;
  auto r = subprocess::run({(*tools / "launchctl").string(), "bootout", "system/" + label});
  return r && r->status == 0;
}

}  // namespace platform::launchctl
