#!/usr/bin/env python3
"""Chaos soak of the running host.

Runs the development package's TessaryHost in a throw-away HOME and, for the given time, injects a seeded random
mix of faults (workers killed or frozen, event floods, approval storms, a runtime that stops reading, fault
recovery and concurrent ensure-running callers, the user's service commands, quit and relaunch, the Settings
window, a full data directory, a descriptor limit) while checking invariants all the time. Prints a table at the
end; exits 1 on any violation. docs/soak.md describes what is checked and why the tolerances are what they are.
"""

import argparse
import ctypes
import errno
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import uuid

PHASES = {"starting", "ready", "paused", "stopped", "failed", "permissions_required", "exited"}
BLOCKS = {"paused", "stopped"}
NOBODY = 65534

# A reading of the state file and the menu is compared only once both have stayed the same this long. A stop takes
# a second and then up to 0.65 s per worker; a restart or resume asked for meanwhile writes its phase at once while
# the menu shows the stop until it ends, and both agree again when the workers start.
STABLE_SECONDS = 3.0

STATUS_PERMISSIONS = "Accessibility and Screen Recording permissions required"
STATUS_QUITTING = "Quitting…"
STATUS_SAVE_FAILED = "Could not save the service state."

# Resource tolerances for one host process, after its warm-up, between the first and the last quarter of its
# quiet samples (ready, no alert, no Settings window, no fault under way). A leak grows with the work done, and a
# soak does the same work over and over, so a leak shows as a steady climb well past these; what stays within
# them is the allocator's and the run loop's slack: a descriptor or two held while a helper or a reply is in
# flight, a worker thread the dispatch stand-in keeps for a while, heap pages the allocator does not give back.
FD_TOLERANCE = 4
THREAD_TOLERANCE = 2
RSS_TOLERANCE_KIB = 8 * 1024
RSS_TOLERANCE_RATIO = 0.25


def now():
    return time.monotonic()


# ---------------------------------------------------------------------------------------------------- processes

def read_text(path, limit=1 << 20):
    try:
        with open(path, "rb") as handle:
            return handle.read(limit).decode("utf-8", "replace")
    except OSError:
        return None


def proc_stat(pid):
    """(state letter, parent pid, start time in ticks) of a process, or None when it is gone."""
    text = read_text(f"/proc/{pid}/stat")
    if not text:
        return None
    close = text.rfind(")")
    fields = text[close + 2:].split()
    try:
        return fields[0], int(fields[1]), int(fields[19])
    except (IndexError, ValueError):
        return None


def proc_cmdline(pid):
    text = read_text(f"/proc/{pid}/cmdline")
    return text.replace("\0", " ").strip() if text else ""


def all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def alive(pid):
    stat = proc_stat(pid)
    return stat is not None and stat[0] != "Z"


def host_resources(pid):
    try:
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        threads = len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return None
    status = read_text(f"/proc/{pid}/status") or ""
    match = re.search(r"^VmRSS:\s+(\d+) kB", status, re.M)
    if not match:
        return None
    return {"fds": fds, "threads": threads, "rss": int(match.group(1))}


def set_subreaper():
    # Orphans of the host (and the host started by --ensure-running) come to us, so we see and reap them.
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


# ---------------------------------------------------------------------------------------------------- sockets

class LineSocket:
    """One JSON object per line each way over a Unix-domain socket."""

    def __init__(self, path, timeout=10.0):
        deadline = now() + timeout
        while True:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.sock.settimeout(max(0.1, deadline - now()))
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if now() >= deadline:
                    raise
                time.sleep(0.05)
        self.buffer = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, message):
        self.sock.settimeout(10)
        self.sock.sendall((json.dumps(message) + "\n").encode())

    def receive(self, timeout=10.0):
        deadline = now() + timeout
        while b"\n" not in self.buffer:
            remaining = deadline - now()
            if remaining <= 0:
                raise TimeoutError("no reply")
            self.sock.settimeout(remaining)
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def poll_line(self):
        """A complete line already sent to us, without waiting; None when there is none."""
        self.sock.setblocking(False)
        try:
            chunk = self.sock.recv(65536)
            if chunk:
                self.buffer += chunk
            else:
                self.closed = True
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self.closed = True
        if b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            try:
                return json.loads(line)
            except ValueError:
                return None
        return None

    def request(self, message, timeout=10.0):
        self.send(message)
        return self.receive(timeout)


class Automation:
    """A client of the host's ui.sock that reconnects when the host went away and came back."""

    def __init__(self, soak):
        self.soak = soak
        self.client = None

    def request(self, message, timeout=15.0):
        for attempt in range(2):
            try:
                if self.client is None:
                    self.client = LineSocket(self.soak.ui_socket, timeout=2.0)
                return self.client.request(message, timeout)
            except (OSError, ValueError, TimeoutError, ConnectionError) as error:
                if self.client:
                    self.client.close()
                self.client = None
                if isinstance(error, TimeoutError):
                    raise
        return None

    def snapshot(self):
        return self.request({"op": "snapshot"})

    def choose(self, title):
        return self.request({"op": "chooseMenuItem", "title": title})

    def close(self):
        if self.client:
            self.client.close()
        self.client = None


def menu_state(snapshot):
    """The service state the menu-bar item shows: (state, status text)."""
    item = (snapshot or {}).get("statusItem") or {}
    tip = item.get("toolTip") or ""
    status = tip[len("Tessary: "):] if tip.startswith("Tessary: ") else tip
    image = item.get("image") or ""
    if image.endswith("menu-bar-icon.png") or image in ("cursorarrow.rays", "cursorarrow.click.2"):
        state = "ready"
    elif image == "hourglass":
        state = "starting"
    elif image == "pause.circle":
        state = "paused"
    elif image == "stop.circle":
        state = "stopped"
    elif image == "exclamationmark.triangle":
        state = "permissions_required" if status == STATUS_PERMISSIONS else "failed"
    else:
        state = "unknown:" + image
    return state, status


def phases_for(state, status):
    if state == "stopped" and status == STATUS_QUITTING:
        return {"stopped", "exited"}
    if state == "starting":
        return {"starting", "exited"} if status.startswith("Installing") else {"starting"}
    return {state}


def check_state_shape(data):
    """Why `data` is not a host-state.json of the right shape, or None."""
    def identity(value, where):
        if not isinstance(value, dict):
            return f"{where} is not an object"
        for key in ("pid", "uid", "startTimeMicroseconds"):
            if not isinstance(value.get(key), int) or isinstance(value.get(key), bool):
                return f"{where}.{key} is not an integer"
        if value["pid"] < 1 or value["startTimeMicroseconds"] == 0:
            return f"{where} has a zero pid or start time"
        if not isinstance(value.get("executable"), str) or not value["executable"].startswith("/"):
            return f"{where}.executable is not an absolute path"
        return None

    if not isinstance(data, dict):
        return "not an object"
    if data.get("schemaVersion") != 1:
        return "schemaVersion is not 1"
    problem = identity(data.get("process"), "process")
    if problem:
        return problem
    if not isinstance(data.get("sessionID"), int):
        return "sessionID is not an integer"
    if data.get("state") not in PHASES:
        return f"unknown state {data.get('state')!r}"
    blocked = data.get("autoStartBlocked")
    if not isinstance(blocked, bool):
        return "autoStartBlocked is not a boolean"
    if blocked != ("blockedReason" in data):
        return "autoStartBlocked disagrees with blockedReason"
    if "blockedReason" in data and data["blockedReason"] not in BLOCKS:
        return f"unknown blockedReason {data['blockedReason']!r}"
    if "workers" in data:
        workers = data["workers"]
        if not isinstance(workers, list) or len(workers) > 2:
            return "workers is not a list of at most two"
        for index, worker in enumerate(workers):
            problem = identity(worker, f"workers[{index}]")
            if problem:
                return problem
            if worker["uid"] != data["process"]["uid"]:
                return f"workers[{index}] is another user's"
    return None


# ---------------------------------------------------------------------------------------------------- the soak

class Violation(Exception):
    pass


class Soak:
    def __init__(self, args, root, package, helper):
        self.args = args
        self.seed = args.seed
        self.rng = random.Random(args.seed)
        self.root = root
        self.package = package
        self.helper = helper  # the privileged helper's pipes (as root), or None
        self.home = os.path.join(root, "home")
        self.data = os.path.join(self.home, "Library/Application Support/Tessary")
        self.ui_socket = os.path.join(self.data, "ui.sock")
        self.runtime_socket = os.path.join(self.data, "runtime.sock")
        self.state_file = os.path.join(self.data, "host-state.json")
        self.control_log = os.path.join(root, "control.log")
        self.executable = os.path.realpath(os.path.join(package, "Contents/MacOS/TessaryHost"))
        self.started = now()
        self.deadline = self.started + args.minutes * 60
        self.lock = threading.RLock()
        self.stopping = threading.Event()

        self.faults = {}
        self.checks = {}
        self.violations = []
        self.notes = []
        self.current_fault = "start"
        self.fault_number = 0

        self.host_pid = None
        self.host_popen = None
        self.host_start = None
        self.host_incarnation = 0
        self.expect_exit = False
        self.exit_seen = threading.Event()
        self.popen_pids = set()
        self.mounted = False
        self.phase_check_suspended = 0
        self.samples = {}  # incarnation -> list of (time, quiet, resources)
        self.first_resources = None
        self.last_resources = None
        self.phase_history = []  # (time, pid, phase)
        self.last_reading = None
        self.reading_since = 0.0
        self.slowest_snapshot = 0.0
        self.suspects = {}  # key -> first time seen
        self.fault_active = False
        self.settings_open = False
        self.log_file = open(os.path.join(root, "soak.log"), "a", buffering=1)

    # -------------------------------------------------------------------------------------------- bookkeeping

    def elapsed(self):
        return now() - self.started

    def log(self, text):
        self.log_file.write(f"{self.elapsed():8.2f} [{self.current_fault}] {text}\n")

    def count_check(self, name, number=1):
        with self.lock:
            self.checks[name] = self.checks.get(name, 0) + number

    def violation(self, kind, detail):
        with self.lock:
            entry = {"time": self.elapsed(), "kind": kind, "detail": detail,
                     "fault": f"#{self.fault_number} {self.current_fault}"}
            self.violations.append(entry)
        self.log(f"VIOLATION {kind}: {detail}")
        print(f"soak: VIOLATION at {entry['time']:.1f}s (seed {self.seed}, during fault {entry['fault']}): "
              f"{kind}: {detail}", flush=True)

    def note(self, text):
        with self.lock:
            if text not in self.notes:
                self.notes.append(text)
        self.log("note: " + text)

    def environment(self, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "LANG": "C.UTF-8",
            "LANGUAGE": "en",
            # The ensure-running mode wants a graphical session.
            "DISPLAY": ":0",
            "TESSARY_STANDIN_SCENARIO": os.path.join(self.root, "scenario.json"),
        }
        env.update(extra or {})
        return env

    def spawn(self, arguments, **options):
        process = subprocess.Popen(arguments, env=self.environment(), close_fds=True, **options)
        with self.lock:
            self.popen_pids.add(process.pid)
        return process

    def reap(self, process, timeout=None):
        try:
            return process.wait(timeout)
        finally:
            if process.returncode is not None:
                with self.lock:
                    self.popen_pids.discard(process.pid)

    # -------------------------------------------------------------------------------------------- the host

    def launch_host(self, nofile=None):
        """Starts the package's host directly, as a person would; waits for its ui.sock."""
        def limit():
            os.setsid()
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        output = open(os.path.join(self.root, f"host-{self.host_incarnation + 1}.out"), "ab")
        process = self.spawn([self.executable], stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                             preexec_fn=limit)
        output.close()
        self.adopt_host(process.pid, process)
        self.log(f"host {process.pid} started directly" + (f" with {nofile} descriptors" if nofile else ""))
        return process.pid

    def adopt_host(self, pid, process=None):
        with self.lock:
            self.host_pid = pid
            self.host_popen = process
            self.host_start = now()
            self.host_incarnation += 1
            self.expect_exit = False
            self.exit_seen.clear()
            self.samples[self.host_incarnation] = []
            self.last_reading = None

    def find_host_from_state(self):
        data = self.read_state()[0]
        if isinstance(data, dict) and isinstance(data.get("process"), dict):
            pid = data["process"].get("pid")
            if isinstance(pid, int) and alive(pid) and os.path.realpath(f"/proc/{pid}/exe") == self.executable:
                return pid
        return None

    def host_exit_status(self):
        """The host's exit status when it has ended (reaping it when it is our child), else None."""
        pid = self.host_pid
        if pid is None:
            return None
        if self.host_popen is not None:
            status = self.host_popen.poll()
            if status is not None:
                with self.lock:
                    self.popen_pids.discard(pid)
            return status
        try:
            waited, status = os.waitpid(pid, os.WNOHANG)
            if waited == pid:
                return os.waitstatus_to_exitcode(status)
            return None
        except ChildProcessError:
            return None if alive(pid) else "unknown"

    def read_state(self):
        """(parsed state or None, raw bytes or None, problem text or None)."""
        try:
            with open(self.state_file, "rb") as handle:
                raw = handle.read(70000)
        except FileNotFoundError:
            return None, None, None
        except OSError as error:
            return None, None, f"cannot read: {error}"
        try:
            data = json.loads(raw)
        except ValueError as error:
            return None, raw, f"not whole JSON ({error}): {raw[:200]!r}"
        problem = check_state_shape(data)
        return (data if problem is None else None), raw, problem

    # -------------------------------------------------------------------------------------------- the monitor

    def monitor(self):
        client = Automation(self)
        last_scan = 0.0
        last_sample = 0.0
        while not self.stopping.is_set():
            try:
                self.monitor_round(client)
                if now() - last_scan >= 1.0:
                    last_scan = now()
                    self.scan_processes()
                if now() - last_sample >= 2.0:
                    last_sample = now()
                    self.sample_resources(client)
            except Exception:  # the monitor must outlive its own mistakes; they are reported as notes
                self.note("monitor error: " + traceback.format_exc().splitlines()[-1])
            self.stopping.wait(0.5)
        client.close()

    def monitor_round(self, client):
        # The host process: it never dies unless it was asked to quit.
        pid = self.host_pid
        if pid is not None:
            status = self.host_exit_status()
            self.count_check("host alive")
            if status is not None:
                with self.lock:
                    expected = self.expect_exit
                    self.host_pid = None
                    self.host_popen = None
                self.exit_seen.set()
                if not expected:
                    self.violation("host died", f"host {pid} ended with status {status} without being asked to quit")
                elif status not in (0, "unknown"):
                    self.violation("host quit badly", f"host {pid} quit with status {status}")
                self.log(f"host {pid} ended with status {status}")
                client.close()
                return

        # The state file: every read is whole, valid JSON of the right shape.
        data, raw, problem = self.read_state()
        if raw is not None or problem:
            self.count_check("state file whole and valid")
        if problem:
            self.violation("state file", problem)
            return
        if data is not None:
            with self.lock:
                self.phase_history.append((now(), data["process"]["pid"], data["state"]))
                if len(self.phase_history) > 5000:
                    del self.phase_history[:1000]
        if pid is None:
            return

        # Its phase against the menu, on stable readings only (two rounds alike).
        asked = now()
        try:
            snapshot = client.snapshot()
        except TimeoutError:
            self.violation("host unresponsive", "the automation socket did not answer a snapshot within 15 s")
            return
        with self.lock:
            self.slowest_snapshot = max(self.slowest_snapshot, now() - asked)
        if not snapshot or not snapshot.get("ok"):
            return
        self.count_check("automation answers")
        state, status = menu_state(snapshot)
        windows = [w for w in snapshot.get("windows", []) if w.get("visible")]
        with self.lock:
            self.menu = (state, status, bool(snapshot.get("alert")), bool(windows))
        reading = (raw, state, status)
        previous, self.last_reading = self.last_reading, reading
        if reading != previous:
            self.reading_since = now()
            return
        if data is None or now() - self.reading_since < STABLE_SECONDS:
            return
        if data["process"]["pid"] != pid:
            return
        if self.phase_check_suspended or self.mounted or status.startswith(STATUS_SAVE_FAILED):
            self.count_check("state phase vs menu (skipped: state file not writable)")
            return
        self.count_check("state phase matches menu")
        if data["state"] not in phases_for(state, status):
            self.violation("phase differs from menu",
                           f"state file says {data['state']!r}, the menu shows {state} ({status!r})")
            self.last_reading = None
            return
        if data["state"] == "ready":
            self.check_workers(data)

    def check_workers(self, data):
        # A ready host's file names exactly the two workers that run under it (a worker killed this very moment is
        # given a second to show in the file).
        for attempt in range(2):
            recorded = {worker["pid"] for worker in data.get("workers", [])}
            running = {pid for pid in self.worker_pids() if pid}
            if recorded == running:
                self.count_check("state workers are the running workers")
                return
            time.sleep(1.0)
            again, raw, _ = self.read_state()
            if again != data:
                return
        self.violation("workers differ from the state file",
                       f"the state file names {sorted(recorded)}, the host runs {sorted(running)}")

    def is_host(self, pid):
        """A live TessaryHost of the package in its application mode (not a command-line caller)."""
        try:
            if os.path.realpath(f"/proc/{pid}/exe") != self.executable:
                return False
        except OSError:
            return False
        command = proc_cmdline(pid)
        return "--ensure-running" not in command and "--recover-fault" not in command

    def scan_processes(self):
        me = os.getpid()
        table = {}
        for pid in all_pids():
            stat = proc_stat(pid)
            if stat:
                table[pid] = stat
        hosts = {pid for pid, (letter, _, _) in table.items() if letter != "Z" and self.is_host(pid)}
        seen = set()
        workers = 0
        for pid, (letter, parent, started) in table.items():
            if pid == me or pid in hosts:
                continue
            if parent in hosts:
                command = proc_cmdline(pid)
                if letter == "Z":
                    key, what = ("zombie", pid, started), f"zombie {pid} of the host {parent}"
                elif self.data in command:
                    workers += 1
                    continue
                else:
                    key, what = ("helper", pid, started), f"host child {pid}: {command[:160]}"
                seen.add(key)
                self.suspect(key, what)
            elif parent == me and pid not in self.popen_pids:
                # Handed to us as the subreaper: its parent ended before it did.
                if letter == "Z":
                    try:
                        os.waitpid(pid, os.WNOHANG)
                    except ChildProcessError:
                        pass
                    continue
                key = ("orphan", pid, started)
                seen.add(key)
                self.suspect(key, f"orphan {pid} (its parent ended): {proc_cmdline(pid)[:160]}")
            elif letter != "Z" and self.data in proc_cmdline(pid):
                key = ("orphan", pid, started)
                seen.add(key)
                self.suspect(key, f"worker {pid} of no live host (parent {parent}): {proc_cmdline(pid)[:160]}")
        if len(hosts) > 1:
            seen.add(("two hosts",))
            self.suspect(("two hosts",), f"host processes {sorted(hosts)} at once")
        if workers > 2:
            seen.add(("leftover worker",))
            self.suspect(("leftover worker",), f"{workers} workers under the host at once")
        self.count_check("process table scanned for orphans and zombies")
        with self.lock:
            for key in list(self.suspects):
                if key not in seen:
                    del self.suspects[key]

    def suspect(self, key, what):
        # Grace: a stop takes a second plus 0.65 s per worker; helpers of the panes and updates have limits of
        # their own (8 s for the command-line script). A worker is fine for as long as the host keeps it.
        grace = {"zombie": 5, "orphan": 5, "helper": 60, "leftover worker": 6, "two hosts": 5}[key[0]]
        with self.lock:
            first = self.suspects.setdefault(key, now())
            if first is False:
                return
            if now() - first > grace:
                self.suspects[key] = False  # reported once
                reported = True
            else:
                reported = False
        if reported:
            self.violation(key[0], f"{what} (for more than {grace} s)")

    def sample_resources(self, client):
        pid = self.host_pid
        if pid is None:
            return
        values = host_resources(pid)
        if values is None:
            return
        with self.lock:
            menu = getattr(self, "menu", None)
            quiet = (not self.fault_active and menu is not None and menu[0] == "ready" and not menu[2]
                     and not menu[3] and now() - self.host_start > self.warmup())
            self.samples.setdefault(self.host_incarnation, []).append((now(), quiet, values))
            if self.first_resources is None:
                self.first_resources = (pid, values)
            self.last_resources = (pid, values)
        self.count_check("host resources sampled")

    def warmup(self):
        return min(60.0, max(10.0, self.args.minutes * 60 * 0.1))

    def quiet_quarters(self):
        """For each host process with enough quiet samples: (incarnation, its samples, quiet ones, the first and
        the last quarter of them)."""
        for incarnation, samples in sorted(self.samples.items()):
            quiet = [values for _, flag, values in samples if flag]
            if len(quiet) >= 8:
                quarter = max(2, len(quiet) // 4)
                yield incarnation, samples, quiet, quiet[:quarter], quiet[-quarter:]

    def judge_resources(self):
        for incarnation, samples, quiet, first, last in self.quiet_quarters():
            for name, tolerance in (("fds", FD_TOLERANCE), ("threads", THREAD_TOLERANCE)):
                growth = statistics.median(v[name] for v in last) - statistics.median(v[name] for v in first)
                self.count_check("host resources flat")
                if growth > tolerance:
                    self.violation("resource growth", f"host #{incarnation}: {name} grew by {growth} "
                                   f"(tolerance {tolerance}) over {len(quiet)} quiet samples")
            base = statistics.median(v["rss"] for v in first)
            growth = statistics.median(v["rss"] for v in last) - base
            allowed = max(RSS_TOLERANCE_KIB, base * RSS_TOLERANCE_RATIO)
            self.count_check("host resources flat")
            if growth > allowed:
                self.violation("resource growth", f"host #{incarnation}: resident memory grew by {growth:.0f} KiB "
                               f"(tolerance {allowed:.0f} KiB) over {len(quiet)} quiet samples")

    # -------------------------------------------------------------------------------------------- waiting

    def wait_menu(self, client, states, timeout=30.0, what=None):
        """Waits until the menu shows one of `states`; gives (state, status) or None."""
        deadline = now() + timeout
        last = None
        while now() < deadline and not self.stopping.is_set():
            try:
                snapshot = client.snapshot()
            except TimeoutError:
                snapshot = None
            if snapshot and snapshot.get("ok"):
                last = menu_state(snapshot)
                if last[0] in states:
                    return last
            time.sleep(0.1)
        self.note(f"the menu did not show {sorted(states)} within {timeout:.0f} s "
                  f"({what or self.current_fault}; last {last})")
        return None

    def worker_pids(self):
        """(driver pid, runtime pid) among the host's children."""
        driver = runtime = None
        host = self.host_pid
        if host is None:
            return None, None
        for pid in all_pids():
            stat = proc_stat(pid)
            if not stat or stat[1] != host or stat[0] == "Z":
                continue
            command = proc_cmdline(pid)
            if "cua-driver" in command and self.data in command:
                driver = pid
            elif "runtime/host.js" in command:
                runtime = pid
        return driver, runtime

    def settle(self, client):
        """Brings the service back to ready before the next fault; a host that is gone is relaunched."""
        for _ in range(3):
            pid = self.host_pid
            if pid is not None and not alive(pid):
                self.exit_seen.wait(3)  # the monitor notes how it ended
            if self.host_pid is None:
                self.relaunch(client, direct=True)
            # An alert left on screen (a storm that ran out of time) holds the menu: deny it.
            snapshot = client.snapshot()
            while snapshot and snapshot.get("alert"):
                if self.launch_failed(client, snapshot):
                    break
                client.request({"op": "respond", "button": 0})
                time.sleep(0.1)
                snapshot = client.snapshot()
            if self.host_pid is None:
                continue
            shown = self.wait_menu(client, {"ready", "failed", "stopped", "paused", "permissions_required"},
                                   timeout=40, what="settle")
            if shown is None:
                client.close()
                continue
            if shown[0] == "ready":
                return True
            title = "Resume Actions" if shown[0] == "paused" else "Restart Service"
            client.choose(title)
            if self.wait_menu(client, {"ready"}, timeout=40, what="settle after " + title):
                return True
        self.violation("no recovery", "the service did not come back to ready after three restarts")
        return False

    def launch_failed(self, client, snapshot):
        """A host that could not start shows "Tessary Cannot Start" and ends once it is answered: answers it."""
        alert = (snapshot or {}).get("alert") or {}
        if alert.get("messageText") != "Tessary Cannot Start":
            return False
        self.note(f"the host could not start ({self.current_fault}): {alert.get('informativeText')}")
        with self.lock:
            self.expect_exit = True
        try:
            client.request({"op": "respond", "button": 0})
        except TimeoutError:
            pass
        client.close()
        if not self.exit_seen.wait(20):
            self.violation("quit ignored", "the host still runs 20 s after its launch failure was answered")
        return True

    def relaunch(self, client, direct=True, nofile=None):
        if direct:
            self.launch_host(nofile)
        else:
            self.ensure_running_callers(16, expect_launch=True)
        client.close()
        deadline = now() + 30
        while now() < deadline and not os.path.exists(self.ui_socket):
            time.sleep(0.05)

    def quit_host(self, client):
        pid = self.host_pid
        if pid is None:
            return True
        with self.lock:
            self.expect_exit = True
        try:
            client.choose("Quit Tessary")
        except TimeoutError:
            pass
        client.close()
        if not self.exit_seen.wait(20):
            self.violation("quit ignored", f"host {pid} still runs 20 s after Quit Tessary")
            return False
        # Nothing of the host outlives it.
        deadline = now() + 5
        while now() < deadline:
            left = [p for p in all_pids() if alive(p) and self.data in proc_cmdline(p)]
            if not left:
                break
            time.sleep(0.1)
        self.count_check("nothing outlives a quit")
        if left:
            self.violation("orphan", f"workers {left} outlived the host's quit by 5 s")
        data = self.read_state()[0]
        self.count_check("quit leaves phase exited")
        if data is not None and data["state"] != "exited" and not self.mounted:
            self.violation("quit phase", f"the state file says {data['state']!r} after the host quit")
        return True

    # -------------------------------------------------------------------------------------------- ensure-running

    def ensure_running_callers(self, count, recover=False, expect_launch=False):
        """Runs `count` concurrent callers; checks each ends in time with a code the state explains."""
        mode = "--recover-fault" if recover else "--ensure-running"
        started = now()
        callers = [self.spawn([self.executable, mode], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL) for _ in range(count)]
        results = []
        for caller in callers:
            try:
                output, _ = caller.communicate(timeout=max(1.0, started + 60 - now()))
            except subprocess.TimeoutExpired:
                caller.kill()
                output, _ = caller.communicate()
                self.reap(caller)
                self.violation("ensure-running overran", f"{mode} still ran after 60 s")
                continue
            self.reap(caller)
            took = now() - started
            results.append((caller.returncode, output.decode("utf-8", "replace"), took))
        if expect_launch:
            pid = None
            deadline = now() + 5
            while pid is None and now() < deadline:
                pid = self.find_host_from_state()
                time.sleep(0.05)
            if pid and pid != self.host_pid:
                self.adopt_host(pid)
                self.log(f"host {pid} launched by {mode}")
        ended = now()
        time.sleep(0.6)  # one more monitor round after the calls
        codes = {}
        for status, output, took in results:
            self.count_check(f"{mode} ended in time with one JSON line")
            lines = output.splitlines()
            # 35 s is the mode's own budget on the uptime clock; process start and exit on a busy machine get 2 s.
            if took > 37.0:
                self.violation("ensure-running overran", f"{mode} took {took:.1f} s")
            try:
                result = json.loads(lines[0]) if len(lines) == 1 else None
            except ValueError:
                result = None
            if not isinstance(result, dict) or not isinstance(result.get("ok"), bool):
                self.violation("ensure-running output", f"{mode} printed {output[:300]!r} (status {status})")
                continue
            code = "ok" if result["ok"] else result.get("code")
            codes[code] = codes.get(code, 0) + 1
            if (status == 0) != result["ok"]:
                self.violation("ensure-running status", f"{mode} exit status {status} with {output.strip()}")
            self.count_check(f"{mode} code explained by the state")
            if not self.explained(code, started, ended, recover):
                phases = sorted({p for t, _, p in self.phase_history if started - 1 <= t <= ended + 1})
                self.violation("ensure-running code", f"{mode} answered {code!r} ({result.get('message')!r}) "
                               f"while the state file showed {phases}")
        self.log(f"{count} x {mode}: {codes}")
        return codes

    def explained(self, code, started, ended, recover):
        # A reading of the phase shortly before, during or after the call explains its answer.
        with self.lock:
            phases = {p for t, _, p in self.phase_history if started - 1.5 <= t <= ended + 1.0}
        if code == "ok":
            return "ready" in phases
        if code in ("paused", "stopped", "failed", "permissions_required"):
            return code in phases or (code == "stopped" and recover)
        if code in ("recovery_failed", "recovery_limited"):
            return recover and bool(phases & {"failed", "starting", "stopped", "paused"})
        if code == "timeout":
            return "ready" not in phases or bool(phases - {"ready"})
        return False

    # -------------------------------------------------------------------------------------------- faults

    def run(self):
        os.makedirs(self.data, mode=0o700, exist_ok=True)
        os.chmod(self.data, 0o700)
        with open(os.path.join(self.root, "scenario.json"), "w") as handle:
            # A fixed list of clients (distinct short IDs, so a grant alert names one) that every runtime start
            # begins with again: pairings of the storms do not pile up over the run.
            json.dump({"runtime": {"logFile": self.control_log,
                                   "clients": [{"id": f"{n}{n}{n}{n}{n}{n}{n}{n}-soak-client", "name": f"Soak {n}"}
                                               for n in range(1, 5)]}}, handle)
        if not set_subreaper():
            self.note("could not become the subreaper; orphans are found by their command line only")
        client = Automation(self)
        self.launch_host()
        monitor = threading.Thread(target=self.monitor, daemon=True)
        monitor.start()
        if not self.wait_menu(client, {"ready"}, timeout=40, what="first start"):
            self.violation("no start", "the host did not become ready at its first start")

        faults = self.fault_table()
        if self.args.faults:
            wanted = [name.strip() for name in self.args.faults.split(",")]
            unknown = [name for name in wanted if name not in [n for n, _, _ in faults]]
            if unknown:
                raise SystemExit(f"soak: unknown faults {unknown}; known: {[n for n, _, _ in faults]}")
            faults = [fault for fault in faults if fault[0] in wanted]
        names = [name for name, _, _ in faults]
        weights = [weight for _, weight, _ in faults]
        actions = {name: action for name, _, action in faults}
        # The schedule (which fault, and the pause after it) has a generator of its own, and each fault one seeded
        # by the seed and its number: how long a fault took never changes what comes next.
        schedule = random.Random(self.seed)
        while now() < self.deadline:
            name = schedule.choices(names, weights)[0]
            action = actions[name]
            self.fault_number += 1
            self.rng = random.Random(f"{self.seed}/{self.fault_number}")
            self.current_fault = name
            self.log("fault begins")
            with self.lock:
                self.fault_active = True
            try:
                action(client)
                with self.lock:
                    self.faults[name] = self.faults.get(name, 0) + 1
            except Exception:
                self.note(f"fault {name} broke off: " + traceback.format_exc().splitlines()[-1])
                self.log(traceback.format_exc())
            if self.host_pid is not None or now() < self.deadline:
                self.settle(client)
            with self.lock:
                self.fault_active = False
            self.current_fault = "idle"
            time.sleep(schedule.uniform(1.0, 3.0))

        # A last quiet look, then an orderly end.
        self.current_fault = "end"
        time.sleep(3)
        with self.lock:
            end_resources = self.last_resources
        self.quit_host(client)
        self.stopping.set()
        monitor.join(10)
        self.scan_leftovers()
        self.judge_resources()
        return end_resources

    def scan_leftovers(self):
        left = [p for p in all_pids() if alive(p) and self.data in proc_cmdline(p)]
        self.count_check("nothing left at the end")
        if left:
            self.violation("orphan", f"processes {left} still run after the last quit")
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass

    def fault_table(self):
        table = [
            ("kill driver", 6, lambda c: self.fault_kill(c, "driver")),
            ("kill runtime", 6, lambda c: self.fault_kill(c, "runtime")),
            ("stop/cont driver", 5, lambda c: self.fault_freeze(c, "driver")),
            ("stop/cont runtime", 5, lambda c: self.fault_freeze(c, "runtime")),
            ("flood valid lines", 6, self.fault_flood_valid),
            ("flood invalid line", 3, lambda c: self.fault_flood_bad(c, "invalid")),
            ("flood oversized line", 2, lambda c: self.fault_flood_bad(c, "oversized")),
            ("flood split lines", 4, lambda c: self.fault_flood_bad(c, "split")),
            ("approval storm", 8, self.fault_storm),
            ("runtime stops reading", 4, self.fault_stall),
            ("recover-fault", 4, self.fault_recover),
            ("16 ensure-running", 4, self.fault_ensure),
            ("pause/resume", 5, self.fault_pause),
            ("emergency stop", 4, self.fault_emergency),
            ("restart", 4, self.fault_restart),
            ("quit and relaunch", 2, self.fault_quit),
            ("settings window", 5, self.fault_settings),
            ("descriptor limit", 1, self.fault_nofile),
        ]
        if self.helper:
            table.append(("data directory full", 2, self.fault_full))
        else:
            self.note("the full data directory is skipped: it needs root (a tmpfs in a private mount namespace)")
        return table

    def agent(self, timeout=5.0):
        return LineSocket(self.runtime_socket, timeout=timeout)

    def expect_failed_then_recover(self, client, why):
        shown = self.wait_menu(client, {"failed", "ready"}, timeout=20, what=why)
        return shown

    def fault_kill(self, client, which):
        driver, runtime = self.worker_pids()
        pid = driver if which == "driver" else runtime
        if pid is None:
            self.note(f"kill {which}: no {which} to kill")
            return
        os.kill(pid, signal.SIGKILL)
        shown = self.wait_menu(client, {"failed"}, timeout=10, what=f"after SIGKILL of the {which}")
        self.count_check("a killed worker fails the service")
        if shown is None:
            self.violation("worker death unnoticed", f"the {which} {pid} was killed and the service did not fail")
        self.recover_somehow(client)

    def recover_somehow(self, client):
        way = self.rng.choice(["menu", "pane", "recover-fault"])
        self.log(f"recovering by {way}")
        if way == "menu":
            client.choose("Restart Service")
        elif way == "pane":
            self.with_settings(client, lambda: client.request({"op": "press", "identifier": "status.restart"}),
                               tab=1)
        else:
            codes = self.ensure_running_callers(1, recover=True)
            if "ok" not in codes:
                # Refused (the limiter admits three a minute): the person restarts it instead.
                client.choose("Restart Service")
        self.wait_menu(client, {"ready"}, timeout=40, what=f"recovery by {way}")

    def fault_freeze(self, client, which):
        driver, runtime = self.worker_pids()
        pid = driver if which == "driver" else runtime
        if pid is None:
            return
        started = proc_stat(pid)
        os.kill(pid, signal.SIGSTOP)
        pause = self.rng.uniform(0.5, 5.0)
        self.log(f"{which} {pid} stopped for {pause:.1f} s")
        if self.rng.random() < 0.5:
            # The interface must stay responsive while a worker is frozen.
            snapshot_started = now()
            client.snapshot()
            self.count_check("host answers while a worker is frozen")
            if now() - snapshot_started > 5:
                self.violation("host unresponsive", f"a snapshot took {now() - snapshot_started:.1f} s while "
                               f"the {which} was stopped")
        time.sleep(pause)
        current = proc_stat(pid)
        if current and current[2] == started[2]:
            os.kill(pid, signal.SIGCONT)

    def emit(self, message, agent=None):
        own = agent is None
        agent = agent or self.agent()
        try:
            return agent.request(message, timeout=30)
        finally:
            if own:
                agent.close()

    def fault_flood_valid(self, client):
        agent = self.agent()
        batches = self.rng.randint(5, 30)
        lines = 0
        try:
            for batch in range(batches):
                entries = []
                for _ in range(self.rng.randint(20, 150)):
                    kind = self.rng.random()
                    if kind < 0.4:
                        entries.append(json.dumps({"event": "status", "message": "soak " + "x" * self.rng.randint(0, 300)}))
                    elif kind < 0.8:
                        pid = self.rng.randint(100000, 999999)
                        entries.append(json.dumps({"event": "control_begin", "pid": pid}))
                        entries.append(json.dumps({"event": "control_end", "pid": pid}))
                    else:
                        entries.append(json.dumps({"event": "status", "message": "HTTP listener idle"}))
                reply = self.emit({"op": "emit", "lines": entries}, agent)
                lines += len(entries)
                if not reply.get("ok"):
                    break
                time.sleep(0.05)  # a flood, not a denial of the machine's two cores
        finally:
            agent.close()
        self.log(f"{lines} valid lines")
        shown = self.wait_menu(client, {"ready"}, timeout=20, what="after a valid flood")
        self.count_check("valid floods leave the service ready")
        if shown is None:
            self.violation("valid flood failed the service", f"{lines} valid event lines left the service not ready")

    def fault_flood_bad(self, client, kind):
        agent = self.agent()
        try:
            if kind == "invalid":
                line = self.rng.choice(["not json", "{\"event\":", "[1,2,3]", "{\"event\":\"dance\"}",
                                        "\u0001\u0002"])
                self.emit({"op": "emit", "line": line}, agent)
                expect = {"failed"}
            elif kind == "oversized":
                self.emit({"op": "emit", "text": "{\"event\":\"status\",\"message\":\"" + "y", "repeat": 1,
                           "newline": False}, agent)
                self.emit({"op": "emit", "text": "y", "repeat": (1 << 20) + 10, "newline": True}, agent)
                expect = {"failed"}
            else:
                for _ in range(self.rng.randint(3, 30)):
                    line = json.dumps({"event": "status", "message": "split " + str(self.rng.random())})
                    cut = self.rng.randint(1, len(line) - 1)
                    self.emit({"op": "emit", "text": line[:cut], "newline": False}, agent)
                    time.sleep(self.rng.uniform(0.0, 0.2))
                    self.emit({"op": "emit", "line": line[cut:]}, agent)
                expect = {"ready"}
        finally:
            agent.close()
        shown = self.wait_menu(client, expect, timeout=20, what=f"after a {kind} line")
        self.count_check(f"{kind} lines handled as they should")
        if shown is None:
            self.violation(f"{kind} line", f"the service did not end {sorted(expect)} after a {kind} line")
        if "failed" in expect:
            self.recover_somehow(client)

    def fault_stall(self, client):
        agent = self.agent()
        seconds = self.rng.uniform(2.0, 8.0)
        try:
            self.emit({"op": "stall_input", "seconds": seconds}, agent)
            pairs = self.rng.choice([50, 500, 2500])
            sent = 0
            while sent < pairs:
                batch = []
                for _ in range(min(250, pairs - sent)):
                    pid = self.rng.randint(100000, 999999)
                    batch.append(json.dumps({"event": "control_begin", "pid": pid}))
                    batch.append(json.dumps({"event": "control_end", "pid": pid}))
                self.emit({"op": "emit", "lines": batch}, agent)
                sent += len(batch) // 2
                started = now()
                client.snapshot()
                self.count_check("host answers while the runtime does not read")
                if now() - started > 5:
                    self.violation("host unresponsive", f"a snapshot took {now() - started:.1f} s while the "
                                   "runtime did not read its control input")
                time.sleep(0.1)
        finally:
            agent.close()
        self.log(f"runtime stalled {seconds:.1f} s with {sent} control periods")
        time.sleep(seconds)
        shown = self.wait_menu(client, {"ready", "failed"}, timeout=20, what="after a stall")
        if shown and shown[0] == "failed":
            self.count_check("a full control pipe fails the service")
            if "control command" not in shown[1]:
                self.note(f"a stalled runtime failed the service with {shown[1]!r}")
            self.recover_somehow(client)

    def fault_recover(self, client):
        # Fail the service, then ask for recovery, sometimes more often than the limiter admits.
        driver, runtime = self.worker_pids()
        pid = runtime if self.rng.random() < 0.5 else driver
        if pid is None:
            return
        os.kill(pid, signal.SIGKILL)
        if not self.wait_menu(client, {"failed"}, timeout=10, what="failing for recover-fault"):
            return
        rounds = self.rng.choice([1, 1, 2, 4])
        for _ in range(rounds):
            codes = self.ensure_running_callers(1, recover=True)
            if "ok" not in codes:
                break
            driver, runtime = self.worker_pids()
            pid = runtime or driver
            if pid is None:
                break
            os.kill(pid, signal.SIGKILL)
            if not self.wait_menu(client, {"failed"}, timeout=10, what="failing again"):
                break
        # The limiter may refuse now: a plain ensure-running must report the failure.
        codes = self.ensure_running_callers(self.rng.choice([1, 4]), recover=False)
        self.count_check("ensure-running reports a failed host")

    def fault_ensure(self, client):
        # 16 callers against whatever state the host is in; sometimes paused or stopped first.
        before = self.rng.choice(["ready", "ready", "paused", "stopped"])
        if before == "paused":
            client.choose("Pause New Actions")
            self.wait_menu(client, {"paused"}, timeout=10)
        elif before == "stopped":
            client.choose("Emergency Stop")
            self.wait_menu(client, {"stopped"}, timeout=15)
        self.ensure_running_callers(16)

    def via_menu_or_pane(self, client, title, identifier):
        if self.rng.random() < 0.6:
            self.log(f"menu: {title}")
            return client.choose(title)
        self.log(f"Status pane: {identifier}")
        return self.with_settings(client, lambda: client.request({"op": "press", "identifier": identifier}), tab=1)

    def with_settings(self, client, action, tab=None):
        client.choose("Settings…")
        with self.lock:
            self.settings_open = True
        try:
            if tab is not None:
                client.request({"op": "selectTab", "index": tab})
            return action()
        finally:
            client.request({"op": "closeWindow", "title": "Settings"})
            with self.lock:
                self.settings_open = False

    def fault_pause(self, client):
        self.via_menu_or_pane(client, "Pause New Actions", "status.pause")
        if self.wait_menu(client, {"paused"}, timeout=10, what="pause"):
            data = self.read_state()[0]
            self.count_check("pause persisted")
            if data and data.get("blockedReason") != "paused" and not self.mounted:
                time.sleep(1)
                data = self.read_state()[0]
                if data and data.get("blockedReason") != "paused":
                    self.violation("pause not persisted", f"state {data}")
        time.sleep(self.rng.uniform(0.2, 3))
        self.via_menu_or_pane(client, "Resume Actions", "status.pause")
        self.wait_menu(client, {"ready"}, timeout=20, what="resume")

    def fault_emergency(self, client):
        self.via_menu_or_pane(client, "Emergency Stop", "status.emergencyStop")
        if self.wait_menu(client, {"stopped"}, timeout=15, what="emergency stop"):
            deadline = now() + 5
            while now() < deadline:
                driver, runtime = self.worker_pids()
                if driver is None and runtime is None:
                    break
                time.sleep(0.1)
            self.count_check("emergency stop ends the workers")
            if driver or runtime:
                self.violation("workers outlived a stop", f"driver {driver}, runtime {runtime} 5 s after an "
                               "emergency stop")
        time.sleep(self.rng.uniform(0.2, 3))
        self.via_menu_or_pane(client, "Restart Service", "status.restart")
        self.wait_menu(client, {"ready"}, timeout=40, what="restart after emergency stop")

    def fault_restart(self, client):
        for _ in range(self.rng.choice([1, 1, 3])):
            self.via_menu_or_pane(client, "Restart Service", "status.restart")
            time.sleep(self.rng.uniform(0.0, 1.5))
        self.wait_menu(client, {"ready"}, timeout=40, what="restart")

    def fault_quit(self, client):
        if not self.quit_host(client):
            return
        time.sleep(self.rng.uniform(0.2, 2))
        self.relaunch(client, direct=self.rng.random() < 0.4)

    def fault_settings(self, client):
        client.choose("Settings…")
        with self.lock:
            self.settings_open = True
        try:
            for _ in range(self.rng.randint(1, 4)):
                client.request({"op": "selectTab", "index": self.rng.randint(0, 5)})
                time.sleep(self.rng.uniform(0.5, 4.5))  # the pane is read again every 2 s
                if self.rng.random() < 0.3:
                    client.request({"op": "reopen"})
        finally:
            client.request({"op": "closeWindow", "title": "Settings"})
            with self.lock:
                self.settings_open = False

    def fault_nofile(self, client):
        if not self.quit_host(client):
            return
        resources = self.first_resources[1] if self.first_resources else {"fds": 40}
        limit = resources["fds"] + self.rng.randint(2, 16)
        self.relaunch(client, direct=True, nofile=limit)
        self.log(f"host relaunched with at most {limit} descriptors")
        time.sleep(1)
        if self.launch_failed(client, client.snapshot()):
            self.relaunch(client, direct=True)
            return
        # Push it to its limit: connections it must refuse with "server busy" rather than fall over.
        extra = []
        try:
            for _ in range(20):
                try:
                    extra.append(LineSocket(self.ui_socket, timeout=1))
                except OSError:
                    break
            time.sleep(1)
            answers = {}
            for connection in extra:
                line = connection.poll_line()
                answer = (line or {}).get("error", "open") if isinstance(line, dict) else "open"
                answers[answer] = answers.get(answer, 0) + 1
            self.log(f"{len(extra)} extra connections: {answers}")
            for title in ("Pause New Actions", "Resume Actions", "Restart Service"):
                try:
                    client.choose(title)
                except TimeoutError:
                    pass
                time.sleep(1)
        finally:
            for connection in extra:
                connection.close()
        shown = self.wait_menu(client, {"ready", "failed"}, timeout=40, what="descriptor limit")
        self.log(f"with {limit} descriptors the menu shows {shown}")
        self.count_check("host survives a small descriptor limit")
        if self.quit_host(client):
            self.relaunch(client, direct=True)

    def fault_full(self, client):
        client.snapshot()  # connected now: the socket's name is hidden while the directory is covered
        with self.lock:
            self.phase_check_suspended += 1
        try:
            self.mounted = True
            reply = self.helper_command("mount")
            if reply != "ok":
                self.note(f"the data directory could not be filled: {reply}")
                return
            self.log("data directory full")
            # A state write now fails: the service stops with the save failure, the host lives on.
            client.choose(self.rng.choice(["Pause New Actions", "Restart Service"]))
            shown = self.wait_menu(client, {"failed"}, timeout=20, what="a full data directory")
            self.count_check("a full data directory fails the service, not the host")
            if shown is None:
                self.violation("full disk unnoticed", "a state write into a full data directory did not fail")
            elif not shown[1].startswith(STATUS_SAVE_FAILED):
                self.note(f"a full data directory showed {shown[1]!r}")
            client.choose("Restart Service")  # refused while the file cannot be written: stays failed
            time.sleep(1.5)
        finally:
            if self.mounted:
                self.helper_command("umount")
                self.mounted = False
            client.close()
        client.choose("Restart Service")
        self.wait_menu(client, {"ready"}, timeout=40, what="restart after the data directory had room again")
        time.sleep(1.0)
        with self.lock:
            self.phase_check_suspended -= 1
            self.last_reading = None

    def helper_command(self, command):
        send, receive = self.helper
        os.write(send, (command + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = os.read(receive, 4096)
            if not chunk:
                return "helper gone"
            answer += chunk
        return answer.decode().strip()

    # -------------------------------------------------------------------------------------------- approvals

    def fault_storm(self, client):
        storm = Storm(self, client)
        storm.run()


class Approval:
    def __init__(self, kind, key, request):
        self.kind = kind
        self.key = key
        self.request = request
        self.connection = None
        self.state = "new"  # pending, refused, withdrawn, vanished
        self.pressed = None  # "allow" or "deny"
        self.vanished = False

    def expected_command(self):
        if self.pressed is None:
            return None
        allow = self.pressed == "allow"
        if self.kind == "pair":
            return "pair_allow" if allow else "pair_deny"
        if self.kind == "foreground":
            return "foreground_allow" if allow else "foreground_deny"
        if not allow:
            return "grant_deny"
        return "grant_allow" if "allApps" in self.request else "grant_all_apps"


class Storm:
    """Hundreds of approval requests, some withdrawn, some from agents that vanish; every alert answered."""

    def __init__(self, soak, client):
        self.soak = soak
        self.client = client
        self.rng = soak.rng
        self.approvals = []
        self.by_key = {}

    def run(self):
        soak = self.soak
        log_start = os.path.getsize(soak.control_log) if os.path.exists(soak.control_log) else 0
        total = self.rng.choice([30, 100, 200, 300])
        try:
            clients = soak.emit({"op": "clients"}).get("clients", [])
        except (OSError, ValueError, TimeoutError, ConnectionError):
            return
        # A grant alert shows the client's short ID: one client per short ID, so that each alert names one.
        by_short = {}
        for record in clients:
            by_short.setdefault(record["id"][:8], []).append(record["id"])
        grantable = [ids[0] for ids in by_short.values() if len(ids) == 1]
        control = soak.agent()
        created = 0
        quiet_since = None
        deadline = now() + 240
        answered = 0
        unmatched = {}
        try:
            while now() < deadline:
                if created < total and self.rng.random() < 0.7:
                    for _ in range(min(total - created, self.rng.randint(1, 20))):
                        self.begin(grantable)
                        created += 1
                    time.sleep(0.02)
                pending = [a for a in self.approvals if a.state == "pending" and a.pressed is None]
                if pending and self.rng.random() < 0.12:
                    victim = self.rng.choice(pending)
                    victim.state = "withdrawn"
                    control.request({"op": "withdraw", "requestId": victim.key,
                                     "approved": self.rng.random() < 0.3})
                if pending and self.rng.random() < 0.05:
                    victim = self.rng.choice(pending)
                    victim.vanished = True
                    victim.connection.close()
                if self.rng.random() < 0.03:
                    control.request({"op": "withdraw", "requestId": str(uuid.uuid4()).upper()})
                snapshot = self.client.snapshot()
                alert = (snapshot or {}).get("alert")
                if alert:
                    quiet_since = None
                    approval = self.identify(alert)
                    if approval is None:
                        text = alert.get("informativeText", "")[:80]
                        first = unmatched.setdefault(text, now())
                        if now() - first > 5:
                            soak.violation("unknown alert", f"an alert for no request of ours: {alert}")
                            self.client.request({"op": "respond", "button": 0})
                        continue
                    if approval.state == "withdrawn":
                        time.sleep(0.02)  # the host aborts it when the withdrawal arrives
                        continue
                    if approval.pressed is not None:
                        time.sleep(0.02)
                        continue
                    self.press(approval)
                    answered += 1
                else:
                    open_ones = [a for a in self.approvals if a.state == "pending" and a.pressed is None]
                    if created >= total and not open_ones:
                        if quiet_since is None:
                            quiet_since = now()
                        elif now() - quiet_since > 2:
                            break
                    time.sleep(0.05)
            else:
                soak.note(f"an approval storm of {total} did not finish in 240 s")
        finally:
            control.close()
            for approval in self.approvals:
                if approval.connection:
                    approval.connection.close()
        soak.log(f"storm: {created} requests, {answered} answered, "
                 f"{sum(a.state == 'withdrawn' for a in self.approvals)} withdrawn, "
                 f"{sum(a.vanished for a in self.approvals)} vanished, "
                 f"{sum(a.state == 'refused' for a in self.approvals)} refused")
        time.sleep(1.0)
        self.check_log(log_start)

    def begin(self, grantable):
        kind = self.rng.choices(["pair", "foreground", "grant"], [5, 3, 2 if grantable else 0])[0]
        if kind == "grant":
            # One unanswered grant per client at a time (withdrawn ones included, as the host may still show one
            # for a moment), since its alert names only the client.
            busy = {a.request["clientId"] for a in self.approvals if a.kind == "grant" and a.pressed is None}
            free = [c for c in grantable if c not in busy]
            if not free:
                kind = "pair"
        if kind == "pair":
            client_id = str(uuid.uuid4())
            request = {"op": "pair", "name": "Storm " + client_id[:4], "clientId": client_id,
                       "sessionId": str(uuid.uuid4())}
            if self.rng.random() < 0.4:
                request["allApps"] = self.rng.random() < 0.5
            key = client_id
        elif kind == "foreground":
            session = str(uuid.uuid4())
            request = {"op": "foreground", "sessionId": session, "clientName": "Storm", "targetTitle": "Soak"}
            key = session
        else:
            request = {"op": "grant", "clientId": self.rng.choice(free)}
            choice = self.rng.random()
            if choice < 0.33:
                request["allApps"] = True
            elif choice < 0.66:
                request["allApps"] = False
                request["requestedAppId"] = "com.example.soak"
            key = None
        approval = Approval(kind, key, request)
        try:
            approval.connection = self.soak.agent()
            reply = approval.connection.request(request, timeout=10)
        except (OSError, ValueError, TimeoutError, ConnectionError):
            approval.state = "refused"
            return
        if not reply.get("ok"):
            approval.state = "refused"
            return
        if kind == "grant":
            approval.key = reply.get("requestId")
        approval.state = "pending"
        self.approvals.append(approval)
        self.by_key[approval.key] = approval

    def identify(self, alert):
        title = alert.get("messageText", "")
        text = alert.get("informativeText", "")
        if title.startswith("Allow this session"):
            match = re.search(r"Session: (\S+)", text)
            return self.by_key.get(match.group(1)) if match else None
        match = re.search(r"ID: (\S+)", text)
        if not match:
            return None
        shown = match.group(1)
        if title.startswith("Allow this client to control"):
            return self.by_key.get(shown)
        candidates = [a for a in self.approvals if a.kind == "grant" and a.pressed is None
                      and a.request["clientId"][:8] == shown]
        return candidates[0] if len(candidates) == 1 else None

    def press(self, approval):
        way = self.rng.choices(["allow", "deny", "return"], [5, 4, 1])[0]
        approval.pressed = "allow" if way == "allow" else "deny"
        if way == "return":
            reply = self.client.request({"op": "key", "key": "return"})
        else:
            reply = self.client.request({"op": "respond", "button": 1 if way == "allow" else 0})
        if not reply or not reply.get("ok"):
            approval.pressed = None  # the alert had gone: nothing was answered

    def check_log(self, offset):
        soak = self.soak
        try:
            with open(soak.control_log, "rb") as handle:
                handle.seek(offset)
                lines = handle.read().decode("utf-8", "replace").splitlines()
        except OSError:
            return
        decisions = {}
        for line in lines:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            command = entry.get("command", "")
            if not re.match(r"^(pair|foreground|grant)_(allow|deny|all_apps)$", command):
                continue
            if command.startswith("pair"):
                key = entry.get("clientId")
            elif command.startswith("foreground"):
                key = entry.get("sessionId")
            else:
                key = entry.get("requestId")
            decisions.setdefault(key, []).append(entry)
        for key, entries in decisions.items():
            approval = self.by_key.get(key)
            soak.count_check("decision line belongs to a request")
            if approval is None:
                soak.violation("decision for no request", f"{entries[0]} answers nothing of this storm")
                continue
        for approval in self.approvals:
            if approval.state == "refused":
                continue
            entries = decisions.get(approval.key, [])
            soak.count_check("approval answered at most once, as its button asks")
            if len(entries) > 1:
                soak.violation("answered twice", f"{approval.kind} {approval.key}: {entries}")
            if approval.state == "withdrawn" and approval.pressed is None:
                if entries:
                    soak.violation("withdrawn request answered", f"{approval.kind} {approval.key}: {entries[0]}")
                continue
            expected = approval.expected_command()
            if expected is None:
                if entries:
                    soak.violation("unasked answer", f"{approval.kind} {approval.key}: {entries[0]} "
                                   "though no button was pressed for it")
                continue
            if not entries:
                soak.violation("answer missing", f"{approval.kind} {approval.key}: {expected} was pressed, "
                               "no line was written")
                continue
            line = entries[0]
            problems = []
            if line.get("command") != expected:
                problems.append(f"command {line.get('command')!r}, expected {expected!r}")
            request = approval.request
            if approval.kind == "pair":
                want_all = True if (expected == "pair_allow" and request.get("allApps") is True) else None
                if line.get("allApps") != want_all:
                    problems.append(f"allApps {line.get('allApps')!r}, expected {want_all!r}")
                if line.get("clientId") != request["clientId"] or line.get("sessionId") != request["sessionId"]:
                    problems.append("wrong clientId or sessionId")
            elif approval.kind == "foreground":
                if line.get("sessionId") != request["sessionId"]:
                    problems.append("wrong sessionId")
            else:
                if line.get("clientId") != request["clientId"] or line.get("requestId") != approval.key:
                    problems.append("wrong clientId or requestId")
            if problems:
                soak.violation("wrong answer", f"{approval.kind} {approval.key}: {line}: " + "; ".join(problems))


# ---------------------------------------------------------------------------------------------------- set-up

def table(rows, headers):
    widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
    out = ["  ".join(str(h).ljust(w) for h, w in zip(headers, widths)),
           "  ".join("-" * w for w in widths)]
    out += ["  ".join(str(c).ljust(w) for c, w in zip(r, widths)) for r in rows]
    return "\n".join(out)


def report(soak, end_resources):
    print()
    print(f"Soak of {soak.args.minutes:g} minute(s), seed {soak.seed}, {soak.elapsed():.0f} s, "
          f"{soak.host_incarnation} host process(es); files in {soak.root}")
    print()
    rows = sorted(soak.faults.items(), key=lambda item: item[0])
    print(table(rows or [("none", 0)], ["fault injected", "count"]))
    print()
    rows = sorted(soak.checks.items(), key=lambda item: item[0])
    print(table(rows or [("none", 0)], ["invariant check", "count"]))
    print()
    first = soak.first_resources
    rows = []
    for name, unit in (("fds", ""), ("threads", ""), ("rss", " KiB")):
        rows.append((name if name != "rss" else "resident memory",
                     f"{first[1][name]}{unit} (pid {first[0]})" if first else "-",
                     f"{end_resources[1][name]}{unit} (pid {end_resources[0]})" if end_resources else "-"))
    rows.append(("slowest snapshot", "", f"{soak.slowest_snapshot * 1000:.0f} ms"))
    print(table(rows, ["host", "at start", "at end"]))
    print()
    rows = []
    for incarnation, samples, quiet, first, last in soak.quiet_quarters():
        span = samples[-1][0] - samples[0][0]

        def medians(name):
            return (f"{statistics.median(v[name] for v in first):g} -> "
                    f"{statistics.median(v[name] for v in last):g}")
        rows.append((f"#{incarnation}", f"{span:.0f} s", len(quiet), medians("fds"), medians("threads"),
                     medians("rss") + " KiB"))
    if rows:
        print(table(rows, ["host process", "lived", "quiet samples", "fds (first -> last quarter)", "threads",
                           "resident memory"]))
    print()
    if soak.notes:
        print("Notes:")
        for text in soak.notes:
            print("  - " + text)
        print()
    if soak.violations:
        print(f"VIOLATIONS: {len(soak.violations)}")
        for entry in soak.violations:
            print(f"  - {entry['kind']} at {entry['time']:.1f} s during fault {entry['fault']} "
                  f"(reproduce: bash scripts/soak {soak.args.minutes:g} --seed {soak.seed}): {entry['detail']}")
    else:
        print("Violations: none")


def privileged_helper(data, command_pipe, answer_pipe, child):
    """As root, in the soak's private mount namespace: fills the data directory on request."""
    mounted = False
    reader = os.fdopen(command_pipe, "r")
    for line in reader:
        command = line.strip()
        answer = "ok"
        try:
            if command == "mount" and not mounted:
                subprocess.run(["mount", "-t", "tmpfs", "-o", f"size=64k,nr_inodes=64,mode=0700,uid={NOBODY},"
                                f"gid={NOBODY}", "tessary-soak-full", data], check=True, capture_output=True)
                mounted = True
                # Every block taken (a few inodes stay free, so the host's temporary file can be made, and then
                # not written).
                filler = os.open(os.path.join(data, "filler"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                try:
                    while os.write(filler, b"\0" * 4096) > 0:
                        pass
                except OSError:
                    pass
                finally:
                    os.close(filler)
            elif command == "umount" and mounted:
                subprocess.run(["umount", "-l", data], check=True, capture_output=True)
                mounted = False
        except (OSError, subprocess.CalledProcessError) as error:
            answer = f"error {error}"
        os.write(answer_pipe, (answer + "\n").encode())
    if mounted:
        subprocess.run(["umount", "-l", data], capture_output=True)
    _, status = os.waitpid(child, 0)
    return os.waitstatus_to_exitcode(status)


def main():
    parser = argparse.ArgumentParser(description="Chaos soak of the running host.")
    parser.add_argument("minutes", nargs="?", type=float, default=5.0)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--package", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the throw-away folder")
    parser.add_argument("--faults", help="only these faults (names as in the table, comma-separated)")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randint(1, 1 << 31)
    package = os.path.realpath(args.package)
    if not os.path.exists(os.path.join(package, "Contents/MacOS/TessaryHost")):
        print(f"soak: no package at {package}", file=sys.stderr)
        return 2

    root = tempfile.mkdtemp(prefix="tessary-soak.", dir="/tmp")
    os.chmod(root, 0o755)
    # A copy of the package: a rebuild during the soak must not change what a relaunch starts.
    copy = os.path.join(root, "Tessary.app")
    shutil.copytree(package, copy, symlinks=True)
    for folder in ("home", "home/.config", "home/.cache", "home/.local/share", "runtime"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    os.chmod(os.path.join(root, "runtime"), 0o700)
    data = os.path.join(root, "home/Library/Application Support/Tessary")
    os.makedirs(data, mode=0o700, exist_ok=True)

    helper = None
    notes = []
    status = 0
    if os.geteuid() == 0:
        # The host refuses its command-line modes to root: the soak runs as "nobody" in a mount namespace of its
        # own, and a root parent stays behind only to fill and empty the data directory.
        for path, _, files in os.walk(root):
            os.chown(path, NOBODY, NOBODY)
            for name in files:
                os.chown(os.path.join(path, name), NOBODY, NOBODY)
        libc = ctypes.CDLL(None, use_errno=True)
        private = libc.unshare(0x00020000) == 0  # CLONE_NEWNS
        if private:
            private = subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True).returncode == 0
        if not private:
            notes.append("no private mount namespace here (a container without CAP_SYS_ADMIN?): the full data "
                         "directory is skipped")
            os.setgroups([])
            os.setresgid(NOBODY, NOBODY, NOBODY)
            os.setresuid(NOBODY, NOBODY, NOBODY)
    if os.geteuid() == 0:
        commands = os.pipe()
        answers = os.pipe()
        child = os.fork()
        if child != 0:
            os.close(commands[1])
            os.close(answers[0])
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            status = privileged_helper(data, commands[0], answers[1], child)
            if not args.keep and status == 0:
                shutil.rmtree(root, ignore_errors=True)
            return status
        os.close(commands[0])
        os.close(answers[1])
        os.setgroups([])
        os.setresgid(NOBODY, NOBODY, NOBODY)
        os.setresuid(NOBODY, NOBODY, NOBODY)
        helper = (commands[1], answers[0])

    soak = Soak(args, root, copy, helper)
    for text in notes:
        soak.note(text)
    print(f"soak: {args.minutes:g} minute(s), seed {args.seed}, in {root}", flush=True)
    end_resources = None
    try:
        end_resources = soak.run()
    except KeyboardInterrupt:
        soak.note("interrupted")
    finally:
        soak.stopping.set()
        for pid in [p for p in all_pids() if soak.data in proc_cmdline(p)] + ([soak.host_pid] if soak.host_pid else []):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
    report(soak, end_resources)
    failed = bool(soak.violations)
    if helper is None and not args.keep and not failed:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
