#!/usr/bin/env python3
"""Measures the network server's cost and reply time, against the simulator.

Starts the simulator and the real daemon (serving on a free port of 127.0.0.1) in a
scratch directory with harmless power-off commands, then measures the daemon's CPU
(all threads, from /proc/PID/stat) over a window:
  - serving, no client connected;
  - 200 clients connected, none asking;
  - 200 clients asking `GET VAR ups ups.status`, RATE requests a second in all,
    spread evenly over the clients, each waiting for its reply before the next;
and the reply time of every request in the last case (median, p99, worst).

Usage: python3 bench/net_load.py [--build DIR] [--clients 200] [--rate 1000] [--window 20]
"""

import argparse
import os
import selectors
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid, user_only=False):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    if user_only:
        return int(fields[11]) / ticks  # utime
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


class Rig:
    def __init__(self, build):
        self.dir = tempfile.mkdtemp(prefix="ternox-netbench-")
        env = dict(os.environ)
        env.update({
            "TERNOX_RUNTIME_DIR": os.path.join(self.dir, "run"),
            "TERNOX_POWEROFF_COMMAND": "touch " + os.path.join(self.dir, "poweroff"),
            "TERNOX_REBOOT_COMMAND": "touch " + os.path.join(self.dir, "reboot"),
        })
        env.pop("ETC", None)
        self.sim = subprocess.Popen([os.path.join(build, "ternox-upssim"), "--quiet"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        device = self.sim.stdout.readline().strip()
        self.port = free_port()
        config = os.path.join(self.dir, "ternox.cfg")
        with open(config, "w") as f:
            f.write(f"PORT = {device}\nLOG_NAME = {self.dir}/TERNOX.LOG\nQUIET = on\n"
                    f"LISTEN = 127.0.0.1:{self.port}\nUSERS_FILE = {self.dir}/users\n")
        users = os.path.join(self.dir, "users")
        with open(users, "w") as f:
            f.write("mon monpass secondary\n")
        os.chmod(users, 0o600)
        self.daemon = subprocess.Popen([os.path.join(build, "ternox"), config], env=env,
                                       stdout=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 10
        while True:
            try:
                if self.ask_once("GET VAR ups ups.status").startswith("VAR"):
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("the daemon does not serve its UPS")
            time.sleep(0.1)

    def ask_once(self, line):
        with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
            s.sendall((line + "\n").encode())
            return s.makefile().readline().strip()

    def close(self):
        for process in (self.daemon, self.sim):
            process.kill()
            process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def measure_cpu(pid, window):
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    time.sleep(window)
    return 100.0 * (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start)


def load(rig, clients, rate, window):
    """Requests at `rate` a second over `clients` connections for `window` seconds;
    returns (cpu percent, of it in user space, sorted reply times in ms, requests,
    errors)."""
    request = b"GET VAR ups ups.status\n"
    selector = selectors.DefaultSelector()
    sockets = []
    for _ in range(clients):
        s = socket.create_connection(("127.0.0.1", rig.port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, {"sent": None, "buffer": b""})
        sockets.append(s)
    latencies = []
    errors = 0
    interval = 1.0 / rate
    start_cpu = cpu_seconds(rig.daemon.pid)
    start_user = cpu_seconds(rig.daemon.pid, user_only=True)
    start = time.monotonic()
    end = start + window
    sent = 0
    while True:
        now = time.monotonic()
        if now >= end:
            break
        due = start + sent * interval
        if now >= due:
            s = sockets[sent % clients]
            state = selector.get_key(s).data
            if state["sent"] is None:  # else its last request is still unanswered
                state["sent"] = time.monotonic()
                s.send(request)
            sent += 1
            continue
        for key, _ in selector.select(timeout=max(0.0, due - now)):
            data = key.fileobj.recv(4096)
            arrived = time.monotonic()
            state = key.data
            state["buffer"] += data
            if b"\n" in state["buffer"] and state["sent"] is not None:
                line, _, state["buffer"] = state["buffer"].partition(b"\n")
                if not line.startswith(b"VAR ups ups.status"):
                    errors += 1
                latencies.append((arrived - state["sent"]) * 1000.0)
                state["sent"] = None
    elapsed = time.monotonic() - start
    cpu = 100.0 * (cpu_seconds(rig.daemon.pid) - start_cpu) / elapsed
    user = 100.0 * (cpu_seconds(rig.daemon.pid, user_only=True) - start_user) / elapsed
    for s in sockets:
        s.close()
    latencies.sort()
    return cpu, user, latencies, sent, errors


def percentile(values, fraction):
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(fraction * len(values)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--rate", type=int, default=1000)
    parser.add_argument("--window", type=float, default=20)
    args = parser.parse_args()
    rig = Rig(args.build)
    try:
        idle = measure_cpu(rig.daemon.pid, args.window)
        held = [socket.create_connection(("127.0.0.1", rig.port)) for _ in range(args.clients)]
        connected = measure_cpu(rig.daemon.pid, args.window)
        for s in held:
            s.close()
        cpu, user, latencies, sent, errors = load(rig, args.clients, args.rate, args.window)
    finally:
        rig.close()
    print(f"| measure | value |")
    print(f"|---|---|")
    print(f"| CPU of the daemon, serving, no client | {idle:.3f} % of a core |")
    print(f"| CPU, {args.clients} clients connected, idle | {connected:.3f} % of a core |")
    print(f"| CPU, {args.clients} clients, {args.rate} GET VAR a second in all "
          f"| {cpu:.3f} % of a core ({user:.3f} % in user space) |")
    print(f"| replies (requests sent, wrong replies) | {len(latencies)} ({sent}, {errors}) |")
    print(f"| reply time median / p99 / worst | {percentile(latencies, 0.5):.3f} / "
          f"{percentile(latencies, 0.99):.3f} / {latencies[-1] if latencies else float('nan'):.3f} ms |")


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main()
