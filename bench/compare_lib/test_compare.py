"""Checks of the parts of bench/compare that compute figures:
python3 -B -m unittest discover -s bench/compare_lib -t bench (ctest runs it as bench.compare)."""

import tempfile
import unittest
from pathlib import Path
from unittest import mock

from compare_lib import load, machine, prepare, report, trace
from compare_lib.load import Level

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
                c = trace.TraceCounter()
                for i in range(0, len(TRACE), chunk):
                    c.feed(TRACE[i:i + chunk])
                self.assertEqual(c.cycles(), 2)
                # From the first scan up to the third: getdents64 x2, read x2, openat x2
                # (the relative one and the third scan's), lseek x2; over two refreshes.
                self.assertEqual(c.per_refresh(),
                                 {"getdents64": 1.0, "read": 1.0, "openat": 1.0, "lseek": 1.0})

    def test_one_scan_is_no_refresh(self):
        c = trace.TraceCounter()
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
            written, periods = trace.output_in_window(path, 0.4, 1.5, 0.4)
        self.assertEqual(written, 73)
        self.assertEqual([round(p, 3) for p in periods], [0.5, 0.8])


class PlanLevelTest(unittest.TestCase):
    def test_layouts(self):
        # level, baseline, ceiling -> processes, threads, cut?
        cases = [
            (1000, 200, 100000, 4, (200, 4, False)),
            (20000, 300, 32768, 4, (4925, 4, False)),
            (30000, 222, 32768, 4, (7444, 4, False)),   # pid_max 32768 leaves room for 30,000
            (20000, 300, 32768, 1, (19700, 1, False)),  # single-threaded processes
            (20000, 300, 20000, 4, (4725, 4, True)),    # 20000 - 300 - 300 - 500 = 18900 tasks
            (250, 248, 100000, 4, (1, 2, False)),       # a sliver left: fewer threads, not zero
            (200, 300, 100000, 4, (0, 0, False)),       # the machine is already there
        ]
        for level, baseline, ceiling, per, (p, t, cut) in cases:
            with self.subTest(level=level, baseline=baseline, ceiling=ceiling, per=per):
                with mock.patch.object(load, "task_ceiling", return_value=(ceiling, "x")):
                    got_p, got_t, note = load.plan_level(level, baseline, per)
                self.assertEqual((got_p, got_t, bool(note)), (p, t, cut))

    def test_parse_levels(self):
        self.assertEqual(load.parse_levels("1000, 20000x1,30000"),
                         [Level(1000), Level(20000, 1), Level(30000)])
        self.assertEqual(Level(20000, 1).label, "20000x1")
        for bad in ("1000,x1", "5k", "0", "100x0", "1000,1000"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                load.parse_levels(bad)


class ReadingTest(unittest.TestCase):
    def test_meminfo(self):
        text = "MemTotal:       24641260 kB\nSlab:             412345 kB\nSUnreclaim:   98765 kB\n" \
               "HugePages_Total:       0\n"
        info = machine.parse_meminfo(text)
        self.assertEqual((info["Slab"], info["SUnreclaim"], info["HugePages_Total"]),
                         (412345, 98765, 0))

    def test_interval_bounds_from_the_binary_s_answer(self):
        msg = ("error: invalid value '0' for '--interval-ms <INTERVAL_MS>': 0 is not in "
               "200..=5000\n\nFor more information, try '--help'.\n")
        self.assertEqual(prepare.parse_interval_bounds(msg), (200, 5000))
        self.assertIsNone(prepare.parse_interval_bounds("error: unexpected argument '-i'"))


class ReportTest(unittest.TestCase):
    @staticmethod
    def level(tasks, threads, **per_mon):
        lr = report.LevelResult(Level(tasks, threads))
        for mon, rounds in per_mon.items():
            lr.rounds[mon] = [None if r is None else dict(r) for r in rounds]
        return lr

    def test_paired_ratio_skips_failed_rounds(self):
        lr = self.level(5000, None,
                        gravlen=[{"cpu_ms": 30}, {"cpu_ms": 40}, {"cpu_ms": 99}, {"cpu_ms": 20}],
                        btop=[{"cpu_ms": 40}, {"cpu_ms": 40}, None, {"cpu_ms": 10}])
        # 0.75, 1.0, 2.0 paired; the third round has no partner. A ratio of medians would
        # give 35 / 40.
        self.assertEqual(lr.paired_ratio("gravlen", "btop", "cpu_ms"), 1.0)
        self.assertIsNone(lr.paired_ratio("gravlen", "htop", "cpu_ms"))

    def test_bars(self):
        g = {"cpu_ms": 20.0, "rss_mib": 10.0, "sunreclaim_mib": 18.0, "slab_mib": 30.0,
             "bytes": 300.0, "first_ms": 120.0}
        h = {"cpu_ms": 100.0, "rss_mib": 25.0, "sunreclaim_mib": 0.1, "slab_mib": 9.0,
             "bytes": 500.0, "first_ms": 900.0}
        b = {"cpu_ms": 25.0}
        bars = report.render_bars([
            self.level(5000, None, gravlen=[g], htop=[h], btop=[b]),
            self.level(20000, None, gravlen=[dict(g, sunreclaim_mib=21.0, sunreclaim_exit_mib=19.5)], htop=[h], btop=[b]),
            self.level(20000, 1, gravlen=[g], htop=[h], btop=[b]),
        ])
        text = "\n".join(bars)
        self.assertIn("- 5000: CPU/refresh 20.0 ms; ×btop 0.80 (bar 0.75): MISSED; "
                      "×htop 0.20 (bar 0.30): met", bars)
        self.assertIn("- 5000: first frame 120 ms, bar below 150 ms: met", bars)
        self.assertIn("- 20000: unreclaimable kernel memory 21.0 MiB (Slab 30.0 MiB; freed at "
                      "exit 19.5 MiB), bar 20 MiB: MISSED", bars)
        self.assertIn("- 20000: peak RSS 10.0 MiB, ×htop 0.40 (bar below 0.50): met", bars)
        self.assertIn("- 20000x1: unreclaimable kernel memory 18.0 MiB (Slab 30.0 MiB), "
                      "bar 20 MiB: met", bars)
        # The single-threaded layout is measured for kernel memory, not held to the CPU bars.
        self.assertNotIn("20000x1: CPU", text)
        self.assertEqual(text.count("first frame"), 1)

    def test_neutral_argv(self):
        argv = ["--gravlen", "/home/someone/src/gravlen/build-bench/gravlen", "--out=/tmp/results",
                "--levels", "1000", "--loadgen=build-x/bench/loadgen"]
        self.assertEqual(report.neutral_argv(argv),
                         ["--gravlen", "DIR/gravlen", "--out=DIR/results", "--levels", "1000",
                          "--loadgen=DIR/loadgen"])


if __name__ == "__main__":
    unittest.main()
