"""The pane's output log and strace's output, turned into counts."""

from __future__ import annotations

import re
from pathlib import Path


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
