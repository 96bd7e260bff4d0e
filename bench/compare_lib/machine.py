"""Reading the machine and one process from /proc."""

from __future__ import annotations

import os
import resource
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

CLK_TCK = os.sysconf("SC_CLK_TCK")


def log(msg: str) -> None:
    print(f"[compare {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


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


def warm_stat_cache() -> int:
    """Reads every process's and every thread's stat record once, so that the dentries and
    inodes a monitor's first scan would create are there before it starts: what it holds
    afterwards is its own. Returns the records read."""
    read = 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        paths = [f"/proc/{entry.name}/stat"]
        try:
            paths += [f"/proc/{entry.name}/task/{t}/stat"
                      for t in os.listdir(f"/proc/{entry.name}/task")]
        except OSError:
            continue
        for path in paths:
            try:
                with open(path, "rb") as f:
                    f.read()
                read += 1
            except OSError:
                pass  # ended while we looked
    return read


def parse_meminfo(text: str) -> dict[str, int]:
    """kB figures of /proc/meminfo by name."""
    out = {}
    for line in text.splitlines():
        name, _, rest = line.partition(":")
        fields = rest.split()
        if fields and fields[0].isdigit():
            out[name] = int(fields[0])
    return out


def kernel_memory_kib(samples: int = 3, gap: float = 0.05) -> dict[str, float]:
    """SUnreclaim and Slab in KiB, each the median of a few readings a moment apart: other
    work on the machine moves them by a few pages either way."""
    seen: dict[str, list[int]] = {"SUnreclaim": [], "Slab": []}
    for i in range(samples):
        if i:
            time.sleep(gap)
        info = parse_meminfo(Path("/proc/meminfo").read_text())
        for key in seen:
            seen[key].append(info.get(key, 0))
    return {k: statistics.median(v) for k, v in seen.items()}


def parse_forks(proc_stat: str) -> int:
    """The processes line of /proc/stat: tasks (processes and threads) created since boot."""
    for line in proc_stat.splitlines():
        if line.startswith("processes "):
            return int(line.split()[1])
    raise ValueError("no processes line in /proc/stat")


def forks_total() -> int:
    return parse_forks(Path("/proc/stat").read_text())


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


def open_fds(pid: int) -> int | None:
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def nofile_limits() -> tuple[int, int]:
    """The open-file limits the monitors inherit from this process (through tmux)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    return soft, hard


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


def git_revision(root: Path) -> str:
    try:
        rev = subprocess.run(["git", "-C", str(root), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(root), "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True).stdout.strip()
        return rev + (" (src modified)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "?"
