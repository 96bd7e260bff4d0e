"""The markdown report: the table, the notes and gravlen's bars."""

from __future__ import annotations

import statistics
from dataclasses import dataclass, field
from pathlib import Path

from .load import Level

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
]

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
    head = ["tasks", "processes", "monitor"]
    for _, title, _, with_ratio in METRICS:
        head += [title, "×" + (base or "")] if with_ratio else [title]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for lr in results:
        for name in lr.rounds:
            row = [lr.tasks, lr.procs, name]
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
        standard = lv.threads is None  # the benchmark load, not a layout of its own
        if standard and lv.tasks in (5000, 20000):
            parts = []
            for other, bar in (("btop", 0.75), ("htop", 0.3)):
                r = lr.paired_ratio("gravlen", other, "cpu_ms")
                if r is not None:
                    parts.append(f"×{other} {r:.2f} (bar {bar:.2f}): {verdict(r <= bar)}")
            if parts:
                out.append(f"- {name}: CPU/refresh {g('cpu_ms'):.1f} ms; " + "; ".join(parts))
        if lv.tasks >= 20000 and g("sunreclaim_mib") is not None:
            freed = g("sunreclaim_exit_mib")
            out.append(f"- {name}: unreclaimable kernel memory {g('sunreclaim_mib'):.1f} MiB "
                       f"(Slab {g('slab_mib'):.1f} MiB"
                       + (f"; freed at exit {freed:.1f} MiB" if freed is not None else "")
                       + f"), bar 20 MiB: {verdict(g('sunreclaim_mib') < 20)}")
        if standard and lv.tasks >= 20000:
            r = lr.paired_ratio("gravlen", "htop", "rss_mib")
            if r is not None:
                out.append(f"- {name}: peak RSS {g('rss_mib'):.1f} MiB, ×htop {r:.2f} (bar "
                           f"below 0.50): {verdict(r < 0.5)}")
        if g("sys_per_task") is not None:
            out.append(f"- {name}: syscalls/task/refresh {g('sys_per_task'):.2f}, bar 2: "
                       f"{verdict(g('sys_per_task') <= 2)}")
        r = lr.paired_ratio("gravlen", "htop", "bytes")
        if r is not None and g("bytes") is not None:
            out.append(f"- {name}: tty bytes/refresh {g('bytes'):,.0f} (htop {h('bytes'):,.0f}), "
                       f"×htop {r:.2f} (bar 1.00, aim 0.50): {verdict(r <= 1)}"
                       + ("" if r <= 0.5 else " (aim missed)"))
        if standard and lv.tasks == 5000 and g("first_ms") is not None:
            out.append(f"- {name}: first frame {g('first_ms'):.0f} ms, bar below 150 ms: "
                       f"{verdict(g('first_ms') < 150)}")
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
