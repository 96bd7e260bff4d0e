"""Running one monitor in tmux, and one task level with every monitor in rotation."""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
import re
import resource
import shlex
import signal
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from . import source
from .limits import RaisedLimits, memory_blocker, plan_raises, task_needs
from .load import UNIT_KINDS, Level, LoadGen, plan_level
from .machine import (CLK_TCK, count_tasks, cpu_ticks, forks_total, kernel_memory_kib, log,
                      nofile_limits, open_fds, parse_meminfo, vm_hwm_kib, warm_stat_cache)
from .namespaces import Namespace, machine_mounts_and_links
from .report import BASELINE, LevelResult
from .trace import TraceCounter, output_in_window

WIDTH, HEIGHT = 200, 50
STAMP = Path(__file__).resolve().parent / "stamp.py"
MONITOR_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


@dataclass
class Monitor:
    name: str
    argv: Callable[[int], list[str]]         # interval in ms -> command line
    first_frame: Callable[[list[str]], bool]  # screen rows -> complete first frame shown?
    marker: str                              # how first_frame decides, for the report
    configure: Callable[[Path, int], None] = lambda home, interval: None
    env: dict[str, str] = field(default_factory=dict)
    # Keys that make it list every filesystem, and what the screen then shows.
    all_filesystems: tuple[str, str] | None = None


@dataclass
class Place:
    """Where a monitor runs: a command prefix that enters namespaces, and whether it is to
    list every filesystem there."""
    prefix: list[str] = field(default_factory=list)
    all_filesystems: bool = False


def _btop_config(home: Path, interval_ms: int) -> None:
    cfg = home / ".config" / "btop"
    cfg.mkdir(parents=True, exist_ok=True)
    (cfg / "btop.conf").write_text(f"update_ms = {interval_ms}\n")


def make_monitors(gravlen: Path | None, task_source: str | None = None) -> dict[str, Monitor]:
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
            'a process count in the header and the footer "q quit"',
            env={source.ENV: task_source} if task_source else {},
            all_filesystems=("f", "Disk [all]")), **monitors}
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
        self.socket_path: str | None = None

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
        self.socket_path = self.cmd("display-message", "-p", "-t", "keep",
                                    "#{socket_path}").strip() or None
        for opt in (("status", "off"), ("default-terminal", "xterm-256color"),
                    ("default-size", f"{WIDTH}x{HEIGHT}"), ("history-limit", "0")):
            self.cmd("set-option", "-g", *opt)

    def kill_server(self) -> None:
        if self.started:
            self.cmd("kill-server", check=False)
            self.started = False
            # The server leaves its socket behind.
            if self.socket_path:
                Path(self.socket_path).unlink(missing_ok=True)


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
        self.nofile = nofile_limits()

    def launch(self, mon: Monitor, place: Place) -> Run:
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
               f"XDG_CONFIG_HOME={home / '.config'}", "LANG=C.UTF-8", "TERM=xterm-256color",
               *(f"{k}={v}" for k, v in mon.env.items())]
        # The shell waits on a fifo and then execs the monitor in place: the pane's process is
        # the monitor, the output pipe is attached before its first byte, and the start time is
        # the moment we open the gate.
        gate = ["sh", "-c", 'read _ < "$0"; exec "$@"', str(fifo)]
        self.tmux.cmd("new-session", "-d", "-s", session, "-x", str(WIDTH), "-y", str(HEIGHT),
                      "--", *env, *gate, *place.prefix, *mon.argv(self.args.interval_ms))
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
        if place.all_filesystems and mon.all_filesystems:
            self.show_all_filesystems(mon, run)
        return run

    def show_all_filesystems(self, mon: Monitor, run: Run) -> None:
        assert mon.all_filesystems is not None
        key, shown = mon.all_filesystems
        self.tmux.cmd("send-keys", "-t", run.session, key)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if any(shown in row for row in self.screen(run.session)):
                return
            time.sleep(0.02)
        raise RuntimeError(f"{mon.name} did not show {shown!r} after {key!r}")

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

    def quiet_forks_rate(self) -> float:
        """Tasks created per second on the machine with no monitor running: the load's own, and
        whatever else runs here, which a monitor's window is charged with too."""
        f0, t0 = forks_total(), time.monotonic()
        time.sleep(self.args.window)
        return (forks_total() - f0) / (time.monotonic() - t0)

    def measure(self, mon: Monitor, place: Place, quiet_rate: float) -> dict[str, float]:
        # The monitor's first scan would otherwise be charged with the dentries and inodes of
        # every /proc entry it is the first to look at, which any reader would create.
        warm_stat_cache()
        kernel0 = kernel_memory_kib()
        run = self.launch(mon, place)
        try:
            if run.first_frame_ms is None:
                # Nothing on the screen: no redraw to count, and no figure fit to compare.
                raise RuntimeError(f"no complete frame within {self.args.first_frame_timeout:g} s")
            self.settle(run)
            c0, f0, t0 = cpu_ticks(run.pid), forks_total(), time.monotonic()
            time.sleep(self.args.window)
            c1, f1, t1 = cpu_ticks(run.pid), forks_total(), time.monotonic()
            hwm = vm_hwm_kib(run.pid)
            fds = open_fds(run.pid)
            kernel1 = kernel_memory_kib()
            seen, insns = source.observe(run.pid) if mon.name == "gravlen" else (None, None)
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
                "sunreclaim_mib": (kernel1["SUnreclaim"] - kernel0["SUnreclaim"]) / 1024,
                "slab_mib": (kernel1["Slab"] - kernel0["Slab"]) / 1024,
                "bytes": written / refreshes,
                "created": (f1 - f0 - quiet_rate * (t1 - t0)) / refreshes,
            }
            if mon.name == "gravlen":
                result["source"] = source.label(self.args.task_source, seen)
                if insns is not None:
                    result["bpf_insns"] = insns
            if fds is not None:
                result["fds"] = fds
            if periods:
                result["period_ms"] = statistics.median(periods) * 1000
            if run.first_frame_ms is not None:
                result["first_ms"] = run.first_frame_ms
        finally:
            self.finish(run)
        # The same holding seen from its other end, a moment apart instead of a whole window:
        # what the machine gives back when the monitor is gone. Less exposed to other work.
        time.sleep(0.1)
        kernel2 = kernel_memory_kib()
        result["sunreclaim_exit_mib"] = (kernel1["SUnreclaim"] - kernel2["SUnreclaim"]) / 1024
        return result

    def measure_syscalls(self, mon: Monitor,
                         place: Place) -> tuple[dict[str, float], dict[str, float]]:
        run = self.launch(mon, place)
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


def describe(seen: list[int]) -> str:
    lo, hi = min(seen), max(seen)
    return f"{lo:,}" if lo == hi else f"{lo:,}–{hi:,}"


def task_load(bench: Bench, level: Level, baseline: int, note: Callable[[str], None],
              stack: contextlib.ExitStack) -> bool:
    """Raises the machine's limits if the level needs it (set back when the stack unwinds) and
    starts the load generator; False, with the reason noted, when the level cannot be had."""
    args = bench.args
    assert level.tasks is not None
    threads = level.threads or args.threads_per_process
    raises, blockers = plan_raises(task_needs(level.tasks, threads, baseline), os.geteuid() == 0)
    available = parse_meminfo(Path("/proc/meminfo").read_text()).get("MemAvailable", 0)
    short = memory_blocker(level.tasks - baseline, available)
    if short:
        blockers.append(short)
    if blockers:
        note("skipped: " + "; ".join(blockers))
        return False
    if raises:
        limits = RaisedLimits(raises)
        # Registered first so that it runs after the limits are back: it reports how that went.
        stack.callback(lambda: [note(f) for f in limits.failures])
        try:
            stack.enter_context(limits)
        except (OSError, ValueError) as e:
            note(f"skipped: a limit could not be raised (those raised before it are set back): {e}")
            return False
        note("raised for this level and set back afterwards: "
             + ", ".join(f"{knob.name} to {to:,}" for knob, to in raises))
    procs, threads, cut = plan_level(level.tasks, baseline, threads)
    if cut:
        note(cut)
    if not procs:
        return True
    busy = level.busy(args.busy)
    extra = (["--busy", str(busy)] if busy else []) + (["--long-args"] if args.long_args else [])
    load = LoadGen(args.loadgen.resolve(), procs, threads, extra)
    stack.callback(load.stop)
    try:
        load.start()
    except (OSError, RuntimeError) as e:
        note(f"skipped, the load generator failed: {e}")
        return False
    note(f"load generator -p {procs} -t {threads}" + (f" --busy {busy}" if busy else ""))
    time.sleep(1)
    return True


def namespaces(bench: Bench, level: Level, note: Callable[[str], None],
               stack: contextlib.ExitStack) -> tuple[Place, Place] | None:
    """The level's namespaces and a baseline's (the same namespaces with nothing added), torn
    down when the stack unwinds; None, with the reason noted, when they cannot be had."""
    what = UNIT_KINDS[level.kind] + "s"
    if os.geteuid() != 0:
        note(f"skipped: {what} are made in namespaces of the run's own (unshare, nsenter), "
             "which needs root")
        return None
    before = machine_mounts_and_links()

    def check_untouched() -> None:
        after = machine_mounts_and_links()
        if after != before:
            note(f"the machine's own mount table and interfaces went from {before} to {after} "
                 "entries during the level (other work on the machine, or a leak)")
    stack.callback(check_untouched)
    made = []
    for units in (level.units, 0):
        ns = Namespace(level.kind, units, bench.workdir)
        stack.callback(ns.stop)
        try:
            ns.start()
        except RuntimeError as e:
            note(f"skipped: {e}")
            return None
        made.append(ns)
    if level.kind == "ifaces" and made[0].link_type != "dummy":
        note(f"interfaces made as {made[0].link_type} links: this kernel has no dummy driver")
    all_fs = level.kind == "mounts"
    return Place(made[0].enter(), all_fs), Place(made[1].enter(), all_fs)


def run_level(bench: Bench, level: Level, notes: list[str]) -> LevelResult:
    """Brings the machine to the level, runs every monitor in rotation and then under strace,
    and takes the level down again: load, namespaces and raised limits, whatever happens. A
    run that fails is a note and a gap in its round, not the end of the whole comparison: at
    the higher levels a monitor may meet the machine's limits."""
    args = bench.args
    lr = LevelResult(level)
    _, baseline = count_tasks()
    loadavg = Path("/proc/loadavg").read_text().split()[0]

    def note(text: str) -> None:
        notes.append(f"level {level.label}: {text}")
        log(notes[-1])

    note(f"{baseline:,} tasks and load average {loadavg} before the level")
    _, hard = bench.nofile
    if level.tasks and hard != resource.RLIM_INFINITY and level.tasks > hard:
        note(f"more tasks than the open-file hard limit ({hard:,}): a monitor that keeps one "
             "descriptor per task cannot hold them all")
    with contextlib.ExitStack() as stack:
        here = Place()
        entries = [(name, mon, here) for name, mon in bench.monitors.items()]
        if level.kind == "tasks":
            if not task_load(bench, level, baseline, note, stack):
                return lr
        else:
            places = namespaces(bench, level, note, stack)
            if places is None:
                return lr
            full, base = places
            entries = [(name, mon, full) for name, mon in bench.monitors.items()]
            if "gravlen" in bench.monitors:
                # gravlen again in the same namespaces with nothing added: the difference is
                # what the mount points or interfaces cost.
                entries.insert(1 if "gravlen" == entries[0][0] else 0,
                               (BASELINE, bench.monitors["gravlen"], base))
        lr.rounds = {name: [] for name, _, _ in entries}
        p_now, t_now = count_tasks()
        log(f"level {level.label}: {t_now} tasks in {p_now} processes")
        seen_tasks, seen_procs = [t_now], [p_now]

        for rnd in range(args.rounds):
            quiet = bench.quiet_forks_rate()
            lr.quiet_forks.append(quiet)
            log(f"level {level.label} round {rnd + 1}: {quiet:.1f} tasks created per second "
                "with no monitor running")
            for name, mon, place in entries:
                try:
                    r = bench.measure(mon, place, quiet)
                except RuntimeError as e:
                    note(f"round {rnd + 1} {name} failed: {e}")
                    r = None
                if r is not None and "source" in r:
                    lr.sources.setdefault(name, []).append(str(r.pop("source")))
                lr.rounds[name].append(r)
                p, t = count_tasks()
                seen_tasks.append(t)
                seen_procs.append(p)
                if r is not None:
                    log(f"level {level.label} round {rnd + 1} {name}: "
                        + ", ".join(f"{k}={v:.1f}" for k, v in r.items()) + f", tasks={t}")
        for rnd in range(args.strace_rounds):
            for name, mon, place in entries:
                if name == BASELINE:
                    continue
                try:
                    r, per_refresh = bench.measure_syscalls(mon, place)
                except RuntimeError as e:
                    note(f"strace {name} failed: {e}")
                    continue
                lr.traced.setdefault(name, []).append(r)
                lr.per_refresh[name] = per_refresh
                seen_tasks.append(int(r["sys_tasks"]))
                log(f"level {level.label} strace {name}: {r['sys_per_task']:.2f} "
                    f"calls/task/refresh over {r['sys_refreshes']:.0f} refreshes, "
                    f"{r['sys_tasks']} tasks")
        if level.tasks and (max(seen_tasks) > level.tasks * 1.1
                            or min(seen_tasks) < level.tasks * 0.9):
            note(f"the machine held {min(seen_tasks):,} to {max(seen_tasks):,} tasks; something "
                 "else started or ended tasks, or the machine's limits cut the level")
        if lr.quiet_forks:
            note(f"{statistics.median(lr.quiet_forks):.1f} tasks created per second with no "
                 "monitor running (median of the rounds), taken off every run's count")
        lr.tasks, lr.procs = describe(seen_tasks), describe(seen_procs)
        return lr
