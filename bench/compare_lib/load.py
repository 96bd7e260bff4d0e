"""Task levels and the load generator that brings the machine up to one."""

from __future__ import annotations

import os
import re
import select
import shlex
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from .machine import log, task_ceiling

# Pids below this are not handed out again once the counter wraps.
RESERVED_PIDS = 300
# Room for the monitors, tmux, strace and whatever else starts meanwhile.
HEADROOM = 500


# A level of many threads per process is a JVM-like host: a few busy threads among many idle
# ones, in as many processes.
MANY_THREADS = 100
BUSY_DEFAULT = 2
BUSY_MANY_THREADS = 4

# Levels of many mount points or interfaces rather than many tasks, each made in namespaces of
# the run's own: the name before the count, and what one unit is called.
UNIT_KINDS = {"mounts": "mount point", "ifaces": "interface"}


@dataclass(frozen=True)
class Level:
    tasks: int | None  # for the whole machine; None: the machine as it is (a namespace level)
    threads: int | None = None  # threads per load-generator process; None: the default
    kind: str = "tasks"  # "tasks", or one of UNIT_KINDS
    units: int = 0  # mount points or interfaces added

    @property
    def label(self) -> str:
        if self.kind != "tasks":
            return f"{self.kind}{self.units}"
        return str(self.tasks) + (f"x{self.threads}" if self.threads else "")

    def busy(self, asked: int | None) -> int:
        """Busy load-generator processes (one busy thread each): --busy when given."""
        if asked is not None:
            return asked
        return BUSY_MANY_THREADS if (self.threads or 0) >= MANY_THREADS else BUSY_DEFAULT


def parse_levels(text: str) -> list[Level]:
    """"1000,5000,20000x1,mounts1000": task counts for the whole machine, each optionally with
    the threads per load-generator process after an x (x1: single-threaded processes), or a
    count of mount points or interfaces added in namespaces of the run's own."""
    levels = []
    for item in (x.strip() for x in text.split(",")):
        if not item:
            continue
        m = re.fullmatch(r"(\d+)(?:x(\d+))?|(" + "|".join(UNIT_KINDS) + r")(\d+)", item)
        if m and m.group(3):
            if int(m.group(4)) < 1:
                m = None
            else:
                levels.append(Level(None, kind=m.group(3), units=int(m.group(4))))
                continue
        if not m or int(m.group(1)) < 1 or (m.group(2) and int(m.group(2)) < 1):
            raise ValueError(f"bad level {item!r}: TASKS, TASKSxTHREADS or "
                             + ", ".join(f"{k}COUNT" for k in UNIT_KINDS)
                             + ", e.g. 20000, 20000x1 or mounts1000")
        levels.append(Level(int(m.group(1)), int(m.group(2)) if m.group(2) else None))
    if len({lv.label for lv in levels}) != len(levels):
        raise ValueError("a level is given twice")
    return levels


def plan_level(level: int, baseline: int, threads_per_proc: int) -> tuple[int, int, str]:
    """Processes and threads per process for the load generator so that the machine holds
    about `level` tasks; a note when the machine's limits cut it down."""
    ceiling, limit_name = task_ceiling()
    usable = ceiling - RESERVED_PIDS - baseline - HEADROOM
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
        # A second Ctrl+C must not leave thousands of tasks behind: it waits until they are gone.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM,
                                                         signal.SIGHUP})
        try:
            self._stop()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)

    def _stop(self) -> None:
        assert self.proc is not None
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
        # Killed, tens of thousands of processes take tens of seconds to end and be reaped, and
        # the next level (or the next run of this harness) would count them as its own load.
        deadline = time.monotonic() + 180.0
        while time.monotonic() < deadline:
            try:
                os.killpg(pgid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.2)
        else:
            log("load: some of the load generator's processes had not ended after 180 s")
        self.proc = None
