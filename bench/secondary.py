#!/usr/bin/env python3
"""An idle secondary, beside upsd: its poll period and its CPU.

Starts Debian's upsd with the dummy-ups driver (as bench/net_load.py does, from a
scratch directory, never as a service) and, one after the other and taking turns,
a secondary of each build given with --build NAME=DIR following it, logged in as a
secondary account. Between them runs a relay of this script's, which forwards the
bytes both ways and notes when each status request passes: the poll period is the
time between two of them. The CPU is that of every thread of the secondary and of
every process below it (its network client, where it has one), from
/proc/PID/task/*/schedstat, over --window seconds of a steady "OL"; upsd's and its
driver's CPU over the same window is shown beside. The secondaries run with
harmless power-off and reboot commands and a runtime directory of their own.

    python3 bench/secondary.py --build before=DIR1 --build after=DIR2 --rounds 2
"""

import argparse
import os
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import net_load  # noqa: E402  (the upsd and the CPU readings of the server benchmark)
from daemon_env import daemon_environment  # noqa: E402


class Relay:
    """127.0.0.1:port to upsd, noting the moment of every status request."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.requests = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.listener.accept()
            server = socket.create_connection(("127.0.0.1", self.upstream))
            threading.Thread(target=self.carry, args=(client, server), daemon=True).start()

    def carry(self, client, server):
        selector = selectors.DefaultSelector()
        selector.register(client, selectors.EVENT_READ, server)
        selector.register(server, selectors.EVENT_READ, client)
        while True:
            for key, _ in selector.select():
                data = key.fileobj.recv(65536)
                if not data:
                    client.close()
                    server.close()
                    return
                if key.fileobj is client and b"GET VAR" in data:
                    with self.lock:
                        self.requests.append(time.monotonic())
                key.data.sendall(data)

    def since(self, start):
        with self.lock:
            return [t for t in self.requests if t >= start]


class Secondary:
    def __init__(self, build, port):
        self.dir = tempfile.mkdtemp(prefix="ternox-secbench-")
        env = daemon_environment(self.dir)
        self.log = os.path.join(self.dir, "TERNOX.LOG")
        config = os.path.join(self.dir, "ternox.cfg")
        with open(config, "w") as f:
            f.write(f"PORT = ups@127.0.0.1:{port}\nLOG_NAME = {self.log}\nQUIET = on\n"
                    "NETWORK_USER = mon\nNETWORK_PASSWORD = monpass\n")
        os.chmod(config, 0o600)
        self.daemon = subprocess.Popen([os.path.join(build, "ternox"), config], env=env,
                                       stdout=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 15
        while "Communication established" not in self.log_text():
            if time.monotonic() > deadline:
                raise RuntimeError("the secondary never reached its server")
            time.sleep(0.1)

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        net_load.stop_tree([self.daemon])
        shutil.rmtree(self.dir, ignore_errors=True)


def measure(build, relay, upsd, window):
    secondary = Secondary(build, relay.port)
    try:
        time.sleep(3)  # settled: the first polls and the login are behind
        start = time.monotonic()
        cpu, _user = net_load.tree_cpu([secondary.daemon.pid])
        peer, _user = net_load.tree_cpu(upsd.roots())
        processes = len(net_load.tree_pids([secondary.daemon.pid]))
        time.sleep(window)
        elapsed = time.monotonic() - start
        cpu = net_load.tree_cpu([secondary.daemon.pid])[0] - cpu
        peer = net_load.tree_cpu(upsd.roots())[0] - peer
        polls = relay.since(start)
        gaps = sorted(b - a for a, b in zip(polls, polls[1:]))
        if "Communication lost" in secondary.log_text():
            raise RuntimeError("the secondary lost its server during the window")
        return {
            "cpu": 100.0 * cpu / elapsed,
            "per_poll_us": 1e6 * cpu / max(len(polls), 1),
            "peer": 100.0 * peer / elapsed,
            "polls": len(polls),
            "mean_ms": 1000.0 * sum(gaps) / max(len(gaps), 1),
            "p50_ms": 1000.0 * net_load.percentile(gaps, 0.5),
            "p99_ms": 1000.0 * net_load.percentile(gaps, 0.99),
            "max_ms": 1000.0 * (gaps[-1] if gaps else 0),
            "processes": processes,
        }
    finally:
        secondary.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True,
                        help="NAME=DIR of a build with ternox in it")
    parser.add_argument("--window", type=float, default=60)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    builds = [entry.split("=", 1) for entry in args.build]
    missing = net_load.Upsd.missing(False)
    if missing:
        sys.exit(f"missing: {missing} (scripts/install-deps.sh bench)")
    upsd = net_load.Upsd(None, False, 8)
    relay = Relay(upsd.port)
    rows = []
    try:
        for round_number in range(args.rounds):
            for name, build in builds:
                result = measure(build, relay, upsd, args.window)
                rows.append((name, round_number + 1, result))
                print(f"{name} round {round_number + 1}: {result}", flush=True)
    finally:
        upsd.close()
    print()
    print("| build | round | processes | polls | period mean, ms | p50 | p99 | worst |"
          " CPU, % of a core | CPU per poll, µs | upsd beside, % |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, round_number, r in rows:
        print(f"| {name} | {round_number} | {r['processes']} | {r['polls']} | "
              f"{r['mean_ms']:.1f} | {r['p50_ms']:.1f} | {r['p99_ms']:.1f} | "
              f"{r['max_ms']:.1f} | {r['cpu']:.4f} | {r['per_poll_us']:.0f} | "
              f"{r['peer']:.4f} |")


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main()
