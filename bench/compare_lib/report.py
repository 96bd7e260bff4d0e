"""The markdown report: the table, the notes and gravlen's bars."""

from __future__ import annotations

import statistics
from dataclasses import dataclass, field
from pathlib import Path

from .load import UNIT_KINDS, Level

# key, column title, format, with a ratio column
METRICS = [
    ("period_ms", "refresh period ms", "{:.0f}", False),
    ("cpu_ms", "CPU ms/refresh", "{:.1f}", True),
    ("cpu_nominal_ms", "CPU ms/interval", "{:.1f}", True),
    ("rss_mib", "peak RSS MiB", "{:.1f}", True),
    ("sunreclaim_mib", "kernel SUnreclaim MiB", "{:.1f}", False),
    ("slab_mib", "kernel Slab MiB", "{:.1f}", False),
    ("sunreclaim_exit_mib", "SUnreclaim freed at exit MiB", "{:.1f}", False),
    ("fds", "open files", "{:,.0f}", False),
    ("bytes", "tty bytes/refresh", "{:,.0f}", True),
    ("first_ms", "first frame ms", "{:.0f}", True),
    ("sys_per_task", "syscalls/task/refresh", "{:.2f}", True),
    ("created", "tasks created/refresh", "{:.1f}", False),
]

# gravlen run again at a mount-point or interface level in the same namespaces with nothing
# added; the difference is what the added ones cost.
BASELINE = "gravlen (baseline)"

# gravlen's CPU per refresh as a multiple of another monitor's, by level and by the task source
# gravlen used: the /proc reader's bars, and those of the BPF source (as root).
CPU_BARS = {
    "proc": {"5000": {"btop": 0.5, "htop": 0.1}, "20000": {"btop": 0.5, "htop": 0.1},
             "100000": {"btop": 0.5}, "10000x500": {"btop": 2.5, "htop": 0.1}},
    "bpf": {"5000": {"btop": 0.25}, "20000": {"btop": 0.25}, "100000": {"btop": 0.25},
            "10000x500": {"btop": 1.0}},
}
# Microseconds of gravlen's CPU per refresh per mount point or interface added.
PER_UNIT_BARS_US = {"mounts": 10.0, "ifaces": 5.0}
# Levels where gravlen is to create no task per refresh; below half a task per refresh rounds
# to none, which leaves room for the quiet window's noise.
NO_TASKS_CREATED = ("mounts",)
CREATED_NONE_BELOW = 0.5
# First frame, in ms, by level.
FIRST_FRAME_BARS_MS = {"5000": 150, "100000": 1000}
KERNEL_MEMORY_BAR_MIB = 20.0
RSS_BAR_HTOP = 0.5

# Options whose values are paths on the machine that ran it: the report names only the file.
PATH_OPTIONS = ("--gravlen", "--loadgen", "--build-dir", "--out")


@dataclass
class LevelResult:
    level: Level
    # Per monitor, one entry per round in order (None where the run failed), so that the
    # rounds of two monitors can be paired.
    rounds: dict[str, list[dict[str, float] | None]] = field(default_factory=dict)
    # Per monitor, the traced runs: calls per task and the calls per refresh by name.
    traced: dict[str, list[dict[str, float]]] = field(default_factory=dict)
    per_refresh: dict[str, dict[str, float]] = field(default_factory=dict)
    # Per monitor, the task source seen in each round (gravlen only).
    sources: dict[str, list[str]] = field(default_factory=dict)
    # Tasks created per second on the machine with no monitor running, one per round.
    quiet_forks: list[float] = field(default_factory=list)
    tasks: str = "?"
    procs: str = "?"

    def values(self, mon: str, key: str) -> list[float]:
        runs = self.rounds.get(mon, []) + self.traced.get(mon, [])
        return [r[key] for r in runs if r is not None and key in r]

    def median(self, mon: str, key: str) -> float | None:
        v = self.values(mon, key)
        return statistics.median(v) if v else None

    def paired_ratio(self, mon: str, other: str, key: str) -> float | None:
        """Median over the rounds of mon's figure over other's in the same round: drift of the
        machine between rounds falls on both sides of each ratio."""
        ratios = [a[key] / b[key] for a, b in zip(self.rounds.get(mon, []),
                                                 self.rounds.get(other, []))
                  if a is not None and b is not None and key in a and b.get(key)]
        return statistics.median(ratios) if ratios else None

    def per_unit_us(self) -> float | None:
        """gravlen's CPU per refresh at the level minus in the baseline of the same round, per
        mount point or interface added, in microseconds: median over the rounds."""
        if not self.level.units:
            return None
        costs = [(a["cpu_ms"] - b["cpu_ms"]) * 1000 / self.level.units
                 for a, b in zip(self.rounds.get("gravlen", []), self.rounds.get(BASELINE, []))
                 if a is not None and b is not None and "cpu_ms" in a and "cpu_ms" in b]
        return statistics.median(costs) if costs else None

    def source(self, mon: str = "gravlen") -> str:
        """The task source the monitor used in every round, or all of them that were seen."""
        seen = sorted({s.split()[0] for s in self.sources.get(mon, [])})
        return "/".join(seen) if seen else "?"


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


def render_table(results: list[LevelResult], base: str | None) -> str:
    head = ["level", "tasks", "processes", "monitor", "task source"]
    for _, title, _, with_ratio in METRICS:
        head += [title, "×" + (base or "")] if with_ratio else [title]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for lr in results:
        for name in lr.rounds:
            labels = sorted(set(lr.sources.get(name, [])))
            row = [lr.level.label, lr.tasks, lr.procs, name, "/".join(labels) or "-"]
            for key, _, fmt, with_ratio in METRICS:
                v = lr.values(name, key)
                row.append(cell(v, fmt))
                if with_ratio:
                    row.append(ratio(v, lr.values(base, key)) if base else "-")
            lines.append("| " + " | ".join(row) + " |")
    return "\n".join(lines)


def verdict(ok: bool) -> str:
    return "met" if ok else "MISSED"


def render_bars(results: list[LevelResult]) -> list[str]:
    """Our own targets against the others, level by level. Ratios are medians of the per-round
    ratios (gravlen's run against the other monitor's run of the same round)."""
    out = []
    for lr in results:
        lv = lr.level
        name = lv.label
        g = lambda key: lr.median("gravlen", key)
        h = lambda key: lr.median("htop", key)
        if g("cpu_ms") is None:
            continue
        src = lr.source()
        # The BPF source's bars only where it ran in every round.
        bars = CPU_BARS["bpf" if src == "bpf" else "proc"].get(name, {})
        parts = []
        for other in ("btop", "htop"):
            r = lr.paired_ratio("gravlen", other, "cpu_ms")
            if r is None:
                continue
            bar = bars.get(other)
            parts.append(f"×{other} {r:.2f}"
                         + (f" (bar {bar:.2f}): {verdict(r <= bar)}" if bar is not None else ""))
        insns = g("bpf_insns")
        out.append(f"- {name}: CPU/refresh {g('cpu_ms'):.1f} ms, task source {src}"
                   + (f" ({insns:,.0f} verified BPF instructions)" if insns else "")
                   + "".join("; " + p for p in parts))
        cost = lr.per_unit_us()
        if cost is not None and lv.kind in PER_UNIT_BARS_US:
            bar = PER_UNIT_BARS_US[lv.kind]
            out.append(f"- {name}: {cost:.2f} us per {UNIT_KINDS[lv.kind]} per refresh "
                       f"({g('cpu_ms'):.1f} ms/refresh against {lr.median(BASELINE, 'cpu_ms'):.1f}"
                       f" with none added, over {lv.units:,}), bar {bar:g} us: "
                       f"{verdict(cost <= bar)}")
        if lv.kind in NO_TASKS_CREATED and g("created") is not None:
            out.append(f"- {name}: tasks created per refresh {g('created'):.1f}, bar none (below "
                       f"{CREATED_NONE_BELOW:g}): {verdict(g('created') < CREATED_NONE_BELOW)}")
        if g("sunreclaim_mib") is not None:
            freed = g("sunreclaim_exit_mib")
            out.append(f"- {name}: unreclaimable kernel memory {g('sunreclaim_mib'):.1f} MiB "
                       f"(Slab {g('slab_mib'):.1f} MiB"
                       + (f"; freed at exit {freed:.1f} MiB" if freed is not None else "")
                       + f"), bar {KERNEL_MEMORY_BAR_MIB:g} MiB: "
                       + verdict(g('sunreclaim_mib') <= KERNEL_MEMORY_BAR_MIB))
        r = lr.paired_ratio("gravlen", "htop", "rss_mib")
        if r is not None:
            out.append(f"- {name}: peak RSS {g('rss_mib'):.1f} MiB, ×htop {r:.2f} (bar "
                       f"{RSS_BAR_HTOP:.2f}): {verdict(r <= RSS_BAR_HTOP)}")
        # Calls per task mean nothing where the work added is per mount point or interface.
        if g("sys_per_task") is not None and lv.kind == "tasks":
            out.append(f"- {name}: syscalls/task/refresh {g('sys_per_task'):.2f}, bar 2: "
                       f"{verdict(g('sys_per_task') <= 2)}")
        r = lr.paired_ratio("gravlen", "htop", "bytes")
        if r is not None and g("bytes") is not None:
            out.append(f"- {name}: tty bytes/refresh {g('bytes'):,.0f} (htop {h('bytes'):,.0f}), "
                       f"×htop {r:.2f} (bar 1.00, aim 0.50): {verdict(r <= 1)}"
                       + ("" if r <= 0.5 else " (aim missed)"))
        first_bar = FIRST_FRAME_BARS_MS.get(name)
        if first_bar is not None and g("first_ms") is not None:
            out.append(f"- {name}: first frame {g('first_ms'):.0f} ms, bar below {first_bar:,} ms: "
                       f"{verdict(g('first_ms') < first_bar)}")
    return out


def neutral_argv(argv: list[str]) -> list[str]:
    """The command line with the paths of the machine that ran it cut down to file names."""
    out = []
    it = iter(argv)
    for a in it:
        opt, eq, value = a.partition("=")
        if opt in PATH_OPTIONS:
            if not eq:
                value = next(it, "")
            name = Path(value).name or value
            out.append(f"{opt}=DIR/{name}" if eq else opt)
            if not eq:
                out.append(f"DIR/{name}")
        else:
            out.append(a)
    return out


def render_report(*, title_time: str, command: str, machine: str, versions: str, method: list[str],
                  results: list[LevelResult], notes: list[str], base: str | None) -> str:
    parts = [f"# gravlen against other monitors, {title_time}", "", f"Command: `{command}`", "",
             machine, versions, ""] + method + ["", render_table(results, base)]
    if notes:
        parts += ["", "Notes:", ""] + [f"- {n}" for n in notes]
    bars = render_bars(results) if base else []
    if bars:
        parts += ["", "## gravlen's bars", ""] + bars
    if base:
        calls = []
        for lr in results:
            per_refresh = lr.per_refresh.get(base)
            if not per_refresh:
                continue
            top = sorted(per_refresh.items(), key=lambda kv: -kv[1])[:8]
            calls.append(f"- {lr.level.label}: {sum(per_refresh.values()):,.0f} calls per "
                         "refresh: " + ", ".join(f"{n} {c:,.0f}" for n, c in top))
        if calls:
            parts += ["", "## gravlen's system calls per refresh", ""] + calls
    return "\n".join(parts) + "\n"


def write_unique(directory: Path, stem: str, text: str) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / f"{stem}.md"
    n = 2
    while path.exists():
        path = directory / f"{stem}-{n}.md"
        n += 1
    path.write_text(text)
    return path
