"""Checks of the parts of bench/compare that compute figures: python3 -m unittest discover
-s bench/compare_lib."""

import tempfile
import unittest
from pathlib import Path
from unittest import mock

import compare

# Two threads, three scans of /proc (an open, a rewind, an open finishing in a resumed half),
# with calls before the first scan that must not count.
TRACE = b"""\
100 openat(AT_FDCWD</>, "/etc/passwd", O_RDONLY) = 3</etc/passwd>
100 close(3</etc/passwd>) = 0
100 openat(AT_FDCWD</>, "/proc", O_RDONLY|O_DIRECTORY) = 3</proc>
100 getdents64(3</proc>, 0x1 /* 4 entries */, 32768) = 112
101 read(5</proc/7/stat>,  <unfinished ...>
100 openat(3</proc>, "7/stat", O_RDONLY) = 4</proc/7/stat>
101 <... read resumed>"7 (x) S", 1024) = 300
--- SIGCHLD {si_signo=SIGCHLD} ---
100 lseek(3</proc>, 0, SEEK_SET) = 0
100 getdents64(3</proc>, 0x1 /* 4 entries */, 32768) = 112
100 read(4</proc/7/stat>, "7 (x) S", 1024) = 300
100 lseek(4</proc/7/stat>, 0, SEEK_SET) = 0
100 openat(AT_FDCWD</>, "/proc", O_RDONLY|O_DIRECTORY <unfinished ...>
101 +++ exited with 0 +++
100 <... openat resumed>) = 6</proc>
100 getdents64(6</proc>, 0x1 /* 0 entries */, 32768) = 0
"""


class TraceCounterTest(unittest.TestCase):
    def test_counts_whole_refreshes_only(self):
        for chunk in (len(TRACE), 7):  # whole, and cut mid-line the way a growing file reads
            with self.subTest(chunk=chunk):
                c = compare.TraceCounter()
                for i in range(0, len(TRACE), chunk):
                    c.feed(TRACE[i:i + chunk])
                self.assertEqual(c.cycles(), 2)
                # From the first scan up to the third: getdents64 x2, read x2, openat x2
                # (the relative one and the third scan's), lseek x2; over two refreshes.
                self.assertEqual(c.per_refresh(),
                                 {"getdents64": 1.0, "read": 1.0, "openat": 1.0, "lseek": 1.0})

    def test_one_scan_is_no_refresh(self):
        c = compare.TraceCounter()
        c.feed(TRACE.split(b"100 lseek(3")[0])
        self.assertEqual(c.cycles(), 0)
        self.assertIsNone(c.per_refresh())


class OutputInWindowTest(unittest.TestCase):
    def test_redraws_and_bytes(self):
        # Frames at 0.0, 0.5 (two writes), 1.3 and 1.8 at a 0.5 s interval, with a clock of
        # its own writing at 0.85 and 1.45; the window is [0.4, 1.5).
        log = "0.000 100\n0.500 10\n0.520 20\n0.850 1\n1.300 40\n1.450 2\n1.800 80\n"
        with tempfile.TemporaryDirectory() as d:
            path = Path(d) / "log"
            path.write_text(log)
            written, periods = compare.output_in_window(path, 0.4, 1.5, 0.4)
        self.assertEqual(written, 73)
        self.assertEqual([round(p, 3) for p in periods], [0.5, 0.8])


class PlanLevelTest(unittest.TestCase):
    def test_layouts(self):
        # level, baseline, ceiling -> processes, threads, cut?
        cases = [
            (1000, 200, 100000, (200, 4, False)),
            (20000, 300, 32768, (4925, 4, False)),
            (20000, 300, 20000, (4375, 4, True)),    # 0.9 x 20000 - 300 - 200 = 17500 tasks
            (250, 248, 100000, (1, 2, False)),       # a sliver left: fewer threads, not zero
            (200, 300, 100000, (0, 0, False)),       # the machine is already there
        ]
        for level, baseline, ceiling, (p, t, cut) in cases:
            with self.subTest(level=level, baseline=baseline, ceiling=ceiling):
                with mock.patch.object(compare, "task_ceiling", return_value=(ceiling, "x")):
                    got_p, got_t, note = compare.plan_level(level, baseline, 4)
                self.assertEqual((got_p, got_t, bool(note)), (p, t, cut))


if __name__ == "__main__":
    unittest.main()
