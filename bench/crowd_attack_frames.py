#!/usr/bin/env python3
"""Clients that abuse the shell's framing and event streams, with the key.

Each command starts the program on a fresh simulated Mac, runs one attack
and prints the program's peak memory (VmHWM); chunk-line and streams attack
while a page makes calls (POST /ipc/main_ready, numbered as a page numbers
them) with its own event stream open, and print the calls' latency.

  bench/crowd_attack_frames.py framing      each malformed chunked framing once: the answer,
                                             the bytes sent until it came, whether the server closed
  bench/crowd_attack_frames.py chunk-line   connections sending a chunk-size line that never ends
                                             (--ext: a chunk extension that never ends), reconnecting
  bench/crowd_attack_frames.py streams      event streams with a small receive buffer that never read,
                                             while two connections post window actions (state broadcasts;
                                             --keys: volume key presses, events)

  --exe PATH (default build/tessaron). See --help of each command for its knobs.
"""
import argparse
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


class App:
    """The program on a fresh simulated Mac."""

    def __init__(self, exe):
        self.root = tempfile.mkdtemp(prefix='crowd-frames-')
        env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'HOME': self.root, 'TMPDIR': self.root}
        self.proc = subprocess.Popen([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        deadline = time.monotonic() + 20
        link = None
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            m = re.search(r'Tessaron is running: http://127\.0\.0\.1:(\d+)/\?key=(\S+)', line)
            if m:
                link = m
                break
        if not link:
            self.stop()
            sys.exit('the program printed no launch link')
        self.port = int(link.group(1))
        self.key = link.group(2)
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

    def head(self, method, path, extra=()):
        lines = [f'{method} {path} HTTP/1.1', f'Host: 127.0.0.1:{self.port}', f'X-Tessaron-Key: {self.key}']
        lines += list(extra)
        return '\r\n'.join(lines) + '\r\n'

    def connect(self, rcvbuf=None, sndbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if sndbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.connect(('127.0.0.1', self.port))
        return s


def read_answer(sock, buf=b''):
    """One answer with a Content-Length body: (status, body, rest)."""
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


class Page:
    """A page: its event stream, read as it comes, and numbered calls."""

    def __init__(self, app):
        self.app = app
        self.id = 'bench%08x' % (os.getpid() & 0xffffffff)
        self.seq = 0
        self.latencies = []
        self.failures = []
        self.stream_bytes = 0
        self.stream_closed = False
        self.stream = app.connect()
        self.stream.sendall((app.head('GET', f'/events?page={self.id}') + '\r\n').encode())
        threading.Thread(target=self._read_stream, daemon=True).start()
        self.conn = None
        self.buf = b''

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
        self.seq += 1
        body = b'{}'
        req = self.app.head('POST', '/ipc/main_ready', [
            'X-Tessaron-Window: main', f'X-Tessaron-Page: {self.id}', f'X-Tessaron-Seq: {self.seq}',
            'Content-Type: application/json', f'Content-Length: {len(body)}']) + '\r\n'
        start = time.monotonic()
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.conn = self.app.connect()
                    self.buf = b''
                self.conn.sendall(req.encode() + body)
                status, text, self.buf = read_answer(self.conn, self.buf)
                self.latencies.append(time.monotonic() - start)
                if status != 200:
                    self.failures.append(f'{status} {text[:60]!r}')
                return
            except OSError:
                # Pushed out or closed: a browser opens another connection.
                if self.conn:
                    self.conn.close()
                self.conn = None
        self.failures.append('no answer')

    def calls_during(self, seconds, count):
        """`count` calls spread over `seconds`."""
        gap = seconds / count
        start = time.monotonic()
        for i in range(count):
            wait = start + i * gap - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            self.call()

    def report(self):
        lat = sorted(x * 1000 for x in self.latencies)
        if lat:
            print(f'  page calls: {len(lat)} answered, median {statistics.median(lat):.2f} ms, '
                  f'max {lat[-1]:.2f} ms; failures {self.failures or "none"}')
        else:
            print(f'  page calls: none answered; failures {self.failures}')
        print(f'  page event stream: {self.stream_bytes} bytes read, '
              f'{"closed" if self.stream_closed else "still open"}')


def print_memory(app, before):
    now = app.memory_kib()
    print(f'  memory: RSS {before["VmRSS"] / 1024:.1f} MiB before, VmHWM {now["VmHWM"] / 1024:.1f} MiB peak, '
          f'RSS {now["VmRSS"] / 1024:.1f} MiB after')


# ---- framing ----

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


def cmd_framing(args):
    app = App(args.exe)
    try:
        for what, first, filler in FRAMINGS:
            # A small send buffer: what is counted went to the server.
            sock = app.connect(sndbuf=64 << 10)
            head = app.head('POST', '/ipc/main_ready', ['X-Tessaron-Window: main', 'Transfer-Encoding: chunked'])
            sent, got, closed = send_until_answer(sock, (head + '\r\n').encode() + first, filler,
                                                  args.cap_mib << 20)
            sock.close()
            status = got.split(b'\r\n', 1)[0].decode(errors='replace') if got else '(no answer)'
            body = got.partition(b'\r\n\r\n')[2][:80].decode(errors='replace')
            print(f'{what:20} {status:26} {body!r:48} {sent} bytes sent before it, '
                  f'{"closed" if closed else "not closed"}')
        print(f'  memory: VmHWM {app.memory_kib()["VmHWM"] / 1024:.1f} MiB peak')
    finally:
        app.stop()


def under_attack(args, attacker, count, prepare=None):
    """Starts the program and a page; runs `prepare(app)`, then `count`
    threads of `attacker(app, slot, stop)` until `stop` (args.seconds from
    then) while the page makes args.calls calls. Yields what `prepare`
    returned once the attack is over (the caller reports what it did), then
    prints the page's calls and the program's memory."""
    app = App(args.exe)
    try:
        page = Page(app)
        time.sleep(0.5)
        before = app.memory_kib()
        prepared = prepare(app) if prepare else None
        stop = time.monotonic() + args.seconds
        threads = [threading.Thread(target=attacker, args=(app, i, stop), daemon=True) for i in range(count)]
        for t in threads:
            t.start()
        page.calls_during(args.seconds, args.calls)
        for t in threads:
            t.join()
        yield prepared
        page.report()
        print_memory(app, before)
    finally:
        app.stop()


# ---- chunk-line ----

def cmd_chunk_line(args):
    totals = {'sent': 0, 'answers': 0, 'connections': 0}
    lock = threading.Lock()
    budget = [args.cap_mib << 20 if args.cap_mib else float('inf')]
    first = b'1;' if args.ext else b'1'
    filler = (b'a' if args.ext else b'0') * 65536

    def count(name, n=1):
        with lock:
            totals[name] += n
            if name == 'sent':
                budget[0] -= n

    def attacker(app, slot, stop):
        while time.monotonic() < stop:
            try:
                sock = app.connect()
            except OSError:
                time.sleep(0.01)
                continue
            count('connections')
            head = app.head('POST', '/ipc/main_ready', ['X-Tessaron-Window: main', 'Transfer-Encoding: chunked'])
            try:
                sock.sendall((head + '\r\n').encode() + first)
                sock.setblocking(False)
                while time.monotonic() < stop:
                    spent = budget[0] <= 0
                    r, w, _ = select.select([sock], [] if spent else [sock], [], 0.2)
                    if r:
                        count('answers')  # answered or closed: a new connection
                        break
                    if w:
                        try:
                            count('sent', sock.send(filler))
                        except BlockingIOError:
                            pass
            except OSError:
                count('answers')
            finally:
                sock.close()

    for _ in under_attack(args, attacker, args.connections):
        print(f'chunk-line ({"extension" if args.ext else "size line"}): {args.connections} connections, '
              f'{args.seconds} s, {totals["sent"] / (1 << 20):.0f} MiB sent, '
              f'{totals["connections"]} connections made, {totals["answers"]} answered or closed')


# ---- streams ----

def cmd_streams(args):
    counts = [0, 0]
    if args.keys:
        # Volume key presses: events (volume, HUD) rather than states.
        bodies = [b'{"action":"media_key","key":"%s","down":%s}' % (key, down)
                  for key in (b'volume_up', b'volume_down') for down in (b'true', b'false')]
    else:
        bodies = [b'{"action":"focus","window":"main"}', b'{"action":"blur"}']

    def open_streams(app):
        streams = []
        for _ in range(args.streams):
            s = app.connect(rcvbuf=args.rcvbuf)
            s.sendall((app.head('GET', '/events') + '\r\n').encode())
            streams.append(s)
        time.sleep(0.5)
        return streams

    def actions(app, slot, stop):
        conn = app.connect()
        buf = b''
        while time.monotonic() < stop:
            body = bodies[counts[slot] % len(bodies)]
            req = app.head('POST', '/__shell/action', ['Content-Type: application/json',
                                                     f'Content-Length: {len(body)}']) + '\r\n'
            try:
                conn.sendall(req.encode() + body)
                _, _, buf = read_answer(conn, buf)
            except OSError:
                conn.close()
                conn = app.connect()
                buf = b''
                continue
            counts[slot] += 1
        conn.close()

    for streams in under_attack(args, actions, 2, prepare=open_streams):
        print(f'streams: {args.streams} never read (SO_RCVBUF {args.rcvbuf}), {counts[0] + counts[1]} '
              f'{"volume key" if args.keys else "window"} actions in {args.seconds} s on two connections')
        for s in streams:
            s.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--exe', default=os.path.join(HERE, '..', 'build', 'tessaron'))
    sub = ap.add_subparsers(dest='command', required=True)
    f = sub.add_parser('framing')
    f.add_argument('--cap-mib', type=int, default=64, help='stop sending an endless framing after this much')
    c = sub.add_parser('chunk-line')
    c.add_argument('--ext', action='store_true', help='an endless extension instead of an endless size')
    c.add_argument('--connections', type=int, default=4)
    c.add_argument('--seconds', type=float, default=10)
    c.add_argument('--calls', type=int, default=30)
    c.add_argument('--cap-mib', type=int, default=1024,
                   help='stop sending after this much in all, 0 for never (a server that reads without bound holds it all)')
    s = sub.add_parser('streams')
    s.add_argument('--streams', type=int, default=120)
    s.add_argument('--rcvbuf', type=int, default=4096)
    s.add_argument('--keys', action='store_true', help='volume key presses (events) instead of window focus (states)')
    s.add_argument('--seconds', type=float, default=10)
    s.add_argument('--calls', type=int, default=30)
    args = ap.parse_args()
    {'framing': cmd_framing, 'chunk-line': cmd_chunk_line, 'streams': cmd_streams}[args.command](args)


if __name__ == '__main__':
    main()
