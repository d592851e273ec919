#!/usr/bin/env python3
"""Restarts under load: CALLERS callers make /say_hello calls back to back, each on a connection
of its own, against an upstream that answers after ANSWER_MS, while the service is restarted
every PERIOD seconds (SIGTERM, then a new process once the old one has ended, as systemd's
restart does). "own": each process binds the port itself; "socket": this script holds the
listening socket and hands it to each process (LISTEN_FDS, LISTEN_PID), as a socket unit does.

usage: restart.py SERVICE FAKE_API own|socket
Prints "restarts calls failed_per_restart lines_lost_per_restart". A call fails when it gets
no 200; a line is lost when the upstream was asked (the call was read) and no line came out.
Loopback only; the run is bounded in time and in calls."""
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

HOST, PORT = "127.0.0.1", 8080
CALLERS, ANSWER_MS, PERIOD, RESTARTS = 32, 500, 3.0, 4
MAX_CALLS = 100_000
STOP_DEADLINE = 40


def call():
    try:
        with socket.create_connection((HOST, PORT), timeout=10) as sock:
            sock.sendall(b"GET /say_hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            while b"\r\n" not in data:
                chunk = sock.recv(4096)
                if not chunk:
                    return False
                data += chunk
            return data.startswith(b"HTTP/1.1 200 ")
    except OSError:
        return False


def stop(process):
    """Stops the service as a service manager does: SIGTERM, then SIGKILL past the deadline."""
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(STOP_DEADLINE)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def run(service, fake, mode, started):
    """The run; every process it starts is added to started."""
    work = os.environ.get("TMPDIR", "/tmp")
    upstream = subprocess.Popen([fake, "--delay-ms", str(ANSWER_MS)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    started.append(upstream)
    url = upstream.stdout.readline().split()[-1]
    env = {"ANTHROPIC_API_KEY": "bench", "ANTHROPIC_BASE_URL": url}
    # The bench's OpenSSL configuration (built-in defaults) goes to the service too.
    if "OPENSSL_CONF" in os.environ:
        env["OPENSSL_CONF"] = os.environ["OPENSSL_CONF"]

    listener = None
    if mode == "socket":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((HOST, PORT))
        listener.listen(4096)

    outputs = []

    def start():
        out = open(os.path.join(work, f"restart-{mode}-{len(outputs)}.out"), "w+")
        outputs.append(out)
        if listener is None:
            process = subprocess.Popen([service], env=env, stdout=out, stderr=subprocess.DEVNULL)
        else:
            # The process id is known in the child only: a shell sets LISTEN_PID, then becomes
            # the service, keeping its id, with the socket as descriptor 3.
            fd = listener.fileno()
            process = subprocess.Popen(
                ["bash", "-c", 'export LISTEN_PID=$$; exec "$0" 3<&"$1"', service, str(fd)],
                env=dict(env, LISTEN_FDS="1"), stdout=out, stderr=subprocess.DEVNULL,
                pass_fds=(fd,))
        started.append(process)
        return process

    process = start()
    deadline = time.time() + 5
    while time.time() < deadline:
        try:
            socket.create_connection((HOST, PORT), timeout=1).close()
            break
        except OSError:
            time.sleep(0.01)

    counts = {"ok": 0, "failed": 0}
    lock = threading.Lock()
    running = True

    def caller():
        while running:
            ok = call()
            if not ok:
                time.sleep(ANSWER_MS / 1000)  # a refused caller comes back later, not at once
            with lock:
                counts["ok" if ok else "failed"] += 1
                if counts["ok"] + counts["failed"] >= MAX_CALLS:
                    return

    # Daemon threads: a run that fails midway does not wait for its callers.
    threads = [threading.Thread(target=caller, daemon=True) for _ in range(CALLERS)]
    for thread in threads:
        thread.start()
    for _ in range(RESTARTS):
        time.sleep(PERIOD)
        stop(process)
        process = start()
    time.sleep(PERIOD)
    running = False
    for thread in threads:
        thread.join()
    stop(process)

    upstream.send_signal(signal.SIGINT)
    _, report = upstream.communicate(timeout=10)
    asked = int(re.search(r"served (\d+) requests", report).group(1))
    lines = 0
    for out in outputs:
        out.seek(0)
        lines += sum(1 for _ in out)
        out.close()
        os.unlink(out.name)
    calls = counts["ok"] + counts["failed"]
    print(RESTARTS, calls, f"{counts['failed'] / RESTARTS:.1f}", f"{(asked - lines) / RESTARTS:.1f}")


def main():
    # Every process started is ended on the way out, whatever ends the run; SIGTERM, the bench's
    # own way out, is made one of those ends.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = []
    try:
        run(*sys.argv[1:4], started)
    finally:
        for process in reversed(started):
            if process.poll() is None:
                process.kill()
                process.wait()


if __name__ == "__main__":
    main()
