#!/usr/bin/env python3
"""Measures what the daemon costs and how fast it reacts, against the simulator.

Builds nothing: run `bash bench/run.sh` (which builds into build-bench/) or pass
--build DIR. Every figure is printed next to its goal, and the misses are listed at
the end. The power-off and reboot commands are harmless recorders, and every daemon
has a runtime directory of its own.

Further measures (the network server's, for one) are one more call in main():
a function that takes the arguments and returns a list of Figure.
"""

import argparse
import ctypes
import ctypes.util
import os
import random
import re
import select
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time

from daemon_env import daemon_environment

CYCLE_MS = 1500.0

# ---- figures -----------------------------------------------------------------


class Figure:
    """One measured value, its goal and whether it meets it (None: no goal)."""

    def __init__(self, name, value, unit, goal=None, limit=None, note=""):
        self.name = name
        self.value = value
        self.unit = unit
        self.goal = goal  # text, e.g. "<= 5"
        self.limit = limit  # upper bound the value must not pass
        self.note = note

    def met(self):
        if self.limit is None or self.value is None:
            return None
        return self.value <= self.limit

    def row(self):
        if self.value is None:
            shown = "n/a"
        elif isinstance(self.value, int):
            shown = f"{self.value}"
        elif abs(self.value) < 0.1:
            shown = f"{self.value:.4f}"
        else:
            shown = f"{self.value:.1f}"
        verdict = {True: "ok", False: "MISS", None: ""}[self.met()]
        goal = f"{self.goal} {self.unit}" if self.goal else "(no goal)"
        text = f"{self.name:52} {shown:>10} {self.unit:8} {goal:16} {verdict}"
        return text + (f"  {self.note}" if self.note else "")


def report(figures):
    print()
    print(f"{'figure':52} {'value':>10} {'unit':8} {'goal':16}")
    for figure in figures:
        print(figure.row())
    misses = [f.name for f in figures if f.met() is False]
    print()
    print("misses: " + ("; ".join(misses) if misses else "none"))


# ---- waiting on files with inotify ---------------------------------------------

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
IN_MODIFY, IN_CLOSE_WRITE, IN_MOVED_TO, IN_CREATE = 0x2, 0x8, 0x80, 0x100


class DirectoryWatch:
    """Wakes when a file in one directory is created or written."""

    def __init__(self, directory):
        self.fd = _libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        mask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE
        if _libc.inotify_add_watch(self.fd, directory.encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch " + directory)

    def wait_for(self, condition, limit=30.0):
        """Monotonic time at which `condition` was first seen true."""
        deadline = time.monotonic() + limit
        while True:
            if condition():
                return time.monotonic()
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("timed out")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    os.read(self.fd, 65536)
                except BlockingIOError:
                    pass

    def close(self):
        os.close(self.fd)


# ---- one daemon against one simulator ---------------------------------------------


class Rig:
    """One simulator and one daemon in a scratch directory."""

    def __init__(self, build, extra_config="", silent=False, hooks=True, env=None):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="ternox-bench-")
        self.log = os.path.join(self.dir, "TERNOX.LOG")
        self.hook_file = os.path.join(self.dir, "hook")
        self.transcript = os.path.join(self.dir, "transcript")
        self.watch = DirectoryWatch(self.dir)
        self.env = daemon_environment(self.dir)
        self.sim = subprocess.Popen(
            [os.path.join(build, "ternox-upssim"), "--quiet", "--transcript",
             self.transcript],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        device = self.sim.stdout.readline().strip()
        if silent:
            self.command("silent")
        self.config = os.path.join(self.dir, "ternox.cfg")
        hook_line = f"EXEC_NOPOWER = touch {self.hook_file}\n" if hooks else ""
        with open(self.config, "w") as f:
            f.write(f"PORT = {device}\nLOG_NAME = {self.log}\nQUIET = on\n"
                    f"{hook_line}{extra_config}")
        daemon_env = dict(self.env)
        daemon_env.update(env or {})
        self.daemon = subprocess.Popen([self.ternox(), self.config], env=daemon_env,
                                       stdout=subprocess.DEVNULL, start_new_session=True)

    def ternox(self):
        return os.path.join(self.build, "ternox")

    def command(self, text):
        self.sim.stdin.write(text + "\n")
        self.sim.stdin.flush()

    def log_count(self, text):
        try:
            with open(self.log, "rb") as f:
                return f.read().count(text.encode())
        except FileNotFoundError:
            return 0

    def wait_for_log(self, text, times=1, limit=30.0):
        return self.watch.wait_for(lambda: self.log_count(text) >= times, limit)

    def polls(self, letter):
        count = 0
        try:
            with open(self.transcript) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 3 and parts[2] == letter:
                        count += 1
        except FileNotFoundError:
            pass
        return count

    def poll_times(self, letter):
        times = []
        with open(self.transcript) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2] == letter:
                    times.append(float(parts[0]))
        return times

    def wait_for_polls(self, letter, more, limit=60.0):
        target = self.polls(letter) + more
        return self.watch.wait_for(lambda: self.polls(letter) >= target, limit)

    def tasks(self):
        return os.listdir(f"/proc/{self.daemon.pid}/task")

    def sample(self):
        """CPU nanoseconds and voluntary and forced switches of all threads."""
        cpu = voluntary = forced = 0
        for task in self.tasks():
            base = f"/proc/{self.daemon.pid}/task/{task}"
            with open(base + "/schedstat") as f:
                cpu += int(f.read().split()[0])
            with open(base + "/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        voluntary += int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches:"):
                        forced += int(line.split()[1])
        return cpu, voluntary, forced

    def close(self):
        try:
            os.killpg(self.daemon.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.daemon.wait()
        self.sim.kill()
        self.sim.wait()
        self.watch.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class BareLoop:
    """bench/bare_poll against a simulator of its own, at the daemon's scheduling
    policy: the physical limit of a poll on this machine, to read the daemon's
    figures against."""

    def __init__(self, build, letter, silent, like_pid):
        self.dir = tempfile.mkdtemp(prefix="ternox-bare-")
        self.transcript = os.path.join(self.dir, "transcript")
        self.letter = letter
        self.sim = subprocess.Popen(
            [os.path.join(build, "ternox-upssim"), "--quiet", "--transcript",
             self.transcript],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        device = self.sim.stdout.readline().strip()
        if silent:
            self.sim.stdin.write("silent\n")
            self.sim.stdin.flush()
        self.loop = subprocess.Popen([os.path.join(build, "bare_poll"), device, letter])
        try:
            os.sched_setscheduler(self.loop.pid, os.sched_getscheduler(like_pid),
                                  os.sched_getparam(like_pid))
        except OSError:
            pass  # no right to real-time scheduling: so has the daemon none

    def polls(self):
        with open(self.transcript) as f:
            return sum(1 for line in f if line.split()[-1:] == [self.letter])

    def cpu_ns(self):
        with open(f"/proc/{self.loop.pid}/schedstat") as f:
            return int(f.read().split()[0])

    def close(self):
        self.loop.kill()
        self.loop.wait()
        self.sim.kill()
        self.sim.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- the measures -----------------------------------------------------------------

# Libraries that are the C++ runtime: on a server where no other process maps them,
# every page of theirs the daemon touches is the daemon's alone. So is the program.
RUNTIME_MAPPINGS = re.compile(r"/(libstdc\+\+|libgcc_s)\.so")


def memory_kib(rig):
    """Private memory, PSS and RSS, in KiB, as if the daemon ran alone with no other
    process mapping the C++ runtime or the program."""
    private = pss = rss = 0
    alone = False
    program = os.path.realpath(rig.ternox())
    with open(f"/proc/{rig.daemon.pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                path = fields[5] if len(fields) > 5 else ""
                alone = bool(RUNTIME_MAPPINGS.search(path)) or path == program
                continue
            if len(fields) >= 2 and fields[0].endswith(":") and fields[1].isdigit():
                key, value = fields[0][:-1], int(fields[1])
                if key == "Rss":
                    rss += value
                    if alone:
                        private += value
                        pss += value
                elif key in ("Private_Clean", "Private_Dirty") and not alone:
                    private += value
                elif key == "Pss" and not alone:
                    pss += value
    return private, pss, rss


def status_kib(rig, key):
    """A figure of /proc/PID/status in KiB (VmRSS, VmLck, ...)."""
    with open(f"/proc/{rig.daemon.pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


def syscalls_per_cycle(rig, seconds):
    """System calls of all threads per poll cycle, over `seconds` of `strace -f -c`.
    Each cycle writes its command once, so the cycles are the counted writes."""
    if shutil.which("strace") is None:
        return None
    output = os.path.join(rig.dir, "strace-count")
    tracer = subprocess.Popen(
        ["strace", "-f", "-c", "-o", output, "-p", str(rig.daemon.pid)],
        stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    calls = {}
    with open(output) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[3].isdigit():
                calls[fields[-1]] = int(fields[3])
    if not calls.get("write"):
        return None
    return calls["total"] / calls["write"]


def idle_figures(args):
    """Idle cost on a healthy and on a silent link, both measured at once, each beside
    the bare poll loop on the same kind of link."""
    window = args.window
    note = "" if window >= 120 else f"window {window:.0f} s is under the 120 s asked for"
    healthy = Rig(args.build, hooks=False)
    silent = Rig(args.build, silent=True, hooks=False)
    bare = {}
    figures = []
    try:
        healthy.wait_for_log("Communication established")
        silent.wait_for_log("Communication lost")
        if os.path.exists(os.path.join(args.build, "bare_poll")):
            bare = {"Q": BareLoop(args.build, "Q", False, healthy.daemon.pid),
                    "Y": BareLoop(args.build, "Y", True, silent.daemon.pid)}
            healthy.watch.wait_for(lambda: all(b.polls() >= 2 for b in bare.values()), 20)
        bare_start = {letter: (b.cpu_ns(), b.polls()) for letter, b in bare.items()}
        start = {rig: (rig.sample(), rig.polls(letter), time.monotonic())
                 for rig, letter in ((healthy, "Q"), (silent, "Y"))}
        time.sleep(window)
        for rig, letter, label in ((healthy, "Q", "healthy link"),
                                   (silent, "Y", "silent link")):
            (cpu0, vol0, forced0), polls0, t0 = start[rig]
            cpu1, vol1, forced1 = rig.sample()
            elapsed = time.monotonic() - t0
            cycles = max(rig.polls(letter) - polls0, 1)
            share = (cpu1 - cpu0) / (elapsed * 1e9) * 100
            figures.append(Figure(f"idle CPU, {label}", share, "% core", "<= 0.005",
                                  0.005, note))
            figures.append(Figure(f"idle CPU per cycle, {label}",
                                  (cpu1 - cpu0) / 1000 / cycles, "us"))
            if letter in bare:
                bare_cpu0, bare_polls0 = bare_start[letter]
                bare_cycles = max(bare[letter].polls() - bare_polls0, 1)
                bare_cpu = bare[letter].cpu_ns() - bare_cpu0
                figures.append(Figure(f"  bare poll loop beside it, {label}",
                                      bare_cpu / (elapsed * 1e9) * 100, "% core", note=
                                      f"{bare_cpu / 1000 / bare_cycles:.1f} us per cycle"))
            wakeups = (vol1 - vol0) / cycles
            if label == "healthy link":
                figures.append(Figure("wake-ups per healthy cycle", wakeups, "", "<= 2", 2,
                                      f"{(forced1 - forced0) / cycles:.2f} forced"))
            else:
                figures.append(Figure("wake-ups per silent cycle", wakeups, ""))
            figures.append(Figure(f"threads, {label}", len(rig.tasks()), "", "2", 2))
        for loop in bare.values():
            loop.close()
        bare = {}
        q = healthy.poll_times("Q")
        figures.append(Figure("poll period, healthy link",
                              statistics.median((b - a) * 1000 for a, b in zip(q, q[1:])),
                              "ms"))
        private, pss, rss = memory_kib(healthy)
        figures.append(Figure("private memory (clean + dirty)", private, "KiB"))
        figures.append(Figure("proportional set size", pss, "KiB"))
        figures.append(Figure("resident set size", rss, "KiB", "<= 4096", 4096))
        figures.append(Figure("locked memory (VmLck)", status_kib(healthy, "VmLck"), "KiB"))

        # strace slows what it traces: counted after the CPU window, both links at once.
        counts = {}

        def count(rig, letter):
            counts[letter] = syscalls_per_cycle(rig, args.strace_window)

        tracers = [threading.Thread(target=count, args=(healthy, "Q")),
                   threading.Thread(target=count, args=(silent, "Y"))]
        for tracer in tracers:
            tracer.start()
        for tracer in tracers:
            tracer.join()
        figures.append(Figure("system calls per healthy cycle", counts.get("Q"), "",
                              "<= 5", 5))
        figures.append(Figure("system calls per silent cycle", counts.get("Y"), "",
                              "<= 8", 8))
        figures += wake_cost_figures(args, healthy.daemon.pid)
    finally:
        for loop in bare.values():
            loop.close()
        healthy.close()
        silent.close()
    return figures


def wake_cost_figures(args, like_pid):
    """CPU time charged per sleep and wake-up of a thread that does nothing else, at
    the daemon's scheduling policy and at normal priority, measured side by side."""
    program = os.path.join(args.build, "wake_cost")
    if not os.path.exists(program):
        return []
    sleeps, milliseconds = 200, 150
    at_policy = subprocess.Popen([program, str(sleeps), str(milliseconds)],
                                 stdout=subprocess.PIPE, text=True)
    try:
        os.sched_setscheduler(at_policy.pid, os.sched_getscheduler(like_pid),
                              os.sched_getparam(like_pid))
    except OSError:
        pass  # as for the bare loop: the daemon then has no real-time priority either
    normal = subprocess.Popen([program, str(sleeps), str(milliseconds)],
                              stdout=subprocess.PIPE, text=True)
    figures = []
    for label, process in (("daemon's priority", at_policy), ("normal priority", normal)):
        out, _ = process.communicate()
        figures.append(Figure(f"one wake-up of an idle thread, {label}", float(out), "us",
                              note=f"{sleeps} sleeps"))
    return figures


def allocation_figures(args):
    """Heap allocations per cycle and per log line, counted by a preloaded library."""
    library = os.path.abspath(os.path.join(args.build, "alloc_count.so"))
    if not os.path.exists(library):
        return [Figure("heap allocations per cycle", None, "", "0", 0,
                       "alloc_count.so not built")]
    counter = tempfile.NamedTemporaryFile(prefix="ternox-allocs-", delete=False)
    counter.close()

    def allocations():
        with open(counter.name, "rb") as f:
            data = f.read(8)
        return int.from_bytes(data, "little") if len(data) == 8 else 0

    rig = Rig(args.build, hooks=False,
              env={"LD_PRELOAD": library, "TERNOX_BENCH_ALLOC_FILE": counter.name})

    def per_cycle(name, command, cycles):
        before = allocations()
        rig.wait_for_polls(command, cycles)
        return Figure(name, (allocations() - before) / cycles, "", "0", 0)

    figures = []
    try:
        rig.wait_for_log("Communication established")
        # Once per process: the first delay sets up the timer table.
        rig.command("status 10")
        rig.wait_for_log("UPS on battery")
        rig.command("status 08")
        rig.wait_for_log("Normal power restored")
        rig.wait_for_polls("Q", 1)

        figures.append(per_cycle("heap allocations per healthy cycle", "Q", 10))

        before = allocations()
        lines = 0
        for n in range(2, 5):
            rig.command("status 10")
            rig.wait_for_log("UPS on battery", n)
            rig.command("status 08")
            rig.wait_for_log("Normal power restored", n)
            lines += 2
        for n in range(3):
            rig.command(f"status Q{n}")
            rig.wait_for_log(f'UPS status "Q{n}" not understood')
            lines += 1
        figures.append(Figure("heap allocations per log line",
                              (allocations() - before) / lines, "", "0", 0,
                              f"over {lines} lines"))

        rig.command("silent")
        rig.wait_for_log("Communication lost")
        rig.wait_for_polls("Y", 1)
        figures.append(per_cycle("heap allocations per silent cycle", "Y", 3))
    finally:
        rig.close()
        os.unlink(counter.name)
    return figures


def check_wall_ms(rig):
    """Wall time of `ternox -check`: perf stat -r 200 when perf works, else a loop."""
    command = [rig.ternox(), "-check"]
    if shutil.which("perf"):
        run = subprocess.run(["perf", "stat", "-r", "200", "--"] + command, env=rig.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        found = re.search(r"([0-9.]+) \+- ([0-9.]+) seconds time elapsed", run.stderr)
        if run.returncode == 0 and found:
            return float(found.group(1)) * 1000, "perf stat -r 200, mean"
    times = []
    for _ in range(200):
        start = time.perf_counter()
        subprocess.run(command, env=rig.env, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000, "loop of 200 runs from Python, median"


def reaction_figures(args):
    """Status change to log line, -check, and -shutdown to the daemon's log line."""
    rig = Rig(args.build)
    figures = []
    try:
        rig.wait_for_log("Communication established")
        delays = []
        for n in range(1, args.samples + 1):
            for status, text in (("10", "UPS on battery"),
                                 ("08", "Normal power restored")):
                time.sleep(random.uniform(0, CYCLE_MS / 1000))  # any phase of the cycle
                sent = time.monotonic()
                rig.command("status " + status)
                delays.append((rig.wait_for_log(text, n) - sent) * 1000)
        figures.append(Figure("status change to its log line, median",
                              statistics.median(delays), "ms", "<= 1500", CYCLE_MS,
                              f"{len(delays)} changes"))

        wall, method = check_wall_ms(rig)
        figures.append(Figure("ternox -check wall time", wall, "ms", "<= 1.5", 1.5, method))

        rig.wait_for_polls("Q", 1)  # idle: between two polls
        start = time.monotonic()
        client = subprocess.Popen([rig.ternox(), "-shutdown", rig.config], env=rig.env,
                                  stdout=subprocess.DEVNULL, start_new_session=True)
        logged = rig.wait_for_log("Administative System shutdown")
        figures.append(Figure("ternox -shutdown to the daemon's log line",
                              (logged - start) * 1000, "ms", "<= 10", 10))
        os.killpg(client.pid, signal.SIGKILL)
        client.wait()
    finally:
        rig.close()
    return figures


def delay_figures(args):
    """End of the shutdown delay to "System shutdown" (one more poll decides)."""
    delay = 2
    rig = Rig(args.build, extra_config=f"SHUTDOWN_DELAY = {delay}\n")
    try:
        rig.wait_for_log("Communication established")
        rig.command("status 10")
        on_battery = rig.wait_for_log("UPS on battery")
        down = rig.wait_for_log("System shutdown")
        return [Figure("end of the shutdown delay to \"System shutdown\"",
                       (down - on_battery - delay) * 1000, "ms")]
    finally:
        rig.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-bench",
                        help="build directory (default: build-bench)")
    parser.add_argument("--window", type=float, default=120.0,
                        help="seconds of idle CPU measure, at least 120 (default 120)")
    parser.add_argument("--strace-window", type=float, default=40.0,
                        help="seconds of system-call counting (default 40)")
    parser.add_argument("--samples", type=int, default=5,
                        help="power failures and returns for the reaction time (default 5)")
    args = parser.parse_args()
    if shutil.which("strace") is None:
        print("(strace is missing: no system-call counts)")

    figures = []
    figures += idle_figures(args)
    figures += allocation_figures(args)
    figures += reaction_figures(args)
    figures += delay_figures(args)
    report(figures)


if __name__ == "__main__":
    main()
