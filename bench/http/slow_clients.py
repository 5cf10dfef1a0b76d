#!/usr/bin/env python3
"""Holds many slow connections open against a server while a normal client
keeps asking it for a page; prints how the normal client fared.

    slow_clients.py PORT [SLOW_CONNECTIONS] [SECONDS]

Each slow connection sends the start of a request head and then one more
header byte every two seconds, never finishing it; a slow connection that
the server cuts off is opened again at once. The normal client makes one
request every 100 ms on a new connection and waits up to 30 s for each.
"""
import socket
import sys
import threading
import time

port = int(sys.argv[1])
slow_count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
stop = time.monotonic() + seconds
reopened = 0
lock = threading.Lock()


def slow_client():
    global reopened
    while time.monotonic() < stop:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            while time.monotonic() < stop:
                time.sleep(2)
                s.sendall(b"a")
        except OSError:
            pass
        finally:
            try:
                s.close()
            except Exception:
                pass
        with lock:
            reopened += 1


def normal_request():
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.settimeout(30)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        s.close()
        ok = data.startswith(b"HTTP/1.1 200") and data.endswith(b"hello")
    except OSError:
        ok = False
    return ok, time.monotonic() - t0


threads = [threading.Thread(target=slow_client, daemon=True) for _ in range(slow_count)]
for t in threads:
    t.start()
time.sleep(1.0)  # let the slow connections take their places

latencies, failures, sent = [], 0, 0
while time.monotonic() < stop:
    sent += 1
    ok, dt = normal_request()
    if ok:
        latencies.append(dt)
    else:
        failures += 1
    time.sleep(0.1)

latencies.sort()


def pct(p):
    if not latencies:
        return float("nan")
    return latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000


print("slow clients held: %d (reopened after a cut: %d)" % (slow_count, reopened))
print("normal requests: %d sent, %d answered, %d failed" % (sent, len(latencies), failures))
print("normal latency ms: p50 %.1f  p99 %.1f  max %.1f" % (pct(0.5), pct(0.99), pct(1.0)))
