#!/usr/bin/env python3
"""Crowds against the running program's web shell, and what a page meets meanwhile.

    bench/crowd_attack.py [--exe build/tessaron] [--calls 30] [--gap 0.5] [--warmup 2]
                          [--workers 4] [--unnumbered] ATTACK [its options]

    invented-ids [--rate 3000] [--id-bytes 24]
        keyless POST /ipc/probe calls, each on a new connection, each naming
        a page id never used before (X-Tessaron-Page, X-Tessaron-Seq: 1), at
        --rate per second; --id-bytes sets the ids' length (15000 for big ones)
    keyed-crowd [--crowd 512]
        connections with the key that made a request and stay idle, renewed
        as fast as the workers can: at the program's connection cap every new
        one pushes an older one out

Each run starts the program on a fresh simulated Mac (HOME and TMPDIR in a
temporary folder), takes the key from its launch link, opens a page's event
stream (/events?page=ID) and makes that page's call 1. Then the attack runs
in --workers processes; after --warmup seconds the page makes --calls more
numbered calls, --gap seconds apart, each on a new connection with its
header sent at once (as a browser sends it) and naming the calls that
failed before it (X-Tessaron-Gone, as the front end does); --unnumbered
sends them without page and number, to compare. The run prints what the
attack sent, the page calls' latency and failures, and the program's peak
memory (VmHWM in /proc/PID/status) before the attack and at the end.

A new attack: a function attack_NAME(args, target, worker, stop) run in every
worker process (it returns a dict of counts, summed over the workers) and its
subcommand in main().
"""
import argparse
import multiprocessing as mp
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


class Target:
    def __init__(self, port, key):
        self.port = port
        self.key = key

    def host(self):
        return f"Host: 127.0.0.1:{self.port}\r\n"


def connect(target, timeout=10.0):
    s = socket.create_connection(("127.0.0.1", target.port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_response(s):
    """One answer with a Content-Length body: (status, body); (0, '') when the
    connection ended first."""
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                return 0, ""
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        m = re.search(rb"Content-Length: (\d+)", head)
        length = int(m.group(1)) if m else 0
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                return 0, ""
            rest += chunk
        return int(head[9:12]), rest[:length].decode(errors="replace")
    except OSError:
        return 0, ""


def page_call(target, page, seq, gone=()):
    """A page's numbered call (unnumbered when `page` is None); `gone` names
    its earlier calls that failed on their way, as the front end does."""
    body = b"{}"
    naming = f"X-Tessaron-Gone: {','.join(map(str, gone))}\r\n" if gone else ""
    numbered = f"X-Tessaron-Page: {page}\r\nX-Tessaron-Seq: {seq}\r\n" if page else ""
    req = ("POST /ipc/main_ready HTTP/1.1\r\n" + target.host() + f"X-Tessaron-Key: {target.key}\r\n"
           "X-Tessaron-Window: main\r\nContent-Type: application/json\r\n" + naming + numbered +
           f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    t0 = time.monotonic()
    try:
        s = connect(target)
        s.sendall(req)
        status, _ = read_response(s)
        s.close()
    except OSError:
        status = 0
    return status, time.monotonic() - t0


# ---- attacks (each runs in every worker process) ----

def attack_invented_ids(args, target, worker, stop):
    per_worker = args.rate / args.workers
    sent = 0
    refused = 0
    start = time.monotonic()
    while not stop.is_set():
        # Keeps to the rate: sleeps when ahead of it.
        ahead = sent / per_worker - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(min(ahead, 0.05))
            continue
        page = f"w{worker}n{sent}".ljust(args.id_bytes, "x")
        req = ("POST /ipc/probe HTTP/1.1\r\n" + target.host() + "X-Tessaron-Window: main\r\n"
               f"X-Tessaron-Page: {page}\r\nX-Tessaron-Seq: 1\r\nContent-Length: 2\r\n\r\n{{}}").encode()
        try:
            s = connect(target, timeout=2.0)
            s.sendall(req)
            status, _ = read_response(s)
            s.close()
            refused += status == 403
        except OSError:
            pass
        sent += 1
    return {"requests": sent, "answered 403": refused}


def attack_keyed_crowd(args, target, worker, stop):
    mine = max(1, args.crowd // args.workers)
    req = ("GET /__shell/ping HTTP/1.1\r\n" + target.host() + f"X-Tessaron-Key: {target.key}\r\n\r\n").encode()
    held = []
    made = 0
    while not stop.is_set():
        try:
            s = connect(target, timeout=2.0)
            s.sendall(req)
            if read_response(s)[0] == 200:
                held.append(s)  # idle from now on
                made += 1
            else:
                s.close()
        except OSError:
            pass
        while len(held) > mine:
            held.pop(0).close()
    for s in held:
        s.close()
    return {"keyed connections made": made}


ATTACKS = {"invented-ids": attack_invented_ids, "keyed-crowd": attack_keyed_crowd}


def worker_main(args, target, worker, stop, results):
    results.put(ATTACKS[args.attack](args, target, worker, stop))


# ---- the program ----

def start_program(exe):
    root = tempfile.mkdtemp(prefix="crowd-attack-")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=root, TMPDIR=root)
    proc = subprocess.Popen([exe], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    line = proc.stdout.readline().decode()
    m = re.search(r"http://127\.0\.0\.1:(\d+)/\?key=(\w+)", line)
    if not m:
        proc.kill()
        sys.exit(f"crowd_attack: no launch link from {exe}: {line!r}")
    return proc, root, Target(int(m.group(1)), m.group(2))


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))


def open_stream(target, page):
    """The page's event stream, read (and dropped) by a thread."""
    s = connect(target, timeout=None)
    s.sendall((f"GET /events?page={page} HTTP/1.1\r\n" + target.host() + f"X-Tessaron-Key: {target.key}\r\n\r\n").encode())
    first = s.recv(65536)
    if b"text/event-stream" not in first:
        sys.exit(f"crowd_attack: the page's event stream did not open: {first[:200]!r}")
    def drop():
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass  # closed at the end of the run
    threading.Thread(target=drop, daemon=True).start()
    return s


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--exe", default="build/tessaron")
    p.add_argument("--calls", type=int, default=30, help="the page's numbered calls during the attack")
    p.add_argument("--warmup", type=float, default=2.0, help="seconds of attack before the page's calls")
    p.add_argument("--gap", type=float, default=0.5, help="seconds between the page's calls")
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--unnumbered", action="store_true", help="the page's calls without page and number, to compare")
    sub = p.add_subparsers(dest="attack", required=True)
    ids = sub.add_parser("invented-ids", help="keyless numbered calls of pages never seen")
    ids.add_argument("--rate", type=float, default=3000, help="requests per second, all workers together")
    ids.add_argument("--id-bytes", type=int, default=24)
    crowd = sub.add_parser("keyed-crowd", help="keyed idle connections renewed at the cap")
    crowd.add_argument("--crowd", type=int, default=512)
    args = p.parse_args()

    proc, root, target = start_program(args.exe)
    try:
        page = os.urandom(12).hex()  # as the front end makes them
        stream = open_stream(target, page)
        status, _ = page_call(target, page, 1)
        if status != 200:
            sys.exit(f"crowd_attack: the page's first call answered {status}")
        before = peak_kib(proc.pid)

        stop = mp.Event()
        results = mp.Queue()
        workers = [mp.Process(target=worker_main, args=(args, target, w, stop, results)) for w in range(args.workers)]
        started = time.monotonic()
        for w in workers:
            w.start()
        time.sleep(args.warmup)
        calls = []
        gone = []
        for seq in range(2, args.calls + 2):
            calls.append(page_call(target, None if args.unnumbered else page, seq, gone))
            gone = [] if calls[-1][0] == 200 else gone + [seq]
            time.sleep(args.gap)
        stop.set()
        totals = {}
        for _ in workers:
            for k, v in results.get().items():
                totals[k] = totals.get(k, 0) + v
        for w in workers:
            w.join()
        elapsed = time.monotonic() - started
        stream.close()

        ms = [t * 1000 for status, t in calls if status == 200]
        failed = sum(1 for status, _ in calls if status != 200)
        slow = sum(1 for t in ms if t > 1000)
        sent = ", ".join(f"{v} {k}" for k, v in totals.items())
        print(f"attack {args.attack}: {sent} in {elapsed:.1f} s")
        if ms:
            p90 = sorted(ms)[int(0.9 * (len(ms) - 1))]
            print(f"page calls: {len(calls)}, failed {failed}, median {statistics.median(ms):.1f} ms, "
                  f"90th percentile {p90:.1f} ms, max {max(ms):.1f} ms, {slow} over 1 s")
        else:
            print(f"page calls: {len(calls)}, all failed")
        print(f"program peak memory (VmHWM): {before / 1024:.1f} MiB before the attack, "
              f"{peak_kib(proc.pid) / 1024:.1f} MiB at the end")
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
