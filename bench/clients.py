#!/usr/bin/env python3
"""Load shapes that wrk does not make: many idle keep-alive connections, one burst of
concurrent calls timed until the last answer, and the time from exec to the first answer.
Loopback only; every loop is bounded."""
import os
import resource
import socket
import statistics
import subprocess
import sys
import time

HOST, PORT = "127.0.0.1", 8080
DEADLINE_SECONDS = 60


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def request(path):
    return f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()


def read_reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:  # every reply of the service has an empty body
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the reply")
        data += chunk
    return data.split(b" ", 2)[1]


def open_and_call(count, path):
    sockets = [socket.create_connection((HOST, PORT), timeout=DEADLINE_SECONDS) for _ in range(count)]
    for sock in sockets:
        sock.sendall(request(path))
    statuses = [read_reply(sock) for sock in sockets]
    return sockets, statuses


def hold(count, seconds):
    """Opens count keep-alive connections, makes one /check call on each, holds them."""
    sockets, statuses = open_and_call(count, "/check")
    assert all(s == b"200" for s in statuses), statuses
    print("ready", flush=True)
    time.sleep(min(seconds, DEADLINE_SECONDS))
    for sock in sockets:
        sock.close()


def burst(count, path):
    """Sends count calls at once, each on its own connection; prints seconds until the last."""
    start = time.monotonic()
    sockets, statuses = open_and_call(count, path)
    elapsed = time.monotonic() - start
    assert all(s == b"200" for s in statuses), statuses
    for sock in sockets:
        sock.close()
    print(f"{elapsed:.3f}")


def first_answer(binary, runs):
    """Starts the service runs times; prints the median milliseconds from exec to a /check."""
    times = []
    for _ in range(runs):
        start = time.monotonic()
        # Nothing of the caller's environment but the bench's OpenSSL configuration.
        env = {k: v for k, v in os.environ.items() if k == "OPENSSL_CONF"}
        service = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL)
        try:
            while time.monotonic() - start < DEADLINE_SECONDS:
                try:
                    with socket.create_connection((HOST, PORT)) as sock:
                        sock.sendall(request("/check"))
                        if read_reply(sock) == b"200":
                            times.append((time.monotonic() - start) * 1000)
                            break
                except ConnectionError:
                    pass
        finally:
            service.kill()
            service.wait()
    print(f"{statistics.median(times):.1f}")


if __name__ == "__main__":
    raise_file_limit()
    if sys.argv[1] == "hold":
        hold(int(sys.argv[2]), float(sys.argv[3]))
    elif sys.argv[1] == "burst":
        burst(int(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] == "first-answer":
        first_answer(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit("usage: clients.py hold N SECONDS | burst N PATH | first-answer BINARY RUNS")
