#!/usr/bin/env bash
# The running program's CPU use and memory when nobody uses it.
#   bench/idle_cpu.sh [seconds]   (default 20; expects build/tessaron)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-20}
root=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$root"' EXIT
HOME=$root TMPDIR=$root build/tessaron >"$root/out" 2>&1 &
pid=$!
sleep 3
ticks() { awk '{print $14 + $15}' /proc/$pid/stat; }
t0=$(ticks)
sleep "$secs"
t1=$(ticks)
hz=$(getconf CLK_TCK)
rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
threads=$(awk '/Threads/ {print $2}' /proc/$pid/status)
awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$secs" -v rss="$rss" -v th="$threads" \
  'BEGIN { printf "idle over %d s: CPU %.2f%% of one core, RSS %.1f MiB, %d threads\n", s, 100 * d / hz / s, rss / 1024, th }'
