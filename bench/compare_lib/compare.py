"""Side-by-side cost of gravlen and the monitors people use, on this machine.

For each task level a load generator brings the machine up to about that many tasks; then
gravlen, htop, btop and top run one at a time in a 200x50 tmux pane at the same refresh
interval, in rotation over several rounds so that drift of the machine falls on all of them
alike. Per run: CPU time per refresh, peak RSS, terminal bytes per refresh and the time from
start to the first complete frame; in a separate pass under strace, system calls per task per
refresh. The medians (with min and max, and as ratios to gravlen) go to the screen and to
bench/results/<machine>-<date>.md.
"""

from __future__ import annotations

import argparse
import datetime
import errno
import os
import re
import resource
import select
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parents[2]
WIDTH, HEIGHT = 200, 50
CLK_TCK = os.sysconf("SC_CLK_TCK")
STAMP = Path(__file__).resolve().parent / "stamp.py"
MONITOR_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
MONITOR_PACKAGES = ["htop", "btop", "procps", "tmux", "strace"]
BUILD_PACKAGES = ["cmake", "make", "g++", "pkg-config", "libfmt-dev", "libutf8proc-dev"]


def log(msg: str) -> None:
    print(f"[compare {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Set-up: packages and builds


def ensure_packages(packages: list[str]) -> None:
    missing = [p for p in packages
               if subprocess.run(["dpkg", "-s", p], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL).returncode != 0]
    if not missing:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    log(f"installing {' '.join(missing)}")
    subprocess.run(sudo + ["apt-get", "update"], check=True)
    subprocess.run(sudo + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y"]
                   + missing, check=True)


def build(build_dir: Path, targets: list[str]) -> None:
    ensure_packages(BUILD_PACKAGES)
    log(f"building {' '.join(targets)} in {build_dir} (Release)")
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                    "-DGRAVLEN_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", str(os.cpu_count() or 1),
                    "--target"] + targets, check=True)


# ---------------------------------------------------------------------------------------------
# Reading the machine


def count_tasks() -> tuple[int, int]:
    """(processes, tasks) on the machine right now."""
    procs = tasks = 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            n = len(os.listdir(f"/proc/{entry.name}/task"))
        except OSError:
            continue  # ended while we looked
        procs += 1
        tasks += n
    return procs, tasks


def cpu_ticks(pid: int) -> int | None:
    """utime + stime of the whole thread group, plus reaped children (gravlen runs a GPU tool
    as a child; its cost is the monitor's cost)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            rest = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return sum(int(x) for x in rest[11:15])


def vm_hwm_kib(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def machine_info() -> dict[str, str]:
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    debian = Path("/etc/debian_version").read_text().strip() if Path("/etc/debian_version").exists() else "?"
    return {
        "host": socket.gethostname(),
        "nproc": str(len(os.sched_getaffinity(0))),
        "model": model,
        "kernel": os.uname().release,
        "memory": f"{mem_kib / 1048576:.1f} GiB",
        "debian": debian,
    }


def tool_version(argv: list[str]) -> str:
    try:
        out = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    text = (out.stdout or out.stderr).strip().splitlines()
    return text[0] if text else "?"


def git_revision() -> str:
    try:
        rev = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True).stdout.strip()
        return rev + (" (src modified)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "?"


# ---------------------------------------------------------------------------------------------
# Task levels


def task_ceiling() -> tuple[int, str]:
    """The most tasks this machine lets us have, and what limits it."""
    limits = {
        "kernel.pid_max": int(Path("/proc/sys/kernel/pid_max").read_text()),
        "kernel.threads-max": int(Path("/proc/sys/kernel/threads-max").read_text()),
    }
    soft, _ = resource.getrlimit(resource.RLIMIT_NPROC)
    if soft != resource.RLIM_INFINITY and os.geteuid() != 0:
        limits["RLIMIT_NPROC"] = soft  # root is not held to it
    name = min(limits, key=limits.get)
    return limits[name], name


def plan_level(level: int, baseline: int, threads_per_proc: int) -> tuple[int, int, str]:
    """Processes and threads per process for the load generator so that the machine holds
    about `level` tasks; a note when the machine's limits cut it down."""
    ceiling, limit_name = task_ceiling()
    # Leave room for the monitors, tmux, strace and whatever else starts meanwhile.
    usable = int(ceiling * 0.9) - baseline - 200
    want = level - baseline
    note = ""
    if want > usable:
        note = f"cut from {level} by {limit_name}={ceiling}"
        want = usable
    if want <= 0:
        return 0, 0, note
    t = max(1, min(threads_per_proc, want))
    p = max(1, round(want / t))
    return p, t, note


class LoadGen:
    def __init__(self, path: Path, procs: int, threads: int, extra: list[str]):
        self.argv = [str(path), "-p", str(procs), "-t", str(threads)] + extra
        self.proc: subprocess.Popen | None = None
        self.ready_tasks: int | None = None

    def start(self, timeout: float = 180.0) -> None:
        log(f"load: {shlex.join(self.argv)}")
        # Its own session, so that one signal to the group takes all of it down.
        self.proc = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        deadline = time.monotonic() + timeout
        assert self.proc.stdout is not None
        fd = self.proc.stdout.fileno()
        buf = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                chunk = os.read(fd, 4096)
                if not chunk:
                    self.proc.wait()
                    raise RuntimeError(f"load generator ended with status {self.proc.returncode}")
                buf += chunk
                m = re.search(rb"^ready\s+(\d+)", buf, re.M)
                if m:
                    self.ready_tasks = int(m.group(1))
                    return
        raise RuntimeError("load generator did not say ready in time")

    def stop(self) -> None:
        if self.proc is None:
            return
        pgid = self.proc.pid
        for sig, wait in ((signal.SIGTERM, 15.0), (signal.SIGKILL, 10.0)):
            try:
                os.killpg(pgid, sig)
            except ProcessLookupError:
                break
            try:
                self.proc.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                continue
            # The leader is gone; make sure the rest of its group is too.
            try:
                os.killpg(pgid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.2)
        self.proc = None


# ---------------------------------------------------------------------------------------------
# The monitors


@dataclass
class Monitor:
    name: str
    argv: Callable[[int], list[str]]         # interval in ms -> command line
    first_frame: Callable[[list[str]], bool]  # screen rows -> complete first frame shown?
    marker: str                              # how first_frame decides, for the report
    configure: Callable[[Path, int], None] = lambda home, interval: None


def _btop_config(home: Path, interval_ms: int) -> None:
    cfg = home / ".config" / "btop"
    cfg.mkdir(parents=True, exist_ok=True)
    (cfg / "btop.conf").write_text(f"update_ms = {interval_ms}\n")


def make_monitors(gravlen: Path | None) -> dict[str, Monitor]:
    monitors = {
        "htop": Monitor("htop", lambda ms: ["htop", "-d", str(max(1, round(ms / 100)))],
                        lambda rows: "F10Quit" in rows[-1], '"F10Quit" on the last row'),
        # btop draws its box frames before any data; the process count in the bottom border
        # comes with the process list.
        "btop": Monitor("btop", lambda ms: ["btop"],
                        lambda rows: re.search(r"\d+/[1-9]\d*", rows[-1]) is not None,
                        'the process count "n/N" in the bottom border', _btop_config),
        "top": Monitor("top", lambda ms: ["top", "-H", "-d", f"{ms / 1000:g}"],
                       lambda rows: rows[0].startswith("top -") and rows[-1].strip() != "",
                       'summary on row 1 and a task on the last row'),
    }
    if gravlen is not None:
        monitors = {"gravlen": Monitor(
            "gravlen", lambda ms: [str(gravlen), "-i", str(ms)],
            lambda rows: (re.search(r"procs:[1-9]", rows[0]) is not None
                          and any("q quit" in r for r in rows[-2:])),
            'a process count in the header and the footer "q quit"'), **monitors}
    return monitors


# ---------------------------------------------------------------------------------------------
# Running one monitor in tmux


class Tmux:
    def __init__(self, workdir: Path):
        self.socket = f"gravlen-compare-{os.getpid()}"
        self.workdir = workdir
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(workdir),
                    "LANG": "C.UTF-8"}
        self.started = False

    def cmd(self, *args: str, check: bool = True) -> str:
        out = subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args],
                             capture_output=True, text=True, env=self.env)
        if check and out.returncode != 0:
            raise RuntimeError(f"tmux {' '.join(args)}: {out.stderr.strip()}")
        return out.stdout

    def start(self) -> None:
        # A session that idles for the whole run keeps the server up between monitors.
        self.cmd("new-session", "-d", "-s", "keep", "-x", str(WIDTH), "-y", str(HEIGHT), "cat")
        self.started = True
        for opt in (("status", "off"), ("default-terminal", "xterm-256color"),
                    ("default-size", f"{WIDTH}x{HEIGHT}"), ("history-limit", "0")):
            self.cmd("set-option", "-g", *opt)

    def kill_server(self) -> None:
        if self.started:
            self.cmd("kill-server", check=False)
            self.started = False


@dataclass
class Run:
    monitor: str
    pid: int
    session: str
    out_file: Path
    start: float
    first_frame_ms: float | None = None


def wait_gone(pid: int, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not Path(f"/proc/{pid}").exists():
            return True
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True  # tmux will reap it
        except OSError:
            return True
        time.sleep(0.02)
    return False


class Bench:
    def __init__(self, args: argparse.Namespace, monitors: dict[str, Monitor], workdir: Path):
        self.args = args
        self.monitors = monitors
        self.workdir = workdir
        self.tmux = Tmux(workdir)
        self.counter = 0
        self.live_pids: set[int] = set()
        self.strace: subprocess.Popen | None = None

    def launch(self, mon: Monitor) -> Run:
        self.counter += 1
        n = self.counter
        home = self.workdir / f"home-{n}"
        (home / ".config").mkdir(parents=True)
        mon.configure(home, self.args.interval_ms)
        fifo = self.workdir / f"go-{n}"
        os.mkfifo(fifo)
        out_file = self.workdir / f"out-{n}"
        out_file.touch()
        session = f"run{n}"
        # Debian's default PATH rather than ours: gravlen looks up nvidia-smi along it.
        env = ["env", "-i", f"PATH={MONITOR_PATH}", f"HOME={home}",
               f"XDG_CONFIG_HOME={home / '.config'}", "LANG=C.UTF-8", "TERM=xterm-256color"]
        # The shell waits on a fifo and then execs the monitor in place: the pane's process is
        # the monitor, the output pipe is attached before its first byte, and the start time is
        # the moment we open the gate.
        gate = ["sh", "-c", 'read _ < "$0"; exec "$@"', str(fifo)]
        self.tmux.cmd("new-session", "-d", "-s", session, "-x", str(WIDTH), "-y", str(HEIGHT),
                      "--", *env, *gate, *mon.argv(self.args.interval_ms))
        pid = int(self.tmux.cmd("display-message", "-p", "-t", session, "#{pane_pid}").strip())
        self.live_pids.add(pid)
        size = self.tmux.cmd("display-message", "-p", "-t", session,
                             "#{pane_width}x#{pane_height}").strip()
        if size != f"{WIDTH}x{HEIGHT}":
            raise RuntimeError(f"pane is {size}, not {WIDTH}x{HEIGHT}")
        self.tmux.cmd("pipe-pane", "-o", "-t", session,
                      shlex.join([sys.executable, "-B", str(STAMP), str(out_file)]))
        fd = None
        deadline = time.monotonic() + 10
        while fd is None:
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
                time.sleep(0.002)
        start = time.monotonic()
        os.write(fd, b"\n")
        os.close(fd)
        run = Run(mon.name, pid, session, out_file, start)
        self.await_first_frame(mon, run)
        return run

    def screen(self, session: str) -> list[str]:
        rows = self.tmux.cmd("capture-pane", "-p", "-t", session, check=False).split("\n")
        rows = rows[:HEIGHT]
        return rows + [""] * (HEIGHT - len(rows))

    def await_first_frame(self, mon: Monitor, run: Run) -> None:
        deadline = run.start + self.args.first_frame_timeout
        while time.monotonic() < deadline:
            seen = time.monotonic()
            if mon.first_frame(self.screen(run.session)):
                # The frame was there by the time capture began; count to that instant.
                run.first_frame_ms = (seen - run.start) * 1000
                return
            if not Path(f"/proc/{run.pid}").exists():
                raise RuntimeError(f"{mon.name} ended before its first frame")
            time.sleep(0.003)
        log(f"{mon.name}: no complete frame within {self.args.first_frame_timeout} s")

    def finish(self, run: Run) -> None:
        self.tmux.cmd("kill-session", "-t", run.session, check=False)  # SIGHUP to the monitor
        if not wait_gone(run.pid, 5):
            try:
                os.kill(run.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            wait_gone(run.pid, 5)
        self.live_pids.discard(run.pid)

    def alive(self, run: Run) -> bool:
        return cpu_ticks(run.pid) is not None

    def settle(self, run: Run) -> None:
        anchor = run.start + (run.first_frame_ms or 0) / 1000
        time.sleep(max(0.0, anchor + self.args.warmup - time.monotonic()))

    def measure(self, mon: Monitor) -> dict[str, float]:
        run = self.launch(mon)
        try:
            self.settle(run)
            c0, t0 = cpu_ticks(run.pid), time.monotonic()
            time.sleep(self.args.window)
            c1, t1 = cpu_ticks(run.pid), time.monotonic()
            hwm = vm_hwm_kib(run.pid)
            time.sleep(0.05)  # let the pipe's reader catch up with the last frame
            if c0 is None or c1 is None or hwm is None:
                raise RuntimeError(f"{mon.name} ended during the window")
            cpu = (c1 - c0) / CLK_TCK * 1000
            nominal = (t1 - t0) * 1000 / self.args.interval_ms
            written, periods = output_in_window(run.out_file, t0, t1,
                                                0.8 * self.args.interval_ms / 1000)
            # A monitor whose refresh takes long redraws less often than asked; per refresh
            # means per redraw actually made.
            refreshes = len(periods) if periods else nominal
            result = {
                "cpu_ms": cpu / refreshes,
                "cpu_nominal_ms": cpu / nominal,
                "rss_mib": hwm / 1024,
                "bytes": written / refreshes,
            }
            if periods:
                result["period_ms"] = statistics.median(periods) * 1000
            if run.first_frame_ms is not None:
                result["first_ms"] = run.first_frame_ms
            return result
        finally:
            self.finish(run)

    def measure_syscalls(self, mon: Monitor) -> tuple[dict[str, float], dict[str, float]]:
        run = self.launch(mon)
        trace = self.workdir / f"trace-{run.pid}"
        counter = TraceCounter()
        try:
            self.settle(run)
            _, tasks = count_tasks()
            # A full trace rather than strace -c: it also shows when each refresh begins, and
            # tracing slows a monitor down so much that the clock no longer tells.
            self.strace = subprocess.Popen(
                ["strace", "-f", "-qq", "-y", "-o", str(trace), "-p", str(run.pid)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            start = time.monotonic()
            with open(trace, "a+b") as f:
                f.seek(0)
                while True:
                    time.sleep(0.5)
                    counter.feed(f.read())
                    elapsed = time.monotonic() - start
                    if elapsed >= self.args.window and counter.cycles() >= self.args.strace_cycles:
                        break
                    if elapsed >= self.args.strace_max:
                        log(f"{mon.name}: only {counter.cycles()} whole refreshes traced "
                            f"in {elapsed:.0f} s")
                        break
                self.strace.send_signal(signal.SIGINT)
                try:
                    self.strace.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    self.strace.kill()
                    self.strace.wait()
                self.strace = None
                counter.feed(f.read())
                counter.feed(b"\n")
        finally:
            if self.strace is not None:
                self.strace.kill()
                self.strace.wait()
                self.strace = None
            self.finish(run)
            trace.unlink(missing_ok=True)
        per_refresh = counter.per_refresh()
        if per_refresh is None:
            raise RuntimeError(f"{mon.name}: not one whole refresh under strace")
        total = sum(per_refresh.values())
        return {"sys_per_task": total / tasks, "sys_refreshes": counter.cycles(),
                "sys_tasks": tasks}, per_refresh


def output_in_window(log: Path, t0: float, t1: float,
                     spacing: float) -> tuple[int, list[float]]:
    """Bytes the pane got between t0 and t1, and the periods between the redraws that began in
    that window. A redraw begins with the first write at least `spacing` seconds after the
    previous one began: no monitor refreshes faster than its interval, and writes in between
    belong to the same frame or to a clock ticking on its own (btop's, once a second)."""
    starts: list[float] = []
    written = 0
    for line in log.read_text().splitlines():
        t, n = line.split()
        t = float(t)
        if not starts or t - starts[-1] >= spacing:
            starts.append(t)
        if t0 <= t < t1:
            written += int(n)
    # Each period ends at a start inside the window, so the count of periods is the count
    # of redraws in the window.
    periods = [b - a for a, b in zip(starts, starts[1:]) if t0 <= b < t1]
    return written, periods


_CALL = re.compile(rb"^(?:\d+\s+)?([a-z_0-9]+)\(")
# A refresh begins where the process directory is read from its start: opened anew (the
# returned fd's path) or rewound. The system-wide files are no good for this: some monitors
# read /proc/stat or /proc/meminfo several times in one refresh.
_SCAN = re.compile(rb"= \d+</proc>$|^(?:\d+\s+)?lseek\(\d+</proc>, 0, SEEK_SET\)")


class TraceCounter:
    """Counts the calls of a strace -f -y output as it grows, and the call counts as they
    stood at the start of each refresh."""

    def __init__(self):
        self.rest = b""
        self.counts: dict[bytes, int] = {}
        self.marks: list[dict[bytes, int]] = []

    def feed(self, data: bytes) -> None:
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()
        for line in lines:
            m = _CALL.match(line)
            if m:  # resumed halves, signals and exits start otherwise
                name = m.group(1)
                self.counts[name] = self.counts.get(name, 0) + 1
            if line.endswith(b"</proc>") or b"</proc>, 0, SEEK_SET" in line:
                if _SCAN.search(line):
                    self.marks.append(dict(self.counts))

    def cycles(self) -> int:
        return max(0, len(self.marks) - 1)

    def per_refresh(self) -> dict[str, float] | None:
        """Calls per name per refresh over the whole refreshes traced."""
        n = self.cycles()
        if n == 0:
            return None
        first, last = self.marks[0], self.marks[-1]
        return {k.decode(): (v - first.get(k, 0)) / n for k, v in last.items()
                if v > first.get(k, 0)}


# ---------------------------------------------------------------------------------------------
# Report

# key, column title, format, with a ratio column
METRICS = [
    ("period_ms", "refresh period ms", "{:.0f}", False),
    ("cpu_ms", "CPU ms/refresh", "{:.1f}", True),
    ("cpu_nominal_ms", "CPU ms/interval", "{:.1f}", True),
    ("rss_mib", "peak RSS MiB", "{:.1f}", True),
    ("bytes", "tty bytes/refresh", "{:,.0f}", True),
    ("first_ms", "first frame ms", "{:.0f}", True),
    ("sys_per_task", "syscalls/task/refresh", "{:.2f}", True),
]


def cell(values: list[float], fmt: str) -> str:
    if not values:
        return "-"
    med = fmt.format(statistics.median(values))
    if len(values) == 1:
        return med
    return f"{med} ({fmt.format(min(values))}–{fmt.format(max(values))})"


def ratio(values: list[float], base: list[float]) -> str:
    if not values or not base or statistics.median(base) == 0:
        return "-"
    return f"{statistics.median(values) / statistics.median(base):.2f}"


Results = dict[int, dict[str, dict[str, list[float]]]]


def render_table(results: Results, tasks_seen: dict[int, str], base: str | None) -> str:
    head = ["tasks", "monitor"]
    for _, title, _, with_ratio in METRICS:
        head += [title, "×" + (base or "")] if with_ratio else [title]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for level, per_mon in results.items():
        for name, vals in per_mon.items():
            row = [tasks_seen.get(level, str(level)), name]
            for key, _, fmt, with_ratio in METRICS:
                v = vals.get(key, [])
                row.append(cell(v, fmt))
                if with_ratio:
                    row.append(ratio(v, per_mon.get(base, {}).get(key, [])) if base else "-")
            lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def med(results: Results, level: int, mon: str, key: str) -> float | None:
    v = results.get(level, {}).get(mon, {}).get(key, [])
    return statistics.median(v) if v else None


def render_bars(results: Results, levels: list[int]) -> list[str]:
    """Our own targets against the others, level by level."""
    out = []

    def verdict(ok: bool) -> str:
        return "met" if ok else "MISSED"

    for level in levels:
        g = lambda key: med(results, level, "gravlen", key)
        h = lambda key: med(results, level, "htop", key)
        b = lambda key: med(results, level, "btop", key)
        if g("cpu_ms") is None:
            continue
        for key, what in (("cpu_ms", "CPU/refresh"), ("cpu_nominal_ms", "CPU/interval")):
            if level >= 5000 and h(key) and b(key):
                bar = min(h(key) / 2, b(key))
                out.append(f"- {level}: {what} {g(key):.1f} ms, bar {bar:.1f} ms "
                           f"(half of htop {h(key):.1f}, btop {b(key):.1f}): "
                           f"{verdict(g(key) <= bar)}")
        if g("sys_per_task") is not None:
            out.append(f"- {level}: syscalls/task/refresh {g('sys_per_task'):.2f}, bar 2: "
                       f"{verdict(g('sys_per_task') <= 2)}")
        if h("bytes"):
            out.append(f"- {level}: tty bytes/refresh {g('bytes'):,.0f}, bar {h('bytes'):,.0f} "
                       f"(htop), aim {h('bytes') / 2:,.0f}: {verdict(g('bytes') <= h('bytes'))}"
                       + ("" if g("bytes") <= h("bytes") / 2 else " (aim missed)"))
        if level >= 20000 and h("rss_mib"):
            out.append(f"- {level}: peak RSS {g('rss_mib'):.1f} MiB, bar {h('rss_mib') / 2:.1f} MiB"
                       f" (half of htop): {verdict(g('rss_mib') <= h('rss_mib') / 2)}")
        if 4000 <= level <= 6000 and g("first_ms") is not None:
            out.append(f"- {level}: first frame {g('first_ms'):.0f} ms, bar 150 ms: "
                       f"{verdict(g('first_ms') < 150)}")
    return out


# ---------------------------------------------------------------------------------------------


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="bench/compare", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--gravlen", type=Path, help="gravlen binary (default: build it)")
    p.add_argument("--loadgen", type=Path, help="load generator binary (default: build it)")
    p.add_argument("--build-dir", type=Path, default=ROOT / "build-bench",
                   help="Release build directory used when a binary is not given")
    p.add_argument("--levels", default="1000,5000,20000",
                   help="comma-separated task counts for the whole machine")
    p.add_argument("--monitors", default="gravlen,htop,btop,top")
    p.add_argument("--rounds", type=int, default=3, help="rotations over all monitors")
    p.add_argument("--strace-rounds", type=int, default=1,
                   help="traced runs per monitor and level (0: no system call pass)")
    p.add_argument("--strace-cycles", type=int, default=2,
                   help="whole refreshes to trace at least")
    p.add_argument("--strace-max", type=float, default=240.0,
                   help="seconds to trace at most while waiting for them")
    p.add_argument("--interval-ms", type=int, default=500)
    p.add_argument("--warmup", type=float, default=2.0, help="seconds after the first frame")
    p.add_argument("--window", type=float, default=10.0, help="seconds measured")
    p.add_argument("--first-frame-timeout", type=float, default=30.0)
    p.add_argument("--threads-per-process", type=int, default=4,
                   help="threads per load-generator process (tasks = processes x this)")
    p.add_argument("--busy", type=int, default=2,
                   help="busy load-generator tasks, so that the screens have something to redraw")
    p.add_argument("--long-args", action="store_true",
                   help="load-generator processes with long command lines")
    p.add_argument("--out", type=Path, default=ROOT / "bench" / "results",
                   help="directory for the markdown table")
    return p.parse_args(argv)


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    levels = [int(x) for x in args.levels.split(",") if x.strip()]
    wanted = [m.strip() for m in args.monitors.split(",") if m.strip()]
    if args.interval_ms < 200 or args.interval_ms > 5000:
        sys.exit("--interval-ms must be 200 to 5000 (the range gravlen accepts)")

    ensure_packages(MONITOR_PACKAGES)
    to_build = []
    if "gravlen" in wanted and args.gravlen is None:
        to_build.append("gravlen")
        args.gravlen = args.build_dir / "gravlen"
    if args.loadgen is None:
        to_build.append("loadgen")
        args.loadgen = args.build_dir / "bench" / "loadgen"
    if to_build:
        build(args.build_dir, to_build)
    monitors = make_monitors(args.gravlen.resolve() if "gravlen" in wanted else None)
    unknown = [m for m in wanted if m not in monitors]
    if unknown:
        sys.exit(f"unknown monitor(s): {', '.join(unknown)}; known: {', '.join(monitors)}")
    monitors = {m: monitors[m] for m in wanted}

    workdir = Path(tempfile.mkdtemp(prefix="gravlen-compare-", dir="/dev/shm"
                                    if os.access("/dev/shm", os.W_OK) else None))
    bench = Bench(args, monitors, workdir)
    loads: list[LoadGen] = []
    results: Results = {}
    tasks_seen: dict[int, str] = {}
    syscalls: dict[tuple[int, str], dict[str, float]] = {}
    notes: list[str] = []

    def on_signal(signum, frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)

    # SIGINT too: started in the background, a shell leaves it ignored.
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    started = datetime.datetime.now()
    try:
        bench.tmux.start()
        for level in levels:
            _, baseline = count_tasks()
            procs, threads, note = plan_level(level, baseline, args.threads_per_process)
            loadavg = Path("/proc/loadavg").read_text().split()[0]
            notes.append(f"level {level}: {baseline:,} tasks and load average {loadavg} before "
                         f"the load generator" + (f" (-p {procs} -t {threads})" if procs else ""))
            if note:
                notes.append(f"level {level}: {note}")
                log(note)
            load = None
            if procs:
                extra = (["--busy", str(args.busy)] if args.busy else []) + \
                        (["--long-args"] if args.long_args else [])
                load = LoadGen(args.loadgen.resolve(), procs, threads, extra)
                loads.append(load)
                load.start()
                time.sleep(1)
            p_now, t_now = count_tasks()
            log(f"level {level}: {t_now} tasks in {p_now} processes")
            per_mon: dict[str, dict[str, list[float]]] = {m: {} for m in monitors}
            results[level] = per_mon
            seen_tasks = [t_now]
            for rnd in range(args.rounds):
                for name, mon in monitors.items():
                    r = bench.measure(mon)
                    for k, v in r.items():
                        per_mon[name].setdefault(k, []).append(v)
                    seen_tasks.append(count_tasks()[1])
                    log(f"level {level} round {rnd + 1} {name}: "
                        + ", ".join(f"{k}={v:.1f}" for k, v in r.items())
                        + f", tasks={seen_tasks[-1]}")
            for rnd in range(args.strace_rounds):
                for name, mon in monitors.items():
                    r, per_refresh = bench.measure_syscalls(mon)
                    per_mon[name].setdefault("sys_per_task", []).append(r["sys_per_task"])
                    per_mon[name].setdefault("sys_refreshes", []).append(r["sys_refreshes"])
                    syscalls[(level, name)] = per_refresh
                    seen_tasks.append(r["sys_tasks"])
                    log(f"level {level} strace {name}: {r['sys_per_task']:.2f} calls/task/refresh"
                        f" over {r['sys_refreshes']:.0f} refreshes, {r['sys_tasks']} tasks")
            if max(seen_tasks) > level * 1.1 or min(seen_tasks) < level * 0.9:
                notes.append(f"level {level}: the machine held {min(seen_tasks):,} to "
                             f"{max(seen_tasks):,} tasks; something else started or ended tasks")
                log(notes[-1])
            tasks_seen[level] = f"{min(seen_tasks):,}–{max(seen_tasks):,}" \
                if min(seen_tasks) != max(seen_tasks) else f"{seen_tasks[0]:,}"
            if load:
                load.stop()
                loads.remove(load)
    except KeyboardInterrupt as e:
        log(f"interrupted ({e or 'SIGINT'}); cleaning up")
        return 130
    finally:
        if bench.strace is not None:
            bench.strace.kill()
        for pid in list(bench.live_pids):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        bench.tmux.kill_server()
        for load in loads:
            load.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    report = write_report(args, argv, results, tasks_seen, syscalls, monitors, notes, started)
    print(report)
    return 0


def write_report(args, argv, results: Results, tasks_seen, syscalls, monitors, notes,
                 started: datetime.datetime) -> str:
    info = machine_info()
    base = "gravlen" if "gravlen" in monitors else None
    levels = list(results)
    cmd = shlex.join(["bench/compare", *argv])
    parts = [
        f"# gravlen against other monitors, {started:%Y-%m-%d %H:%M}",
        "",
        f"Command: `{cmd}`",
        "",
        f"Machine: {info['host']}, {info['nproc']} CPUs, {info['model']}, {info['memory']}, "
        f"kernel {info['kernel']}, Debian {info['debian']}.",
        f"gravlen {git_revision()}; {tool_version(['htop', '--version'])}; "
        f"btop {tool_version(['btop', '--version']).split()[-1]}; "
        f"{tool_version(['top', '-V'])}.",
        "",
        f"Each monitor ran alone in a {WIDTH}x{HEIGHT} tmux pane (TERM=xterm-256color) at a "
        f"{args.interval_ms} ms interval, the others with their defaults from an empty "
        f"configuration directory (btop: update_ms only), {args.rounds} rounds in rotation; "
        f"{args.warmup:g} s warm-up after the first frame, then a {args.window:g} s window. "
        "Cells: median (min–max); × is the median as a multiple of gravlen's.",
        "",
        "- Refreshes: the redraws in the window, from tmux pipe-pane into a log of arrival "
        "times: a redraw begins with the first write at least 0.8 intervals after the previous "
        "one began (so btop's once-a-second clock is no refresh); refresh period: their median "
        "spacing. A monitor whose refresh takes long redraws less often than asked.",
        "- CPU: utime+stime (all threads, plus reaped children) from /proc/PID/stat over the "
        "window, per refresh made (CPU ms/refresh) and per window/interval (CPU ms/interval).",
        "- Peak RSS: VmHWM at the end of the window.",
        "- tty bytes: tmux pipe-pane output over the window, per refresh made.",
        "- First frame: from releasing the exec to the first capture-pane (polled every few ms) "
        "showing a complete screen: " + "; ".join(f"{m.name}: {m.marker}"
                                                   for m in monitors.values()) + ".",
        f"- Syscalls: a separate run under strace -f -y (all threads), at least "
        f"{args.window:g} s and {args.strace_cycles} whole refreshes; all calls between two "
        "refresh starts / refreshes / tasks on the machine. A refresh starts where the monitor "
        "opens or rewinds /proc itself to list the processes: tracing slows a monitor down too "
        "much for the clock to tell.",
        "",
        render_table(results, tasks_seen, base),
    ]
    if notes:
        parts += ["", "Notes:", ""] + [f"- {n}" for n in notes]
    bars = render_bars(results, levels) if base else []
    if bars:
        parts += ["", "## gravlen's bars", ""] + bars
    if base:
        parts += ["", "## gravlen's system calls per refresh", ""]
        for level in levels:
            per_refresh = syscalls.get((level, "gravlen"))
            if not per_refresh:
                continue
            top = sorted(per_refresh.items(), key=lambda kv: -kv[1])[:8]
            parts.append(f"- {level}: {sum(per_refresh.values()):,.0f} calls per refresh: "
                         + ", ".join(f"{n} {c:,.0f}" for n, c in top))
    text = "\n".join(parts) + "\n"
    args.out.mkdir(parents=True, exist_ok=True)
    stem = f"{info['host']}-{started:%Y-%m-%d}"
    path = args.out / f"{stem}.md"
    n = 2
    while path.exists():
        path = args.out / f"{stem}-{n}.md"
        n += 1
    path.write_text(text)
    log(f"wrote {path}")
    return text


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
