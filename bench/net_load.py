#!/usr/bin/env python3
"""Measures the network server's cost and reply time, beside upsd's, with and without TLS.

Each server runs alone, in a scratch directory of its own, on a free port of
127.0.0.1:
  - ternox: the real daemon against the simulator, harmless power-off and reboot
    commands, its own runtime directory; with TLS `TLS = on` and the certificate the
    daemon makes for itself;
  - upsd: Debian's upsd with the dummy-ups driver, their configuration and state in
    the scratch directory (NUT_CONFPATH, NUT_STATEPATH, NUT_ALTPIDPATH), never as a
    service; with TLS a certificate database of its own, made with certutil;
  - floor (`--servers ...,floor`): bench/bare_server.c, built with cc in its scratch
    directory, an epoll wait, one read and one write a request and nothing else,
    without TLS: what no server can go below on this machine.
For each, the CPU of the server's processes (the run time of every thread of the
started process and of every process below it, found by the parent ids in
/proc/*/stat, from /proc/PID/task/*/schedstat; plus the clock ticks of the children
they have reaped; for upsd the driver's too; the part of the network server's own
process shown apart: for ternox the process below the daemon that runs as another
user, ternox or nobody, or the daemon itself when it has none; for upsd upsd
itself) is taken over a window:
  - serving, no client connected;
  - while CLIENTS clients connect and log in as a secondary does (with TLS:
    STARTTLS and the handshake first; then USERNAME, PASSWORD, LOGIN);
  - CLIENTS clients logged in, none asking;
  - CLIENTS clients asking `GET VAR ups ups.status`, each waiting for its reply
    before its next, in one or both load shapes: `even`, RATE requests a second in
    all, spread evenly over the clients; `burst`, every client at the same moment,
    BURST_RATE requests a second in all (a burst of CLIENTS every
    CLIENTS/BURST_RATE seconds);
and the reply time of every request of the load (median, p99, worst), and the
memory of the server's processes for each logged-in client (their resident size
with the clients beside it without). The clients verify each server's certificate
against the certificate itself. Each client connects from a loopback address of
its own (127.3.0.1, 127.3.0.2, ...), as the secondaries of a room do. The clients
are shared among SENDERS processes (`--senders`, 8): a burst leaves all of them at
once, and each times every reply from its own request, so that the reply times
are the server's rather than those of one process sending a whole burst before it
reads a reply. Over each load the TCP segments sent are counted: all of those of
the network namespace (/proc/net/snmp; the load's alone with `--netns`, which runs
everything in a namespace of its own) and the server's (`ss`). With several client counts (`--clients
200,1000,4000`) the servers take turns at each count, and the last table gives
each cell's CPU per reply and p99 as the ratio to upsd's without TLS.
`--quick` takes short windows, to see that it runs; its figures mean little.

Usage: python3 bench/net_load.py [--build DIR] [--clients 200[,1000,...]]
       [--shape even[,burst]] [--rate 1000] [--burst-rate 2000]
       [--window 20] [--idle-window 10] [--runs 1] [--servers ternox,upsd[,floor]]
       [--tls off,on] [--upsd-tls on] [--senders 8] [--netns] [--quick]
"""

import argparse
import ctypes
import multiprocessing
import os
import platform
import pwd
import resource
import selectors
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time

from daemon_env import daemon_environment

UPSD = "/lib/nut/upsd"
DUMMY_UPS = "/lib/nut/dummy-ups"
CERTUTIL = "/usr/bin/certutil"
REQUEST = b"GET VAR ups ups.status\n"
TICKS = os.sysconf("SC_CLK_TCK")
CLONE_NEWNET = 0x40000000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- CPU of a process tree -------------------------------------------------------


def run_time_ns(pid):
    """Time on CPU of every live thread of `pid`, in ns (exact, unlike clock ticks)."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:  # ended meanwhile
        return 0
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def read_stats():
    """{pid: (ppid, user ticks, ticks of reaped children)} of every process."""
    stats = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:  # ended meanwhile
            continue
        utime, cutime, cstime = int(fields[11]), int(fields[13]), int(fields[14])
        stats[int(name)] = (int(fields[1]), utime, cutime + cstime)
    return stats


def tree_cpu(roots):
    """(all, user) CPU seconds of the processes `roots` and all below them: the run
    time of their threads, and the clock ticks of the children they have reaped."""
    stats = read_stats()
    children = {}
    for pid, (ppid, *_rest) in stats.items():
        children.setdefault(ppid, []).append(pid)
    total = user = 0.0
    pending = [pid for pid in roots if pid in stats]
    while pending:
        pid = pending.pop()
        _ppid, own_user, reaped = stats[pid]
        total += run_time_ns(pid) / 1e9 + reaped / TICKS
        user += own_user / TICKS
        pending.extend(children.get(pid, []))
    return total, user


def wake_ups(pids):
    """Voluntary context switches of every thread of `pids`: the times they slept."""
    total = 0
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            total += int(line.split()[1])
            except OSError:
                pass
    return total


def own_cpu(pids):
    """CPU seconds of the threads of `pids` alone, nothing below them."""
    return sum(run_time_ns(pid) for pid in pids) / 1e9


def process_user(pid):
    """The real user id of a live process."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f if ":" in line)
    return int(fields["Uid"].split()[0])


def tree_pids(roots):
    stats = read_stats()
    children = {}
    for pid, (ppid, *_rest) in stats.items():
        children.setdefault(ppid, []).append(pid)
    found, pending = [], [pid for pid in roots if pid in stats]
    while pending:
        pid = pending.pop()
        found.append(pid)
        pending.extend(children.get(pid, []))
    return found


def stop_tree(processes):
    """Kills the started processes, their groups and every process below them."""
    below = tree_pids([process.pid for process in processes])
    for process in processes:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for pid in below:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for process in processes:
        process.wait()


class CpuWindow:
    """CPU of a server between its start and its stop, as % of one core."""

    def __init__(self, server):
        self.server = server
        self.cpu, self.user = tree_cpu(server.roots())
        self.serving = own_cpu(server.serving)
        self.wake_ups = wake_ups(server.serving)
        self.start = time.monotonic()

    def stop(self):
        cpu, user = tree_cpu(self.server.roots())
        self.elapsed = time.monotonic() - self.start
        self.cpu_seconds = cpu - self.cpu
        self.percent = 100.0 * self.cpu_seconds / self.elapsed
        self.user_percent = 100.0 * (user - self.user) / self.elapsed
        self.serving_seconds = own_cpu(self.server.serving) - self.serving
        self.serving_percent = 100.0 * self.serving_seconds / self.elapsed
        self.serving_wake_ups = wake_ups(self.server.serving) - self.wake_ups
        return self


# ---- the servers -----------------------------------------------------------------


def wait_until_served(port, what):
    deadline = time.monotonic() + 10
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                s.sendall(REQUEST)
                if s.makefile().readline().startswith("VAR ups ups.status"):
                    return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} does not serve its UPS")
        time.sleep(0.1)


class Ternox:
    name = "ternox"

    def __init__(self, build, tls, clients):
        self.dir = tempfile.mkdtemp(prefix="ternox-netbench-")
        self.processes = []
        env = daemon_environment(self.dir)
        sim = subprocess.Popen([os.path.join(build, "ternox-upssim"), "--quiet"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                               start_new_session=True)
        self.processes.append(sim)
        device = sim.stdout.readline().strip()
        self.port = free_port()
        config = os.path.join(self.dir, "ternox.cfg")
        with open(config, "w") as f:
            f.write(f"PORT = {device}\nLOG_NAME = {self.dir}/TERNOX.LOG\nQUIET = on\n"
                    f"LISTEN = 127.0.0.1:{self.port}\nUSERS_FILE = {self.dir}/users\n"
                    f"TLS = {'on' if tls else 'off'}\n"
                    f"MAX_CONNECTIONS = {max(4096, clients + 64)}\n")
        users = os.path.join(self.dir, "users")
        with open(users, "w") as f:
            f.write("mon monpass secondary\n")
        os.chmod(users, 0o600)
        self.daemon = subprocess.Popen([os.path.join(build, "ternox"), config], env=env,
                                       stdout=subprocess.DEVNULL, start_new_session=True)
        self.processes.append(self.daemon)
        wait_until_served(self.port, "the daemon")
        self.serving, self.where = self.find_server()
        # Made by the daemon at its start, beside its configuration.
        self.certificate = os.path.join(self.dir, "TERNOX.CRT") if tls else None

    def find_server(self):
        """The network server's process: the one process below the daemon while it
        serves and runs no hook (it runs as ternox or nobody when the daemon is
        root). With none the server is a thread of the daemon."""
        below = [pid for pid in tree_pids([self.daemon.pid]) if pid != self.daemon.pid]
        if not below:
            return [self.daemon.pid], "a thread of the daemon (all the daemon counted)"
        if len(below) > 1:
            raise RuntimeError(f"more than one process below the daemon: {below}")
        uid = process_user(below[0])
        try:
            user = pwd.getpwuid(uid).pw_name
        except KeyError:
            user = str(uid)
        return below, f"a process of its own below the daemon, of user {user}"

    def check_server(self):
        if self.find_server()[0] != self.serving:
            raise RuntimeError("the network server's process changed during a window")

    def roots(self):
        return [self.daemon.pid]

    def close(self):
        stop_tree(self.processes)
        shutil.rmtree(self.dir, ignore_errors=True)


class Upsd:
    name = "upsd"

    @staticmethod
    def missing(tls):
        needed = [UPSD, DUMMY_UPS] + ([CERTUTIL] if tls else [])
        absent = [path for path in needed if not os.access(path, os.X_OK)]
        return ", ".join(absent)

    def __init__(self, _build, tls, clients):
        self.dir = tempfile.mkdtemp(prefix="upsd-netbench-")
        self.processes = []
        self.port = free_port()
        self.certificate = None
        tls_lines = self.make_certificate_database() if tls else ""
        with open(self.file("ups.dev"), "w") as f:
            f.write("ups.status: OL\n")
        with open(self.file("ups.conf"), "w") as f:
            f.write(f"[ups]\n  driver = dummy-ups\n  port = {self.file('ups.dev')}\n"
                    f"  desc = \"benchmark\"\n")
        with open(self.file("upsd.conf"), "w") as f:
            # Its own limit of connections (1024 by default) is no bound of the load.
            f.write(f"LISTEN 127.0.0.1 {self.port}\nMAXCONN {clients + 64}\n" + tls_lines)
        with open(self.file("upsd.users"), "w") as f:
            f.write("[mon]\n  password = monpass\n  upsmon secondary\n")
        os.chmod(self.file("upsd.users"), 0o600)
        env = dict(os.environ)
        for key in ("NUT_CONFPATH", "NUT_STATEPATH", "NUT_ALTPIDPATH"):
            env[key] = self.dir
        self.driver = self.start([DUMMY_UPS, "-a", "ups"], env, "driver.err")
        self.upsd = self.start([UPSD], env, "upsd.err")
        wait_until_served(self.port, "upsd")
        self.serving, self.where = [self.upsd.pid], "upsd, the driver apart"

    def check_server(self):
        pass

    def file(self, name):
        return os.path.join(self.dir, name)

    def start(self, argv, env, errors):
        # Both want to drop root for their own user; as root they stay root here, as
        # anyone else they run as that user anyway.
        argv = argv + ["-F"] + (["-u", "root"] if os.geteuid() == 0 else [])
        with open(self.file(errors), "w") as err:
            process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                       stderr=err, start_new_session=True)
        self.processes.append(process)
        return process

    def make_certificate_database(self):
        """upsd's key and a self-signed certificate for 127.0.0.1 in a database of
        its own; the certificate as PEM for the clients; the upsd.conf lines."""
        database = self.file("db")
        os.mkdir(database, 0o700)
        with open(self.file("noise"), "wb") as f:
            f.write(os.urandom(64))
        steps = [
            ["-N", "--empty-password"],
            ["-S", "-x", "-n", "upsd", "-s", "CN=127.0.0.1", "-t", "CTu,u,u", "--extSAN",
             "ip:127.0.0.1", "-k", "ec", "-q", "nistp256", "-v", "120", "-z",
             self.file("noise")],
        ]
        for step in steps:
            subprocess.run([CERTUTIL] + step + ["-d", "sql:" + database], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        pem = subprocess.run([CERTUTIL, "-L", "-n", "upsd", "-a", "-d", "sql:" + database],
                             check=True, capture_output=True).stdout
        self.certificate = self.file("upsd.pem")
        with open(self.certificate, "wb") as f:
            f.write(pem)
        return f"CERTPATH {database}\nCERTIDENT \"upsd\" \"\"\nDISABLE_WEAK_SSL 1\n"

    def roots(self):
        return [self.upsd.pid, self.driver.pid]

    def close(self):
        stop_tree(self.processes)
        shutil.rmtree(self.dir, ignore_errors=True)


class Floor:
    """bench/bare_server.c: an epoll wait, one read and one write a request, no
    parsing, no checks; what no server can go below on this machine."""
    name = "floor"

    @staticmethod
    def missing(tls):
        if tls:
            return "TLS (the floor speaks none)"
        return "" if shutil.which("cc") else "cc"

    def __init__(self, _build, _tls, _clients):
        self.dir = tempfile.mkdtemp(prefix="floor-netbench-")
        self.processes = []
        self.certificate = None
        program = os.path.join(self.dir, "bare_server")
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bare_server.c")
        subprocess.run(["cc", "-O2", "-o", program, source], check=True)
        self.port = free_port()
        self.server = subprocess.Popen([program, str(self.port)], start_new_session=True)
        self.processes.append(self.server)
        wait_until_served(self.port, "the floor")
        self.serving, self.where = [self.server.pid], "bench/bare_server.c"

    def check_server(self):
        pass

    def roots(self):
        return [self.server.pid]

    def close(self):
        stop_tree(self.processes)
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- the clients -----------------------------------------------------------------


def tls_context(certificate):
    """Trusts exactly the server's own certificate; its name is not looked at."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.check_hostname = False
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(cafile=certificate)
    return context


def source_address(index):
    """The loopback address client `index` connects from: one of its own, as each
    secondary of a room has (a server keeps few sessions from one address)."""
    return f"127.{3 + index // 62500}.{index // 250 % 250}.{index % 250 + 1}"


def connect(server, context, index=0):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=10,
                                 source_address=(source_address(index), 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if context is None:
        return s
    s.sendall(b"STARTTLS\n")
    line = b""
    while not line.endswith(b"\n") and len(line) < 256:
        byte = s.recv(1)  # nothing may be read past the reply: the handshake follows
        if not byte:
            break
        line += byte
    if line != b"OK STARTTLS\n":
        s.close()
        raise RuntimeError(f"{server.name}: STARTTLS answered {line!r}")
    return context.wrap_socket(s)


def ask(server, s, command):
    """Sends one command on a blocking socket and checks that it is answered OK."""
    s.sendall(command)
    reply = b""
    while not reply.endswith(b"\n") and len(reply) < 256:
        data = s.recv(256)
        if not data:
            break
        reply += data
    if not reply.startswith(b"OK"):
        raise RuntimeError(f"{server.name}: {command.split()[0].decode()} answered {reply!r}")


def client(server, context, index):
    """A connection logged in as the secondary account, as a secondary's is."""
    s = connect(server, context, index)
    try:
        ask(server, s, b"USERNAME mon\n")
        ask(server, s, b"PASSWORD monpass\n")
        ask(server, s, b"LOGIN ups\n")
    except BaseException:
        s.close()
        raise
    return s


def receive_reply(server, s, state):
    """Takes what came on `s`; the time it came when it ends the line of a request
    under way, else None."""
    try:
        data = s.recv(4096)
        while isinstance(s, ssl.SSLSocket) and s.pending():
            data += s.recv(4096)
    except ssl.SSLWantReadError:  # a TLS record not yet whole
        return None
    arrived = time.monotonic()
    if not data:
        raise RuntimeError(f"{server} closed a connection under load")
    state["buffer"] += data
    if b"\n" not in state["buffer"] or state["sent"] is None:
        return None
    line, _, state["buffer"] = state["buffer"].partition(b"\n")
    state["wrong"] = not line.startswith(b"VAR ups ups.status")
    return arrived


def send_load(server, sockets, shape, interval, phase, start, window):
    """One sender's share of a load: from `start` for `window` seconds, a request
    every `interval` s from `phase` on, one client after the other (even), or one
    from every client every `interval` s (burst); each client waits for its reply
    before its next. Returns (reply times in ms, slots, skipped since the client
    still waited, wrong replies)."""
    selector = selectors.DefaultSelector()
    for s in sockets:
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, {"sent": None, "buffer": b""})
    latencies = []
    errors = skipped = slots = 0
    end = start + window
    while True:
        now = time.monotonic()
        if now >= end:
            break
        due = start + phase + slots * interval
        if now >= due:
            slots += 1
            for s in sockets if shape == "burst" else [sockets[(slots - 1) % len(sockets)]]:
                state = selector.get_key(s).data
                if state["sent"] is not None:
                    skipped += 1
                    continue
                state["sent"] = time.monotonic()
                s.send(REQUEST)  # far less than a socket buffer: never short
            continue
        for key, _ in selector.select(timeout=max(0.0, due - now)):
            state = key.data
            arrived = receive_reply(server, key.fileobj, state)
            if arrived is None:
                continue
            errors += state["wrong"]
            latencies.append((arrived - state["sent"]) * 1000.0)
            state["sent"] = None
    # The replies still on their way are waited for, outside the window.
    deadline = time.monotonic() + 5
    while any(selector.get_key(s).data["sent"] is not None for s in sockets):
        if time.monotonic() > deadline:
            raise RuntimeError(f"{server} left requests unanswered")
        for key, _ in selector.select(timeout=0.1):
            if receive_reply(server, key.fileobj, key.data) is not None:
                key.data["sent"] = None
    for s in sockets:
        selector.unregister(s)
        s.setblocking(True)
    selector.close()
    return latencies, slots, skipped, errors


def sender_main(pipe, server, indices):
    """A sender process: its share of the clients (`indices`), connected and logged
    in on the first command, then each load it is told of, its figures sent back."""
    sockets = []
    try:
        while True:
            command = pipe.recv()
            try:
                if command[0] == "login":
                    context = tls_context(server.certificate) if command[1] else None
                    for index in indices:
                        sockets.append(client(server, context, index))
                    tls = (f"{sockets[0].version()} {sockets[0].cipher()[0]}"
                           if context is not None and sockets else "")
                    pipe.send(("ok", tls))
                elif command[0] == "load":
                    pipe.send(("ok", send_load(server.name, sockets, *command[1:])))
                else:
                    pipe.send(("ok", None))
                    return
            except Exception as error:  # told to the parent, which ends the run
                pipe.send(("failed", f"{type(error).__name__}: {error}"))
                return
    finally:
        for s in sockets:
            s.close()
        pipe.close()


class ServerAddress:
    """What a sender needs of a server: its name, port and certificate."""

    def __init__(self, server):
        self.name, self.port, self.certificate = server.name, server.port, server.certificate


class Senders:
    """Sender processes, each with a share of the clients: a burst goes out from
    all of them at once, so that the reply times are the server's, not those of one
    process sending the whole burst before it reads the first reply."""

    def __init__(self, server, clients, count):
        count = max(1, min(count, clients))
        context = multiprocessing.get_context("fork")
        self.pipes, self.processes = [], []
        address = ServerAddress(server)
        for k in range(count):
            mine, theirs = context.Pipe()
            process = context.Process(target=sender_main,
                                      args=(theirs, address, range(k, clients, count)),
                                      daemon=True)
            process.start()
            theirs.close()
            self.pipes.append(mine)
            self.processes.append(process)

    def send(self, command_of):
        """Sends each sender its command, command_of(k)."""
        for k, pipe in enumerate(self.pipes):
            pipe.send(command_of(k))

    def gather(self):
        """The answers of all the senders to their last command."""
        answers = []
        for pipe in self.pipes:
            status, value = pipe.recv()
            if status != "ok":
                raise RuntimeError(value)
            answers.append(value)
        return answers

    def close(self):
        for pipe in self.pipes:
            try:
                pipe.send(("end",))
            except OSError:
                pass
        for process in self.processes:
            process.join(5)
            if process.is_alive():
                process.kill()
                process.join()


def tcp_counters():
    """The TCP counters of this network namespace, by name (TcpOutSegs, ...)."""
    counters = {}
    for path in ("/proc/net/snmp", "/proc/net/netstat"):
        with open(path) as f:
            lines = f.read().splitlines()
        for names, values in zip(lines[0::2], lines[1::2]):
            prefix, names = names.split(":", 1)
            for name, value in zip(names.split(), values.split(":", 1)[1].split()):
                counters[prefix + name] = int(value)
    return counters


def server_segments(port):
    """The TCP segments sent so far by the server's connections on `port` (`ss`)."""
    out = subprocess.run(["ss", "-tinH", "state", "established", f"sport = :{port}"],
                         capture_output=True, text=True, check=True).stdout
    return sum(int(word.split(":")[1]) for word in out.split()
               if word.startswith("segs_out:"))


def load(server, senders, clients, shape, rate, window):
    """Requests at `rate` a second for `window` seconds from all the senders, spread
    evenly (`shape` even) or from every client at once (burst); returns (the CPU
    window, sorted reply times in ms, slots, skipped, wrong replies, and the TCP
    segments sent over the window: in all, and by the server)."""
    count = len(senders.pipes)
    start = time.monotonic() + 0.3  # every sender has its command by then
    # Even: the senders take turns, request by request. Bursts: all at once, a
    # burst of every client every clients/rate seconds.
    interval = count / rate if shape == "even" else clients / rate
    senders.send(lambda k: ("load", shape, interval, k / rate if shape == "even" else 0.0,
                            start, window))
    segments = tcp_counters()["TcpOutSegs"], server_segments(server.port)
    time.sleep(max(0.0, start - time.monotonic()))
    cpu = CpuWindow(server)
    answers = senders.gather()
    cpu.stop()
    changes = (tcp_counters()["TcpOutSegs"] - segments[0],
               server_segments(server.port) - segments[1])
    latencies = sorted(t for answer in answers for t in answer[0])
    slots = max(answer[1] for answer in answers)
    skipped = sum(answer[2] for answer in answers)
    errors = sum(answer[3] for answer in answers)
    return cpu, latencies, slots, skipped, errors, changes


def resident_kib(pids):
    """The resident size of the processes `pids`, KiB."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def idle(server, window):
    cpu = CpuWindow(server)
    time.sleep(window)
    return cpu.stop()


def percentile(values, fraction):
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(fraction * len(values)))]


def measure(server, args, tls, clients):
    """One server's figures at `clients` clients, {measure: text}."""
    figures = {"server": server.where}
    quiet = idle(server, args.idle_window)
    figures["CPU, serving, no client, % of a core"] = f"{quiet.percent:.4f}"
    resident_before = resident_kib(tree_pids(server.roots()))
    senders = Senders(server, clients, args.senders)
    try:
        setup = CpuWindow(server)
        senders.send(lambda k: ("login", tls))
        versions = senders.gather()
        setup.stop()
        figures["CPU of a connection and login, ms"] = (
            f"{1000.0 * setup.cpu_seconds / clients:.2f}")
        figures["CPU, clients logged in, idle, % of a core"] = (
            f"{idle(server, args.idle_window).percent:.4f}")
        figures["memory of a logged-in idle client, KiB"] = (
            f"{(resident_kib(tree_pids(server.roots())) - resident_before) / clients:.1f}")
        if tls:
            figures["TLS"] = versions[0]
        for shape in args.shapes:
            rate = args.rate if shape == "even" else args.burst_rate
            cpu, latencies, slots, skipped, errors, tcp = load(server, senders, clients,
                                                               shape, rate, args.window)
            server.check_server()
            replies = len(latencies)
            head = f"{shape}, {rate}/s: "
            figures[head + "CPU, % of a core"] = f"{cpu.percent:.2f}"
            figures[head + "— of it in user space, %"] = f"{cpu.user_percent:.2f}"
            figures[head + "CPU per 1000 replies, ms"] = (
                f"{1000.0 * 1000.0 * cpu.cpu_seconds / replies:.1f}" if replies else "n/a")
            figures[head + "— of it the network server's process, ms"] = (
                f"{1000.0 * 1000.0 * cpu.serving_seconds / replies:.1f}"
                if replies else "n/a")
            figures[head + "wake-ups of the network server's process per 1000 replies"] = (
                f"{1000.0 * cpu.serving_wake_ups / replies:.0f}" if replies else "n/a")
            figures[head + "TCP segments per reply: all (the namespace's), the server's"] = (
                f"{tcp[0] / replies:.2f}, {tcp[1] / replies:.2f}" if replies else "n/a")
            figures[head + "replies (skipped, wrong)"] = f"{replies} ({skipped}, {errors})"
            figures[head + "reply time median, ms"] = f"{percentile(latencies, 0.5):.3f}"
            figures[head + "reply time p99, ms"] = f"{percentile(latencies, 0.99):.3f}"
            figures[head + "reply time worst, ms"] = (
                f"{latencies[-1]:.1f}" if latencies else "n/a")
    finally:
        senders.close()
    return figures


def print_table(title, columns, results):
    print(title)
    print("| measure | " + " | ".join(
        f"{kind.name}, TLS {'on' if tls else 'off'}" for kind, tls in columns) + " |")
    print("|---|" + "---|" * len(columns))
    for measure_name in results[columns[0]][0]:
        if measure_name in ("TLS", "server"):
            continue
        cells = [", ".join(run.get(measure_name, "n/a") for run in results[column])
                 for column in columns]
        print(f"| {measure_name} | " + " | ".join(cells) + " |")


def ratio_cells(results, column, peer, name):
    """`name` of `column` over that of `peer`, run by run (the runs took turns)."""
    cells = []
    for mine, theirs in zip(results.get(column, []), results.get(peer, [])):
        try:
            cells.append(f"{float(mine[name]) / float(theirs[name]):.2f}")
        except (KeyError, ValueError, ZeroDivisionError):
            cells.append("n/a")
    return ", ".join(cells) or "n/a"


def own_network_namespace():
    """Moves this process, and so every process it starts, into a network namespace
    of its own with only its loopback, brought up."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise SystemExit(f"--netns: unshare: {os.strerror(ctypes.get_errno())}")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--clients", default="200", help="client counts: 200,1000,4000")
    parser.add_argument("--shape", default="even", help="load shapes: even,burst")
    parser.add_argument("--rate", type=int, default=1000, help="even: requests a second")
    parser.add_argument("--burst-rate", type=int, default=2000,
                        help="burst: requests a second")
    parser.add_argument("--window", type=float, default=20, help="each load's window, s")
    parser.add_argument("--idle-window", type=float, default=10, help="idle windows, s")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--servers", default="ternox,upsd")
    parser.add_argument("--tls", default="off,on")
    parser.add_argument("--upsd-tls", default="on",
                        help="off: upsd without TLS only, the peer of the ratios")
    parser.add_argument("--senders", type=int, default=8,
                        help="sender processes, each with a share of the clients")
    parser.add_argument("--netns", action="store_true",
                        help="run in a network namespace of its own (root), so that "
                             "the TCP counters are the load's alone")
    parser.add_argument("--quick", action="store_true",
                        help="3 s load and 1 s idle windows: to see that it runs")
    args = parser.parse_args()
    if args.quick:
        args.window, args.idle_window = 3, 1
    if args.netns:
        own_network_namespace()
    args.shapes = args.shape.split(",")
    counts = [int(count) for count in args.clients.split(",")]
    # Every client is a descriptor of this process, and of the server: both servers
    # inherit this limit.
    _soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = max(counts) + 256
    if hard != resource.RLIM_INFINITY and hard < wanted:
        raise SystemExit(f"{max(counts)} clients need {wanted} descriptors; the hard "
                         f"limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    kinds = {"ternox": Ternox, "upsd": Upsd, "floor": Floor}
    columns = []
    for name in args.servers.split(","):
        for tls in args.tls.split(","):
            if name == "upsd" and tls == "on" and args.upsd_tls == "off":
                continue
            if name == "floor" and tls == "on":
                continue
            columns.append((kinds[name], tls == "on"))
    results = {}  # (count, column) -> list of figure dicts, one a run
    skipped = {}
    for run in range(args.runs):
        for count in counts:
            load1, load5, _ = os.getloadavg()
            print(f"run {run + 1} of {args.runs}, {count} clients: load average "
                  f"{load1:.2f} {load5:.2f}", flush=True)
            for kind, tls in columns:
                absent = kind.missing(tls) if hasattr(kind, "missing") else ""
                if absent:
                    skipped[(kind, tls)] = absent
                    continue
                server = kind(args.build, tls, count)
                try:
                    results.setdefault((count, (kind, tls)), []).append(
                        measure(server, args, tls, count))
                finally:
                    server.close()
    for (kind, tls), absent in skipped.items():
        print(f"{kind.name}, TLS {'on' if tls else 'off'}: not measured, {absent} missing "
              "(bash scripts/install-deps.sh)")
    print(f"{args.rate} requests a second evenly, {args.burst_rate} in bursts, "
          f"{args.window:g} s loads, {args.idle_window:g} s idle windows, {args.runs} "
          f"run(s), {os.cpu_count()} processors, Linux {platform.release()}")
    for count in counts:
        shown = [column for column in columns if (count, column) in results]
        if not shown:
            continue
        by_column = {column: results[(count, column)] for column in shown}
        print_table(f"\n{count} clients", shown, by_column)
    for kind, tls in columns:
        seen = sorted({run["server"] for (count, column), runs in results.items()
                       if column == (kind, tls) for run in runs})
        if seen:
            print(f"{kind.name}, TLS {'on' if tls else 'off'}, the network server: "
                  + "; ".join(seen))
        if tls:
            seen = sorted({run["TLS"] for (count, column), runs in results.items()
                           if column == (kind, tls) for run in runs})
            print(f"{kind.name} with TLS: " + ", ".join(seen))
    # Each cell beside upsd without TLS, the peer of the goals.
    peer = (Upsd, False)
    mine = [column for column in columns if column[0] is not Upsd]
    mine.sort(key=lambda column: column[0] is Floor)
    if not mine or not any(column == peer for column in columns):
        return
    print("\nratio to upsd without TLS, run by run")
    print("| clients, load | " + " | ".join(
        f"{kind.name}{', TLS' if tls else ''}: CPU per reply | p99"
        for kind, tls in mine) + " |")
    print("|---|" + "---|---|" * len(mine))
    for count in counts:
        for shape in args.shapes:
            rate = args.rate if shape == "even" else args.burst_rate
            head = f"{shape}, {rate}/s: "
            cells = []
            for column in mine:
                by_count = {c: r for (n, c), r in results.items() if n == count}
                cells.append(ratio_cells(by_count, column, peer,
                                         head + "CPU per 1000 replies, ms"))
                cells.append(ratio_cells(by_count, column, peer,
                                         head + "reply time p99, ms"))
            print(f"| {count}, {shape} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    main()
