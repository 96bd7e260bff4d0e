"""Namespaces of the run's own for the mount-point and interface levels, so that the machine
itself is untouched: a holder process (holder.py) inside unshare makes the mounts or the links,
and every monitor is started inside its namespaces through nsenter."""

from __future__ import annotations

import os
import re
import select
import subprocess
import sys
import time
from pathlib import Path

from .machine import log

HOLDER = Path(__file__).resolve().parent / "holder.py"

# unshare's options to make the namespaces, nsenter's to enter them.
FLAGS = {
    "mounts": (["-m", "--propagation", "private"], ["-m"]),
    "ifaces": (["-n", "-m", "--propagation", "private"], ["-m", "-n"]),
}


class Namespace:
    def __init__(self, kind: str, units: int, workdir: Path):
        self.kind, self.units = kind, units
        self.dir = workdir / f"{kind}-{units}-{time.monotonic_ns()}"
        self.proc: subprocess.Popen | None = None
        self.link_type = "-"

    def start(self, timeout: float = 120.0) -> None:
        make, _ = FLAGS[self.kind]
        argv = ["unshare", *make, "--", sys.executable, "-B", str(HOLDER), self.kind,
                str(self.units)]
        if self.kind == "mounts":
            self.dir.mkdir()
            argv.append(str(self.dir))
        # unshare execs the holder in place: its pid is the namespaces' anchor. Standard input
        # stays a pipe whose closing (our end, or our death) ends it.
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, start_new_session=True)
        assert self.proc.stdout is not None
        fd = self.proc.stdout.fileno()
        buf = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if not ready:
                continue
            chunk = os.read(fd, 4096)
            buf += chunk
            m = re.search(rb"^(ready \d+ (\S+)|failed (.*))$", buf, re.M)
            if m and m.group(2):
                self.link_type = m.group(2).decode()
                return
            if m or not chunk:
                err = (m.group(3) if m else b"").decode() or self.stop_and_stderr()
                self.stop()
                raise RuntimeError(f"could not make {self.units} {self.kind} in a namespace "
                                   f"of our own: {err}")
        self.stop()
        raise RuntimeError(f"the namespace for {self.units} {self.kind} was not ready in time")

    def stop_and_stderr(self) -> str:
        if self.proc is None or self.proc.stderr is None:
            return "?"
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            return "?"
        return self.proc.stderr.read().decode().strip() or f"status {self.proc.returncode}"

    def enter(self) -> list[str]:
        """The command prefix that runs a program inside these namespaces."""
        assert self.proc is not None
        _, enter = FLAGS[self.kind]
        return ["nsenter", "-t", str(self.proc.pid), *enter, "--"]

    def stop(self) -> None:
        if self.proc is None:
            return
        proc, self.proc = self.proc, None
        try:
            if proc.stdin:
                proc.stdin.close()
            proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            proc.kill()
            proc.wait()
        log(f"namespace of {self.units} {self.kind} ended")


def machine_mounts_and_links() -> tuple[int, int]:
    """The machine's own mount table and interface count, to check that a level left them
    as they were."""
    with open("/proc/1/mounts") as f:
        mounts = sum(1 for _ in f)
    return mounts, len(os.listdir("/sys/class/net"))
