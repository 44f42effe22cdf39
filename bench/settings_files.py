#!/usr/bin/env python3
"""What the running program makes of a bad or large settings file.

    bench/settings_files.py [--exe build/tessaron] CASE

    unreadable   prefs.json {"fan_manual": 77} with mode 000, the program run
                 as user 65534 (root reads any file)
    folder       a folder in the place of prefs.json
    garbage      prefs.json cut short: {"fan_manual": 77
    huge         prefs.json of 100 MB: fan_manual 77 and an unused key
                 holding 50 million small numbers
    bound        prefs.json and names.json just under 1 MiB, of as many
                 small values (numbers; names) as fit: the most the program
                 reads; three "list_displays" read names.json each

Each case starts the program with --background on a fresh HOME and TMPDIR
under /tmp/settings-bench, times the first "prefs_get", saves fan_manual 60
with "prefs_set", and prints the answers, the peak and current resident
memory, what the program wrote on stderr and the data folder's files.
"""
import argparse
import json
import os
import shutil
import subprocess
import time
import urllib.request

NOBODY = 65534


def make(case, prefs, folder):
    if case == "unreadable":
        with open(prefs, "w") as f:
            f.write('{"fan_manual": 77}')
        os.chmod(prefs, 0)
    elif case == "folder":
        os.makedirs(prefs + "/inside")
    elif case == "garbage":
        with open(prefs, "w") as f:
            f.write('{"fan_manual": 77')
    elif case == "huge":
        with open(prefs, "w") as f:
            f.write('{"fan_manual": 77, "unused": [')
            chunk = ",".join(["1"] * 1000000)
            for i in range(50):
                f.write(chunk + ("," if i < 49 else ""))
            f.write("]}")
    elif case == "bound":
        n = (1048576 - 40) // 2
        with open(prefs, "w") as f:
            f.write('{"fan_manual": 77, "unused": [' + ",".join(["1"] * n) + "]}")
        names = "{" + ",".join(f'"{i}-0-0": "n"' for i in range(1048576 // 16)) + "}"
        with open(f"{folder}/names.json", "w") as f:
            f.write(names[: names.rfind(",", 0, 1048500)] + "}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", default="build/tessaron")
    ap.add_argument("case", choices=["unreadable", "folder", "garbage", "huge", "bound"])
    a = ap.parse_args()
    root = "/tmp/settings-bench"
    shutil.rmtree(root, ignore_errors=True)
    home, tmp = f"{root}/home", f"{root}/tmp"
    folder = f"{home}/Library/Application Support/Quillhaven"
    os.makedirs(folder)
    os.makedirs(tmp)
    make(a.case, f"{folder}/prefs.json", folder)
    as_nobody = a.case == "unreadable"
    if as_nobody:
        for d, ds, fs in os.walk(root):
            for n in ds + fs:
                os.lchown(os.path.join(d, n), NOBODY, NOBODY)
        os.lchown(root, NOBODY, NOBODY)

    def drop():
        if as_nobody:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)

    env = dict(os.environ, HOME=home, TMPDIR=tmp)
    err_path = f"/tmp/settings-bench-stderr.txt"
    with open(err_path, "w") as err:
        p = subprocess.Popen([os.path.abspath(a.exe), "--background"], stdout=subprocess.PIPE, stderr=err, env=env,
                             preexec_fn=drop)
    line = p.stdout.readline().decode().strip()
    port = int(line.split("127.0.0.1:")[1].split("/")[0])
    key = line.split("key=")[1]

    def call(cmd, args=None):
        req = urllib.request.Request(f"http://127.0.0.1:{port}/ipc/{cmd}", data=json.dumps(args or {}).encode(),
                                     headers={"X-Tessaron-Key": key, "X-Tessaron-Window": "main"})
        t = time.monotonic()
        body = urllib.request.urlopen(req, timeout=120).read().decode()
        return body, (time.monotonic() - t) * 1000

    try:
        body, ms = call("prefs_get")
        print(f"first prefs_get: {ms:.0f} ms, fan_manual {json.loads(body)['ok']['fan_manual']}")
        if a.case == "bound":
            for _ in range(3):
                print(f"list_displays: {call('list_displays')[1]:.0f} ms")
        body, _ = call("prefs_set", {"prefs": {"fan_manual": 60}})
        print("prefs_set:", body if '"err"' in body else "ok")
        status = dict(l.split(":", 1) for l in open(f"/proc/{p.pid}/status").read().splitlines())
        print("resident peak", status["VmHWM"].strip(), "now", status["VmRSS"].strip())
    finally:
        p.terminate()
        p.wait()
    print("stderr:", open(err_path).read().strip())
    for n in sorted(os.listdir(folder)):
        st = os.lstat(f"{folder}/{n}")
        print(f"  {n}  {oct(st.st_mode & 0o777)}  {st.st_size} bytes")
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
