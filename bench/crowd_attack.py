#!/usr/bin/env python3
"""Attacks on the running program's web shell, and what a page meets meanwhile.

    bench/crowd_attack.py [--exe build/tessaron] ATTACK [its options]

    invented-ids [--rate 3000] [--id-bytes 24] [PACED]
        keyless POST /ipc/probe, each on a new connection naming a page id
        never used before (X-Tessaron-Page, X-Tessaron-Seq: 1), --rate a
        second in all, ids --id-bytes long
    keyed-crowd [--crowd 512] [PACED]
        keyed connections that made a request and stay idle, renewed as fast
        as the workers can: at the connection cap each new one pushes an
        older one out; each worker holds its share of --crowd
    chunk-line [--ext] [--connections 4] [--cap-mib 1024] [TIMED]
        keyed POSTs whose chunk-size line (--ext: chunk extension) never ends,
        one process per connection, each opening the next once answered or
        closed; sending stops after --cap-mib in all (0: never)
    streams [--streams 120] [--rcvbuf 4096] [--keys] [TIMED]
        event streams with a small receive buffer that never read, opened
        before the attack: two processes post window focus changes (state
        broadcasts; --keys: volume key presses, events)
    churn-idle | churn-slow-header | churn-pipelined [--held 600] [PACED]
        keyless connections held, each one the server closes opened again
        at once (as fast as one process reopens them with --workers 1):
        sending nothing; dripping a header that never ends, a byte a second
        on each; or sending --pipelined asset requests at once (a 24 KB
        script of the simulated screen, GET /__screen/screen.js) and
        never reading the answers (browser-like headers, about 300 bytes each;
        a 4 KiB receive buffer)
    framing [--cap-mib 64]
        alone, no page: each malformed chunked framing once; prints the
        answer, the bytes sent until it came (an endless one stops after
        --cap-mib), whether the server closed, then the peak memory

    PACED: [--workers 4] [--calls 30] [--gap 0.5] [--warmup 2] [--unnumbered]
        the attack runs in --workers processes; after --warmup seconds the
        page makes --calls calls --gap seconds apart, each on a new
        connection with its header sent at once (as a browser sends it);
        --unnumbered: without page and number, to compare
    TIMED: [--seconds 10] [--calls 30]
        the attack runs --seconds, the page's calls spread over it from its
        start on one kept-alive connection (one closed under a call is sent
        once more on a new connection, as a browser does)

Each run starts the program on a fresh simulated Mac (HOME and TMPDIR in a
temporary folder) and takes the key from its launch link. But for framing, a
page then opens its event stream (/events?page=ID) and makes its call 1; its
calls during the attack, POST /ipc/main_ready numbered 2, 3, ..., name the
ones that failed before them (X-Tessaron-Gone), as the front end does. It
prints:
    attack: what the attack sent, summed over its workers, in how long
    page calls: how many, how many failed (no answer or not 200), median,
        90th percentile and worst latency of the rest, how many over 1 s
    page's event stream: bytes it brought, still open or closed
    program memory: resident (VmRSS) and peak (VmHWM) before the attack,
        peak and resident at the end (/proc/PID/status)

A new attack: a function (args, shell, worker, stop) -> {what: count} run in
every worker process (the counts are summed), and its entry in ATTACKS.
"""
import argparse
import multiprocessing as mp
import os
import re
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def fail(message):
    sys.exit(f'crowd_attack: {message}')


# ---- the program and HTTP on sockets ----

class Shell:
    """Where the program's shell listens, and its key: all a worker needs."""

    def __init__(self, port, key):
        self.port = port
        self.key = key

    def head(self, method, path, extra=(), key=True):
        """A request's header, its blank line included."""
        lines = [f'{method} {path} HTTP/1.1', f'Host: 127.0.0.1:{self.port}']
        lines += [f'X-Tessaron-Key: {self.key}'] if key else []
        return ('\r\n'.join(lines + list(extra)) + '\r\n\r\n').encode()

    def connect(self, timeout=None, rcvbuf=None, sndbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if sndbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.settimeout(timeout)
        try:
            s.connect(('127.0.0.1', self.port))
        except OSError:
            s.close()
            raise
        return s


def read_answer(sock, buf=b''):
    """One answer with a Content-Length body: (status, body, what came after
    it). ConnectionError when the connection ends first."""
    while b'\r\n\r\n' not in buf:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError('closed')
        buf += data
    head, _, buf = buf.partition(b'\r\n\r\n')
    status = int(head.split(b' ', 2)[1])
    m = re.search(rb'\r\ncontent-length: *(\d+)', head, re.I)
    length = int(m.group(1)) if m else 0
    while len(buf) < length:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError('closed')
        buf += data
    return status, buf[:length], buf[length:]


def exchange(shell, request, timeout):
    """`request` on a new connection: its answer's status, 0 when none came."""
    try:
        s = shell.connect(timeout=timeout)
        try:
            s.sendall(request)
            return read_answer(s)[0]
        finally:
            s.close()
    except OSError:
        return 0


class Program:
    """The program on a fresh simulated Mac."""

    def __init__(self, exe):
        self.root = tempfile.mkdtemp(prefix='crowd-attack-')
        env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'HOME': self.root, 'TMPDIR': self.root}
        try:
            self.proc = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        except OSError as e:
            shutil.rmtree(self.root, ignore_errors=True)
            fail(f'cannot start {exe}: {e.strerror}')
        deadline = time.monotonic() + 20
        link = None
        while not link and time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            link = re.search(r'Tessaron is running: http://127\.0\.0\.1:(\d+)/\?key=(\S+)', line)
        if not link:
            self.stop()
            fail(f'no launch link from {exe}')
        self.shell = Shell(int(link.group(1)), link.group(2))
        # Whatever it prints later must not fill the pipe.
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def memory_kib(self):
        """{'VmRSS': KiB, 'VmHWM': KiB}."""
        out = {}
        with open(f'/proc/{self.proc.pid}/status') as f:
            for line in f:
                name, _, value = line.partition(':')
                if name in ('VmRSS', 'VmHWM'):
                    out[name] = int(value.split()[0])
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def mib(kib):
    return f'{kib / 1024:.1f} MiB'


# ---- the page ----

class Page:
    """A page: its event stream, read as it comes, and its numbered calls
    (POST /ipc/main_ready), each on a new connection or all on one kept
    alive."""

    def __init__(self, shell, keep_alive, numbered=True):
        self.shell = shell
        self.keep_alive = keep_alive
        self.numbered = numbered
        self.id = os.urandom(12).hex()  # as the front end makes them
        self.seq = 0
        self.gone = []          # numbers of failed calls, named by the next one
        self.calls = []         # (status, seconds); status 0: no answer
        self.failures = []      # what the failed ones got
        self.conn = None
        self.buf = b''
        self.stream_bytes = 0
        self.stream_closed = False
        self.stream = shell.connect(timeout=10.0)
        self.stream.sendall(shell.head('GET', f'/events?page={self.id}'))
        first = self.stream.recv(65536)
        if b'text/event-stream' not in first:
            fail(f"the page's event stream did not open: {first[:200]!r}")
        self.stream.settimeout(None)
        self.stream_bytes = len(first)
        threading.Thread(target=self._read_stream, daemon=True).start()

    def _read_stream(self):
        try:
            while True:
                data = self.stream.recv(65536)
                if not data:
                    break
                self.stream_bytes += len(data)
        except OSError:
            pass
        self.stream_closed = True

    def call(self):
        """The page's next call: its status, 0 when no answer came."""
        self.seq += 1
        body = b'{}'
        extra = ['X-Tessaron-Window: main', 'Content-Type: application/json']
        if self.gone:
            extra.append(f'X-Tessaron-Gone: {",".join(map(str, self.gone))}')
        if self.numbered:
            extra += [f'X-Tessaron-Page: {self.id}', f'X-Tessaron-Seq: {self.seq}']
        request = self.shell.head('POST', '/ipc/main_ready', extra + [f'Content-Length: {len(body)}']) + body
        start = time.monotonic()
        status, text = self._send_kept(request) if self.keep_alive else (exchange(self.shell, request, 10.0), b'')
        self.calls.append((status, time.monotonic() - start))
        if status == 200:
            self.gone = []
        else:
            self.gone.append(self.seq)
            self.failures.append(f'{status} {text[:60]!r}' if status else 'no answer')
        return status

    def _send_kept(self, request):
        for _ in range(2):
            try:
                if self.conn is None:
                    self.conn = self.shell.connect(timeout=10.0)
                    self.buf = b''
                self.conn.sendall(request)
                status, text, self.buf = read_answer(self.conn, self.buf)
                return status, text
            except OSError:
                # Pushed out or closed: a browser opens another connection.
                if self.conn:
                    self.conn.close()
                self.conn = None
        return 0, b''

    def calls_during(self, warmup, count, gap):
        """`count` calls, the first after `warmup` seconds, then one every
        `gap` (at once when a slow call made the next one late)."""
        start = time.monotonic() + warmup
        for i in range(count):
            wait = start + i * gap - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            self.call()
        time.sleep(max(0.0, start + count * gap - time.monotonic()))

    def report(self):
        ms = sorted(t * 1000 for status, t in self.calls if status == 200)
        failed = len(self.calls) - len(ms)
        if ms:
            p90 = ms[int(0.9 * (len(ms) - 1))]
            print(f'page calls: {len(self.calls)}, failed {failed}, median {statistics.median(ms):.2f} ms, '
                  f'90th percentile {p90:.2f} ms, max {ms[-1]:.2f} ms, {sum(t > 1000 for t in ms)} over 1 s')
        else:
            print(f'page calls: {len(self.calls)}, all failed')
        if self.failures:
            print(f'  failures: {", ".join(self.failures)}')
        print(f"page's event stream: {self.stream_bytes} bytes read, "
              f'{"closed" if self.stream_closed else "still open"}')

    def close(self):
        for s in (self.conn, self.stream):
            if s:
                s.close()


# ---- attacks (each runs in every worker process) ----

def attack_invented_ids(args, shell, worker, stop):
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
        page = f'w{worker}n{sent}'.ljust(args.id_bytes, 'x')
        request = shell.head('POST', '/ipc/probe', ['X-Tessaron-Window: main', f'X-Tessaron-Page: {page}',
                                                    'X-Tessaron-Seq: 1', 'Content-Length: 2'], key=False) + b'{}'
        refused += exchange(shell, request, 2.0) == 403
        sent += 1
    return {'requests': sent, 'answered 403': refused}


def attack_keyed_crowd(args, shell, worker, stop):
    mine = max(1, args.crowd // args.workers)
    request = shell.head('GET', '/__shell/ping')
    held = []
    made = 0
    while not stop.is_set():
        try:
            s = shell.connect(timeout=2.0)
            s.sendall(request)
            if read_answer(s)[0] == 200:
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
    return {'keyed connections made': made}


def attack_chunk_line(args, shell, worker, stop):
    budget = (args.cap_mib << 20) / args.connections if args.cap_mib else float('inf')
    request = shell.head('POST', '/ipc/main_ready', ['X-Tessaron-Window: main', 'Transfer-Encoding: chunked'])
    request += b'1;' if args.ext else b'1'
    filler = (b'a' if args.ext else b'0') * 65536
    sent = made = answered = 0
    while not stop.is_set():
        try:
            sock = shell.connect()
        except OSError:
            time.sleep(0.01)
            continue
        made += 1
        try:
            sock.sendall(request)
            sock.setblocking(False)
            while not stop.is_set():
                r, w, _ = select.select([sock], [sock] if sent < budget else [], [], 0.2)
                if r:
                    answered += 1  # answered or closed: a new connection
                    break
                if w:
                    try:
                        sent += sock.send(filler)
                    except BlockingIOError:
                        pass
        except OSError:
            answered += 1
        finally:
            sock.close()
    return {'MiB sent': sent / (1 << 20), 'connections made': made, 'answered or closed': answered}


def open_idle_streams(args, shell):
    """The streams attack's event streams that never read."""
    streams = [shell.connect(rcvbuf=args.rcvbuf) for _ in range(args.streams)]
    for s in streams:
        s.sendall(shell.head('GET', '/events'))
    time.sleep(0.5)
    return streams


def attack_streams(args, shell, worker, stop):
    if args.keys:
        # Volume key presses: events (volume, HUD) rather than states.
        bodies = [b'{"action":"media_key","key":"%s","down":%s}' % (key, down)
                  for key in (b'volume_up', b'volume_down') for down in (b'true', b'false')]
    else:
        bodies = [b'{"action":"focus","window":"main"}', b'{"action":"blur"}']
    conn = shell.connect()
    buf = b''
    posted = 0
    while not stop.is_set():
        body = bodies[posted % len(bodies)]
        request = shell.head('POST', '/__shell/action', ['Content-Type: application/json',
                                                         f'Content-Length: {len(body)}']) + body
        try:
            conn.sendall(request)
            _, _, buf = read_answer(conn, buf)
        except OSError:
            conn.close()
            conn = shell.connect()
            buf = b''
            continue
        posted += 1
    conn.close()
    return {f'{"volume key" if args.keys else "window"} actions on two connections': posted}


def attack_churn(args, shell, worker, stop):
    """Holds this worker's share of --held keyless connections; one the
    server closes is opened again at once."""
    mode = args.attack.removeprefix('churn-')
    mine = max(1, args.held // args.workers)
    drip = b'GET / HTTP/1.1\r\nX-Slow: '  # then 'y' a second, a header that never ends
    # A browser's asset request (its headers about 300 bytes). With a small
    # receive buffer the answers soon stop the server's writing, so most of
    # the requests stay unread in its socket and its close resets the
    # connection: the client sees it without reading.
    asset = shell.head('GET', '/__screen/screen.js', ['User-Agent: ' + 'Mozilla/5.0 (X11; Linux x86_64) crowd-attack ' * 3,
                                    'Accept: text/html,application/xhtml+xml,*/*;q=0.8',
                                    'Accept-Language: en-US,en;q=0.5', 'Accept-Encoding: gzip, deflate'], key=False)
    first = {'idle': b'', 'slow-header': drip[:1], 'pipelined': asset * args.pipelined}[mode]
    poll = select.epoll()
    held = {}  # fd -> [socket, bytes of the drip sent]
    opened = failed = 0

    def open_one():
        nonlocal opened, failed
        try:
            s = shell.connect(timeout=1.0, rcvbuf=4096 if mode == 'pipelined' else None)
            if first:
                s.sendall(first)
        except OSError:
            failed += 1
            return
        s.setblocking(False)
        # The end of the connection, not what it brings: answers stay unread.
        poll.register(s.fileno(), select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR)
        held[s.fileno()] = [s, len(first)]
        opened += 1

    next_drip = time.monotonic() + 1.0
    while not stop.is_set():
        while len(held) < mine and not stop.is_set():
            open_one()
        for fd, _ in poll.poll(0.05):
            s, _ = held.pop(fd)
            poll.unregister(fd)
            s.close()
        if mode == 'slow-header' and time.monotonic() >= next_drip:
            next_drip += 1.0
            for entry in held.values():
                try:
                    entry[0].send(drip[entry[1]:entry[1] + 1] or b'y')
                    entry[1] += 1
                except OSError:
                    pass
    for s, _ in held.values():
        s.close()
    poll.close()
    return {'connections opened': opened, 'failed to connect': failed}


class Attack:
    """An attack while a page makes calls: `run` in `workers(args)` worker
    processes; `prepare(args, shell)`, when there is one, opens sockets the
    attack holds from before it starts to its end."""

    def __init__(self, run, workers, paced, what, prepare=None):
        self.run = run
        self.workers = workers
        self.paced = paced
        self.what = what  # args -> its settings, for the summary
        self.prepare = prepare


ATTACKS = {
    'invented-ids': Attack(attack_invented_ids, lambda a: a.workers, True,
                           lambda a: f'{a.rate:g} a second, {a.id_bytes}-byte ids'),
    'keyed-crowd': Attack(attack_keyed_crowd, lambda a: a.workers, True, lambda a: f'{a.crowd} held'),
    'chunk-line': Attack(attack_chunk_line, lambda a: a.connections, False,
                         lambda a: f'{"extension" if a.ext else "size line"}, {a.connections} connections'),
    'streams': Attack(attack_streams, lambda a: 2, False,
                      lambda a: f'{a.streams} never read, SO_RCVBUF {a.rcvbuf}', prepare=open_idle_streams),
}
for _mode in ('idle', 'slow-header', 'pipelined'):
    ATTACKS[f'churn-{_mode}'] = Attack(attack_churn, lambda a: a.workers, True,
                                       lambda a: f'{a.held} held by {a.workers} process(es), reopened as closed')


def worker_main(args, shell, worker, go, stop, results):
    go.wait()
    counts = {}
    try:
        counts = ATTACKS[args.attack].run(args, shell, worker, stop)
    finally:
        results.put(counts)  # the run waits for every worker's


def run_attack(args):
    attack = ATTACKS[args.attack]
    if not attack.paced:
        args.warmup, args.gap, args.unnumbered = 0.0, args.seconds / args.calls, False
    program = Program(args.exe)
    go, stop, results = mp.Event(), mp.Event(), mp.Queue()
    try:
        # Forked before the page's sockets open, so that none is held open
        # by a worker; they wait for `go`.
        workers = [mp.Process(target=worker_main, args=(args, program.shell, w, go, stop, results), daemon=True)
                   for w in range(attack.workers(args))]
        for w in workers:
            w.start()
        page = Page(program.shell, keep_alive=not attack.paced, numbered=not args.unnumbered)
        status = page.call()
        if status != 200:
            fail(f"the page's first call answered {status}")
        page.calls.clear()
        before = program.memory_kib()
        held = attack.prepare(args, program.shell) if attack.prepare else []

        started = time.monotonic()
        go.set()
        page.calls_during(args.warmup, args.calls, args.gap)
        stop.set()
        totals = {}
        for _ in workers:
            for k, v in results.get().items():
                totals[k] = totals.get(k, 0) + v
        for w in workers:
            w.join()
        elapsed = time.monotonic() - started
        for s in held:
            s.close()

        sent = ', '.join(f'{v:.0f} {k}' for k, v in totals.items())
        print(f'attack {args.attack} ({attack.what(args)}): {sent} in {elapsed:.1f} s')
        page.report()
        end = program.memory_kib()
        print(f'program memory: before the attack {mib(before["VmRSS"])} resident, {mib(before["VmHWM"])} peak; '
              f'at the end {mib(end["VmHWM"])} peak, {mib(end["VmRSS"])} resident')
        page.close()
    finally:
        stop.set()
        program.stop()


# ---- framing (alone) ----

FRAMINGS = [
    ('endless size line', b'0' * 64, b'0'),
    ('endless extension', b'1;', b'a'),
    ('17 hex digits', b'10000000000000000\r\n', None),
    ('-1', b'-1\r\n', None),
    ('2 then a space', b'2 \r\nab\r\n0\r\n\r\n', None),
    ('a bare ;', b'1;\r\na\r\n0\r\n\r\n', None),
    ('endless trailer', b'0\r\nX-T: ', b't'),
]


def send_until_answer(sock, first, filler, cap):
    """Sends `first`, then `filler` over and over (if any) until the server
    answers or `cap` bytes went; then reads until it closes (10 s at most).
    (bytes sent before the answer, what was read, closed)."""
    sock.setblocking(False)
    sent = 0
    pending = first
    got = b''
    block = filler * 65536 if filler else b''
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        want_write = not got and (bool(pending) or (bool(block) and sent < cap))
        r, w, _ = select.select([sock], [sock] if want_write else [], [], 0.5)
        if r:
            try:
                data = sock.recv(65536)
            except ConnectionResetError:
                data = b''
            if not data:
                return sent, got, True
            got += data
        if w:
            if not pending:
                pending = block
            try:
                n = sock.send(pending)
            except BlockingIOError:
                n = 0
            except (BrokenPipeError, ConnectionResetError):
                return sent, got, True
            sent += n
            pending = pending[n:]
        if not r and not w and not got:
            break  # no answer to all that was sent
    return sent, got, False


def run_framing(args):
    program = Program(args.exe)
    try:
        shell = program.shell
        for what, first, filler in FRAMINGS:
            # A small send buffer: what is counted went to the server.
            sock = shell.connect(sndbuf=64 << 10)
            head = shell.head('POST', '/ipc/main_ready', ['X-Tessaron-Window: main', 'Transfer-Encoding: chunked'])
            sent, got, closed = send_until_answer(sock, head + first, filler, args.cap_mib << 20)
            sock.close()
            status = got.split(b'\r\n', 1)[0].decode(errors='replace') if got else '(no answer)'
            body = got.partition(b'\r\n\r\n')[2][:80].decode(errors='replace')
            print(f'{what:20} {status:26} {body!r:48} {sent} bytes sent before it, '
                  f'{"closed" if closed else "not closed"}')
        print(f'program memory: {mib(program.memory_kib()["VmHWM"])} peak')
    finally:
        program.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--exe', default=os.path.join(HERE, '..', 'build', 'tessaron'))
    paced = argparse.ArgumentParser(add_help=False)
    paced.add_argument('--workers', type=int, default=4, help='processes running the attack')
    paced.add_argument('--calls', type=int, default=30, help="the page's calls during the attack")
    paced.add_argument('--gap', type=float, default=0.5, help="seconds between the page's calls")
    paced.add_argument('--warmup', type=float, default=2.0, help="seconds of attack before the page's calls")
    paced.add_argument('--unnumbered', action='store_true', help="the page's calls without page and number, to compare")
    timed = argparse.ArgumentParser(add_help=False)
    timed.add_argument('--seconds', type=float, default=10, help="the attack's length")
    timed.add_argument('--calls', type=int, default=30, help="the page's calls, spread over the attack")
    sub = ap.add_subparsers(dest='attack', required=True)

    ids = sub.add_parser('invented-ids', parents=[paced], help='keyless calls of pages never seen')
    ids.add_argument('--rate', type=float, default=3000, help='requests a second, all workers together')
    ids.add_argument('--id-bytes', type=int, default=24)
    crowd = sub.add_parser('keyed-crowd', parents=[paced], help='keyed idle connections renewed at the cap')
    crowd.add_argument('--crowd', type=int, default=512)
    line = sub.add_parser('chunk-line', parents=[timed], help='a chunk-size line that never ends')
    line.add_argument('--ext', action='store_true', help='an endless extension instead of an endless size')
    line.add_argument('--connections', type=int, default=4)
    line.add_argument('--cap-mib', type=int, default=1024, help='stop sending after this much in all, 0 for never')
    streams = sub.add_parser('streams', parents=[timed], help='event streams that never read')
    streams.add_argument('--streams', type=int, default=120)
    streams.add_argument('--rcvbuf', type=int, default=4096)
    streams.add_argument('--keys', action='store_true', help='volume key presses (events) instead of window focus (states)')
    for mode, what in (('idle', 'sending nothing'), ('slow-header', 'dripping a header'),
                       ('pipelined', 'pipelining requests, never reading')):
        churn = sub.add_parser(f'churn-{mode}', parents=[paced], help=f'keyless connections {what}, reopened as closed')
        churn.add_argument('--held', type=int, default=600, help='connections held, all workers together')
        churn.add_argument('--pipelined', type=int, default=200, help='requests sent at once on each (churn-pipelined)')
        churn.set_defaults(workers=1, calls=38, gap=0.2, warmup=1.0)
    framing = sub.add_parser('framing', help='each malformed chunked framing once')
    framing.add_argument('--cap-mib', type=int, default=64, help='stop sending an endless framing after this much')
    args = ap.parse_args()
    run_framing(args) if args.attack == 'framing' else run_attack(args)


if __name__ == '__main__':
    main()
