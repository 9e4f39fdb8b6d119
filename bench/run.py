#!/usr/bin/env python3
"""Measures what the daemon costs and how fast it reacts, against the simulator.

Builds nothing: run `bash bench/run.sh` (which builds first) or pass --build DIR.
Every figure is the median of --repeats runs. The power-off and reboot commands are
harmless recorders, and every run has a runtime directory of its own.
"""

import argparse
import os
import random
import shutil
import signal
import statistics
import subprocess
import tempfile
import time



class Rig:
    """One simulator and one daemon in a scratch directory."""

    def __init__(self, build, extra_config="", silent=False):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="ternox-bench-")
        self.log = os.path.join(self.dir, "TERNOX.LOG")
        self.hook_file = os.path.join(self.dir, "hook")
        self.transcript = os.path.join(self.dir, "transcript")
        self.env = dict(os.environ)
        self.env.update({
            "TERNOX_RUNTIME_DIR": os.path.join(self.dir, "run"),
            "TERNOX_POWEROFF_COMMAND": "touch " + os.path.join(self.dir, "poweroff"),
            "TERNOX_REBOOT_COMMAND": "touch " + os.path.join(self.dir, "reboot"),
        })
        self.env.pop("ETC", None)
        self.sim = subprocess.Popen(
            [os.path.join(build, "ternox-upssim"), "--quiet", "--transcript", self.transcript],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        device = self.sim.stdout.readline().strip()
        if silent:
            self.command("silent")
        self.config = os.path.join(self.dir, "ternox.cfg")
        with open(self.config, "w") as f:
            f.write(f"PORT = {device}\nLOG_NAME = {self.log}\nQUIET = on\n"
                    f"EXEC_NOPOWER = touch {self.hook_file}\n{extra_config}")
        self.daemon = subprocess.Popen([os.path.join(build, "ternox"), self.config],
                                       env=self.env, stdout=subprocess.DEVNULL,
                                       start_new_session=True)

    def command(self, text):
        self.sim.stdin.write(text + "\n")
        self.sim.stdin.flush()

    def log_has(self, text):
        try:
            with open(self.log, "rb") as f:
                return text.encode() in f.read()
        except FileNotFoundError:
            return False

    def wait_for(self, condition, limit=30.0, step=0.001):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if condition():
                return time.monotonic()
            time.sleep(step)
        raise RuntimeError("timed out in " + self.dir)

    def cpu_seconds(self):
        """CPU time of all the daemon's threads, in nanosecond resolution."""
        total = 0
        tasks = f"/proc/{self.daemon.pid}/task"
        for task in os.listdir(tasks):
            with open(f"{tasks}/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        return total / 1e9

    def resident_kib(self):
        with open(f"/proc/{self.daemon.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def command_times(self, letter):
        times = []
        try:
            with open(self.transcript) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 3 and parts[2] == letter:
                        times.append(float(parts[0]))
        except FileNotFoundError:
            pass
        return times

    def close(self):
        for process in (self.daemon,):
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        self.sim.kill()
        self.sim.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def cpu_per_hour(rig, seconds):
    start = rig.cpu_seconds()
    time.sleep(seconds)
    return (rig.cpu_seconds() - start) * 3600.0 / seconds


def syscalls_per_cycle(rig, seconds):
    if shutil.which("strace") is None:
        return None
    polls_before = len(rig.command_times("Q"))
    output = os.path.join(rig.dir, "strace")
    tracer = subprocess.Popen(["strace", "-f", "-c", "-o", output, "-p", str(rig.daemon.pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    tracer.wait()
    polls = len(rig.command_times("Q")) - polls_before
    with open(output) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3]) / max(polls, 1)
    return None


def one_run(build, window):
    figures = {}
    rig = Rig(build)
    try:
        rig.wait_for(lambda: rig.log_has("Communication established"))
        figures["cpu healthy (s/h)"] = cpu_per_hour(rig, window)
        figures["resident memory (KiB)"] = rig.resident_kib()
        q = rig.command_times("Q")
        figures["poll period (ms)"] = statistics.median(
            (b - a) * 1000 for a, b in zip(q, q[1:]))
        calls = syscalls_per_cycle(rig, min(window, 15))
        if calls is not None:
            figures["system calls per poll"] = calls

        status_to_log, status_to_hook = [], []
        for n in range(5):
            time.sleep(random.uniform(0, 1.5))  # any phase of the poll cycle
            sent = time.monotonic()
            rig.command("status 10")
            logged = rig.wait_for(lambda: rig.log_has("UPS on battery") and
                                  open(rig.log, "rb").read().count(b"UPS on battery") > n)
            hooked = rig.wait_for(lambda: os.path.exists(rig.hook_file))
            status_to_log.append(logged - sent)
            status_to_hook.append(hooked - sent)
            os.unlink(rig.hook_file)
            rig.command("status 08")
            rig.wait_for(lambda: open(rig.log, "rb").read().count(b"power restored") > n)
        figures["status change to log line (ms)"] = statistics.median(status_to_log) * 1000
        figures["status change to hook (ms)"] = statistics.median(status_to_hook) * 1000

        checks = []
        for _ in range(20):
            start = time.monotonic()
            subprocess.run([os.path.join(build, "ternox"), "-check"], env=rig.env,
                           stdout=subprocess.DEVNULL)
            checks.append(time.monotonic() - start)
        figures["ternox -check wall time (ms)"] = statistics.median(checks) * 1000

        start = time.monotonic()
        client = subprocess.Popen([os.path.join(build, "ternox"), "-shutdown", rig.config],
                                  env=rig.env, stdout=subprocess.DEVNULL, start_new_session=True)
        logged = rig.wait_for(lambda: rig.log_has("Administative System shutdown"))
        figures["-shutdown to daemon log line (ms)"] = (logged - start) * 1000
        os.killpg(client.pid, signal.SIGKILL)
        client.wait()
    finally:
        rig.close()

    rig = Rig(build, silent=True)
    try:
        rig.wait_for(lambda: rig.log_has("Communication lost"))
        figures["cpu silent UPS (s/h)"] = cpu_per_hour(rig, window)
    finally:
        rig.close()

    delay = 2
    rig = Rig(build, extra_config=f"SHUTDOWN_DELAY = {delay}\n")
    try:
        rig.wait_for(lambda: rig.log_has("Communication established"))
        rig.command("status 10")
        on_battery = rig.wait_for(lambda: rig.log_has("UPS on battery"))
        down = rig.wait_for(lambda: rig.log_has("System shutdown"))
        figures["delay end to System shutdown (ms)"] = (down - on_battery - delay) * 1000
    finally:
        rig.close()
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build", help="build directory (default: build)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--window", type=float, default=20.0,
                        help="seconds over which CPU time is measured (default 20)")
    args = parser.parse_args()
    runs = []
    for n in range(args.repeats):
        print(f"run {n + 1} of {args.repeats} ...", flush=True)
        runs.append(one_run(args.build, args.window))
    print()
    print(f"{'measure':40} {'median':>10}   runs")
    for key in runs[0]:
        values = [run[key] for run in runs if key in run]
        shown = ", ".join(f"{v:.1f}" for v in values)
        print(f"{key:40} {statistics.median(values):10.1f}   {shown}")


if __name__ == "__main__":
    main()
