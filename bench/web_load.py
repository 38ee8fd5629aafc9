#!/usr/bin/python3
"""Load and hostile clients against the web server of a running program.

Usage: bench/web_load.py <kelvora binary> [seconds] [--load-only]   (default 120 s)

Not part of `make test` (it runs for minutes). The programme is fed at real
time through `pv -qL` with the example settings while

  - 20 clients send update and JSON requests for the whole run (one request
    each 100 ms per client, each on a new connection as HTTP/1.0 has it);
  - from a quarter of the run on, hostile clients join: 20 that trickle one
    header byte per second, 100 sockets that never send, 1,000 connections
    opened and dropped, an oversized header block and an oversized WebSocket
    frame; a well-behaved probe (curl) asks twice a second and must be
    answered within one second. --load-only leaves them out.

Prints request counts, failures, latency (median, 99th percentile, maximum),
the probe's worst latency, the program's CPU time, and whether the output
equals a run without any web traffic.
"""

import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
LOAD_ONLY = "--load-only" in sys.argv[1:]
BINARY = os.path.abspath(ARGS[0])
SECONDS = int(ARGS[1]) if len(ARGS) > 1 else 120
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SETTINGS = os.path.join(ROOT, "data", "examples", "fm_broadcast.kvs")
RATE = 48000
BYTES_PER_SECOND = RATE * 2 * 2

stop = threading.Event()
T0 = [time.monotonic()]
hostile_on = threading.Event()
lock = threading.Lock()
latencies = []
answered = {"update": 0, "json": 0}
failures = []
probe_worst = [0.0]
probe_failures = []
hostile_counts = {"trickle": 0, "idle": 0, "dropped": 0, "oversized": 0}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def request(port, path, timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"GET " + path + b" HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        data += b
    s.close()
    return data


def load_client(port, n):
    paths = [b"/update-1/11358/", b"/json-1/%7B%224952%22%3A%7B%7D%2C%221%22%3A%7B%7D%7D"]
    i = n
    while not stop.is_set():
        path = paths[i % 2]
        i += 1
        start = time.monotonic()
        try:
            reply = request(port, path)
            ok = reply.startswith(b"HTTP/1.0 200 OK")
        except OSError as e:
            ok = False
            reply = str(e).encode()
        took = time.monotonic() - start
        with lock:
            if ok:
                latencies.append(took)
                answered["json" if b"json" in path else "update"] += 1
            else:
                failures.append((round(time.monotonic() - T0[0], 1), reply[:80]))
        time.sleep(0.1)


def probe(port):
    while not stop.is_set():
        if hostile_on.is_set():
            # curl, a process of its own, so that the clients' threads here
            # cannot delay its request.
            r = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "5", "-w", "%{http_code} %{time_total}",
                                "http://127.0.0.1:%d/update-1/" % port], capture_output=True)
            code, _, seconds = r.stdout.decode().partition(" ")
            ok = r.returncode == 0 and code == "200"
            took = float(seconds or 99)
            reply = r.stdout + (b" curl %d" % r.returncode)
            with lock:
                probe_worst[0] = max(probe_worst[0], took if ok else 99.0)
                if not ok:
                    probe_failures.append((round(time.monotonic() - T0[0], 1), round(took, 3), reply[:80]))
        time.sleep(0.5)


def trickler(port):
    hostile_on.wait()
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            hostile_counts["trickle"] += 1
            for ch in b"GET /update-1/ HTTP/1.0\r\n\r\n":
                if stop.is_set():
                    break
                s.sendall(bytes([ch]))
                time.sleep(1.0)
            s.close()
        except OSError:
            time.sleep(0.2)


def idle_sockets(port):
    hostile_on.wait()
    while not stop.is_set():
        held = []
        for _ in range(100):
            try:
                held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
                hostile_counts["idle"] += 1
            except OSError:
                pass
        stop.wait(8)
        for s in held:
            s.close()


def drops_and_oversized(port):
    hostile_on.wait()
    for _ in range(1000):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.close()
            hostile_counts["dropped"] += 1
        except OSError:
            pass
    try:
        request(port, b"/update-1/ HTTP/1.0\r\nX: " + b"a" * 100000)
        hostile_counts["oversized"] += 1
    except OSError:
        pass
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"GET /websocket/ HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
        time.sleep(0.2)
        s.sendall(b"\x81\xff" + struct.pack(">Q", 1 << 40) + b"\0\0\0\0" + b"x" * 4096)
        time.sleep(0.5)
        s.close()
        hostile_counts["oversized"] += 1
    except OSError:
        pass


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    work = tempfile.mkdtemp(prefix="kv_webload_")
    wav = os.path.join(work, "in.wav")
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", wav, "synth", str(SECONDS), "pinknoise",
                    "vol", "0.3"], check=True)
    env = dict(os.environ, HOME=work)
    with open(wav, "rb") as audio:
        reference = subprocess.run([BINARY, "-q", "-s", SETTINGS, "-", "-"], stdin=audio, capture_output=True,
                                   cwd=work, env=env).stdout
    port = free_port()
    out_path = os.path.join(work, "out.wav")
    pv = subprocess.Popen(["pv", "-qL", str(BYTES_PER_SECOND), wav], stdout=subprocess.PIPE)
    with open(out_path, "wb") as out, open(os.path.join(work, "stderr.txt"), "wb") as err:
        program = subprocess.Popen([BINARY, "-q", "-s", SETTINGS, "-w", str(port), "-", "-"], stdin=pv.stdout,
                                   stdout=out, stderr=err, cwd=work, env=env)
    pv.stdout.close()
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    cpu0 = cpu_seconds(program.pid)
    t0 = time.monotonic()
    T0[0] = t0
    threads = [threading.Thread(target=load_client, args=(port, n)) for n in range(20)]
    threads.append(threading.Thread(target=probe, args=(port,)))
    threads += [threading.Thread(target=trickler, args=(port,)) for _ in range(20)]
    threads.append(threading.Thread(target=idle_sockets, args=(port,)))
    threads.append(threading.Thread(target=drops_and_oversized, args=(port,)))
    for t in threads:
        t.daemon = True
        t.start()
    time.sleep(SECONDS / 4)
    if not LOAD_ONLY:
        hostile_on.set()
    # The clients stop a moment before the programme ends (the server closes
    # with the program).
    while program.poll() is None and time.monotonic() - t0 < SECONDS - 8:
        cpu = cpu_seconds(program.pid)
        time.sleep(0.5)
    wall = time.monotonic() - t0
    stop.set()
    for t in threads[:21]:
        t.join()
    program.wait()
    with open(out_path, "rb") as f:
        out = f.read()
    lat = sorted(latencies)
    print("run: %.1f s of programme in %.1f s wall" % (SECONDS, wall))
    print("requests answered: %d (update %d, json %d), failed: %d" % (
        len(lat), answered["update"], answered["json"], len(failures)))
    if failures:
        print("first failures:", failures[:3])
    if lat:
        print("latency: median %.1f ms, p99 %.1f ms, max %.1f ms" % (
            1000 * statistics.median(lat), 1000 * lat[int(0.99 * (len(lat) - 1))], 1000 * lat[-1]))
    if not LOAD_ONLY:
        print("probe during hostile clients: worst %.1f ms" % (1000 * probe_worst[0]))
        if probe_failures:
            print("probe failures (time, seconds, reply):", probe_failures[:5])
        print("hostile: %s" % hostile_counts)
    print("program CPU: %.1f s over %.1f s (%.0f%% of one core)" % (cpu - cpu0, wall, 100 * (cpu - cpu0) / wall))
    print("output identical to a run without web traffic: %s" % (out == reference and len(out) > 0))
    return 0 if out == reference and not failures and probe_worst[0] < 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
