#!/usr/bin/env bash
# The running program's CPU use and memory when nobody uses it.
#   bench/idle_cpu.sh [seconds] [displays]   (default 20 s and the default
#   machine's 3 displays; more displays are copies of its 1080p monitor;
#   expects build/tessaron)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
displays=${2:-3}
root=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$root"' EXIT

# Starts the program and waits for its "is running" line.
start() {
  : >"$root/out"
  HOME=$root TMPDIR=$root build/tessaron >"$root/out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q "is running" "$root/out" && return 0
    sleep 0.1
  done
  echo "idle_cpu: the program did not start" >&2
  exit 1
}

if ((displays > 3)); then
  # A first run writes the default machine; then the monitor is copied.
  start
  kill $pid && wait $pid 2>/dev/null || true
  pid=
  node -e '
    const fs = require("fs");
    const [file, want] = [process.argv[1], Number(process.argv[2])];
    const m = JSON.parse(fs.readFileSync(file, "utf8"));
    const model = m.displays[m.displays.length - 1];
    for (let i = m.displays.length; i < want; ++i) {
      const d = JSON.parse(JSON.stringify(model));
      d.id = 100 + i;
      d.serial = 5000 + i;
      d.location = `IOService:/sim/dcpext@${i}/dp0/display0`;
      d.origin = [model.origin[0] + 1920 * (i - 2), 0];
      m.displays.push(d);
    }
    fs.writeFileSync(file, JSON.stringify(m, null, 2));
  ' "$root/tessaron-sim/machine.json" "$displays"
fi

start
# Past the sampler's first pass, which seeds the simulated hardware once.
sleep 6
# CPU time in nanoseconds, summed over the threads (clock ticks of
# /proc/<pid>/stat are too coarse for an idle program).
cpu_ns() { cat /proc/$pid/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d", s }'; }
t0=$(cpu_ns)
sleep "$secs"
t1=$(cpu_ns)
rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
threads=$(awk '/Threads/ {print $2}' /proc/$pid/status)
online=$(node -e 'console.log(require(process.argv[1]).displays.length)' "$root/tessaron-sim/machine.json")
awk -v d=$((t1 - t0)) -v s="$secs" -v rss="$rss" -v th="$threads" -v n="$online" \
  'BEGIN { printf "idle over %d s with %d displays: CPU %.3f%% of one core, RSS %.1f MiB, %d threads\n", s, n, 100 * d / 1e9 / s, rss / 1024, th }'
