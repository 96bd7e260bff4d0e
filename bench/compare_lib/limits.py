"""The machine's limits on tasks: what a level needs, raised for that level alone when it needs
more (as root), and set back afterwards whatever happens.

Every limit is read and written through a small layer (`Files`, `RlimitKnob`) so that the
raising and the setting back can be checked against a fake one.
"""

from __future__ import annotations

import os
import resource
import signal
from dataclasses import dataclass
from pathlib import Path
from typing import Protocol

from .load import HEADROOM, RESERVED_PIDS
from .machine import log

# Mappings of one load-generator process beyond its threads' stacks (code, libraries, heap).
MAPS_BESIDE_STACKS = 200
# Memory a load-generator task holds, kernel side included: about 70 KiB in processes of four
# threads on Linux 6.18 (MemAvailable before and after 8,000 of them); fewer threads per process
# cost more per task.
TASK_MEMORY_KIB = 100
# Of MemAvailable, what a level's load may take: the monitors and the machine keep the rest.
MEMORY_SHARE = 0.75


class Files:
    """The real files under /proc/sys and the cgroup tree."""

    def read(self, path: str) -> str:
        return Path(path).read_text()

    def write(self, path: str, text: str) -> None:
        with open(path, "w") as f:
            f.write(text)

    def exists(self, path: str) -> bool:
        return os.path.exists(path)


class Knob(Protocol):
    name: str
    refusal: str  # why it may not be raised, when it may not

    def save(self): ...
    def value(self, saved) -> int | None: ...  # None: no limit
    def may_raise(self, to: int, root: bool) -> bool: ...
    def set(self, to: int) -> None: ...
    def restore(self, saved) -> None: ...
    def undo_hint(self, saved) -> str: ...


@dataclass
class FileKnob:
    """A sysctl or a cgroup's pids.max: one number, or "max"."""
    name: str
    path: str
    files: Files
    refusal: str = "only root may raise it"

    def save(self) -> str:
        return self.files.read(self.path).strip()

    def value(self, saved: str) -> int | None:
        return None if saved == "max" else int(saved)

    def may_raise(self, to: int, root: bool) -> bool:
        return root

    def set(self, to: int) -> None:
        self.files.write(self.path, str(to))

    def restore(self, saved: str) -> None:
        self.files.write(self.path, saved)

    def undo_hint(self, saved: str) -> str:
        return f"echo {saved} > {self.path}"


def sysctl(name: str, files: Files) -> FileKnob:
    return FileKnob(name, "/proc/sys/" + name.replace(".", "/"), files)


CAP_SYS_ADMIN, CAP_SYS_RESOURCE = 21, 24


def nproc_exempt(status: str, uid_map: str, real_uid: int) -> bool:
    """Whether fork ignores RLIMIT_NPROC for this process: the real root user of the machine,
    or CAP_SYS_ADMIN or CAP_SYS_RESOURCE, both only in the machine's own user namespace."""
    if uid_map.split() != ["0", "0", "4294967295"]:
        return False
    if real_uid == 0:
        return True
    for line in status.splitlines():
        if line.startswith("CapEff:"):
            eff = int(line.split()[1], 16)
            return bool(eff & (1 << CAP_SYS_ADMIN | 1 << CAP_SYS_RESOURCE))
    return False


class RlimitKnob:
    """This process's RLIMIT_NPROC, which the load generator inherits: the soft limit may be
    raised up to the hard one (the hard one only with CAP_SYS_RESOURCE, which exempts from the
    limit anyway)."""
    name = "RLIMIT_NPROC"
    refusal = "the hard limit is lower, and raising that takes CAP_SYS_RESOURCE"

    def save(self) -> tuple[int, int]:
        return resource.getrlimit(resource.RLIMIT_NPROC)

    def value(self, saved: tuple[int, int]) -> int | None:
        return None if saved[0] == resource.RLIM_INFINITY else saved[0]

    def may_raise(self, to: int, root: bool) -> bool:
        hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
        return hard == resource.RLIM_INFINITY or to <= hard

    def set(self, to: int) -> None:
        _, hard = resource.getrlimit(resource.RLIMIT_NPROC)
        resource.setrlimit(resource.RLIMIT_NPROC, (to, hard))

    def restore(self, saved: tuple[int, int]) -> None:
        resource.setrlimit(resource.RLIMIT_NPROC, saved)

    def undo_hint(self, saved) -> str:
        return "nothing: it goes with this process"


@dataclass
class Need:
    knob: Knob
    needed: int


def pids_cgroup_dirs(self_cgroup: str, mounts: str) -> list[str]:
    """The cgroup directories whose pids.max can hold this process back: its own cgroup in the
    pids hierarchy (cgroup v1) or in the unified one (v2), and every ancestor up to the mount."""
    v1_mount = v2_mount = None
    for line in mounts.splitlines():
        f = line.split()
        if len(f) < 4:
            continue
        if f[2] == "cgroup2":
            v2_mount = f[1]
        elif f[2] == "cgroup" and "pids" in f[3].split(","):
            v1_mount = f[1]
    dirs = []
    for line in self_cgroup.splitlines():
        hier, _, rest = line.partition(":")
        controllers, _, path = rest.partition(":")
        if hier == "0" and controllers == "" and v2_mount:
            mount = v2_mount
        elif "pids" in controllers.split(",") and v1_mount:
            mount = v1_mount
        else:
            continue
        parts = [p for p in path.split("/") if p]
        # The root cgroup has no pids.max: only the levels below it.
        for depth in range(len(parts), 0, -1):
            dirs.append(os.path.join(mount, *parts[:depth]))
    return dirs


def task_needs(tasks: int, threads: int, baseline: int, files: Files | None = None,
               self_cgroup: str | None = None, mounts: str | None = None,
               exempt: bool | None = None) -> list[Need]:
    """What a machine of `tasks` tasks, made of `threads`-thread processes on top of the
    `baseline` tasks already there, asks of each limit (`exempt`: fork ignores RLIMIT_NPROC
    for this process)."""
    files = files or Files()
    if self_cgroup is None:
        self_cgroup = Path("/proc/self/cgroup").read_text()
    if mounts is None:
        mounts = Path("/proc/self/mounts").read_text()
    if exempt is None:
        exempt = nproc_exempt(Path("/proc/self/status").read_text(),
                              Path("/proc/self/uid_map").read_text(), os.getuid())
    added = max(0, tasks - baseline)
    needs = [
        # Pids below the reserved ones are never handed out again once the counter wraps.
        Need(sysctl("kernel.pid_max", files), tasks + RESERVED_PIDS + HEADROOM),
        Need(sysctl("kernel.threads-max", files), tasks + HEADROOM),
        # Each thread's stack and its guard page are two mappings of its process.
        Need(sysctl("vm.max_map_count", files), 2 * threads + MAPS_BESIDE_STACKS),
    ]
    if not exempt:
        # It counts the user's tasks on the whole machine; the whole machine's is the bound.
        needs.append(Need(RlimitKnob(), tasks + HEADROOM))
    for d in pids_cgroup_dirs(self_cgroup, mounts):
        if not files.exists(os.path.join(d, "pids.max")):
            continue
        try:
            current = int(files.read(os.path.join(d, "pids.current")).strip())
        except (OSError, ValueError):
            current = 0
        needs.append(Need(FileKnob(f"pids.max of cgroup {d}", os.path.join(d, "pids.max"), files),
                          current + added + HEADROOM))
    return needs


def memory_blocker(added: int, available_kib: int) -> str | None:
    """Why `added` load tasks would not fit in memory, if they would not: a limit no one can
    raise, and running a server out of memory is no way to measure it."""
    need = added * TASK_MEMORY_KIB
    if need <= available_kib * MEMORY_SHARE:
        return None
    return (f"{added:,} more tasks need about {need / 1048576:.1f} GiB and MemAvailable is "
            f"{available_kib / 1048576:.1f} GiB")


def with_room(needed: int) -> int:
    """What a limit is raised to: the need and a quarter more, for whatever else starts."""
    return needed + needed // 4


def plan_raises(needs: list[Need], root: bool) -> tuple[list[tuple[Knob, int]], list[str]]:
    """The limits to raise and what to, and the reasons the level cannot be had when some
    limit is too low and may not be raised."""
    raises, blockers = [], []
    for need in needs:
        try:
            current = need.knob.value(need.knob.save())
        except (OSError, ValueError) as e:
            blockers.append(f"{need.knob.name} could not be read: {e}")
            continue
        if current is None or current >= need.needed:
            continue
        for to in (with_room(need.needed), need.needed):
            if need.knob.may_raise(to, root):
                raises.append((need.knob, to))
                break
        else:
            blockers.append(f"{need.knob.name} is {current:,} where {need.needed:,} are needed, "
                            f"and {need.knob.refusal}")
    return raises, blockers


class RaisedLimits:
    """Raises limits on entry and sets every one back on exit, on failure and on a signal
    too. A raise that fails sets back those made before it and ends the entry with the error.
    `failures` lists any limit that could not be set back."""

    STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}

    def __init__(self, raises: list[tuple[Knob, int]]):
        self.raises = raises
        self.done: list[tuple[Knob, object]] = []
        self.failures: list[str] = []

    def __enter__(self) -> RaisedLimits:
        try:
            for knob, to in self.raises:
                saved = knob.save()
                # Recorded before the write: a write that took effect and then failed to
                # report it is set back too.
                self.done.append((knob, saved))
                knob.set(to)
                log(f"raised {knob.name} from {knob.value(saved):,} to {to:,} for this level; "
                    f"it is set back afterwards (by hand, should this run be killed: "
                    f"{knob.undo_hint(saved)})")
        except BaseException:
            self.restore()
            raise
        return self

    def __exit__(self, *exc) -> bool:
        self.restore()
        return False

    def restore(self) -> None:
        # A second Ctrl+C during the setting back must not leave a limit raised: it is held
        # until everything is back, and then takes effect.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, self.STOP_SIGNALS)
        try:
            while self.done:
                knob, saved = self.done.pop()
                try:
                    knob.restore(saved)
                except (OSError, ValueError) as e:
                    self.failures.append(f"{knob.name} could not be set back "
                                         f"({knob.undo_hint(saved)}): {e}")
                    log(self.failures[-1])
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
