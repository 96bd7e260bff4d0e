"""Checks of the parts of bench/compare that compute figures or change the machine:
python3 -B -m unittest discover -s bench/compare_lib -t bench (ctest runs it as
bench.compare_lib)."""

import ctypes
import errno
import os
import struct
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from compare_lib import limits, load, machine, prepare, report, source, trace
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
        levels = load.parse_levels("1000, 20000x1,30000,10000x500,mounts1000,ifaces1000")
        self.assertEqual(levels, [Level(1000), Level(20000, 1), Level(30000), Level(10000, 500),
                                  Level(None, kind="mounts", units=1000),
                                  Level(None, kind="ifaces", units=1000)])
        self.assertEqual([lv.label for lv in levels],
                         ["1000", "20000x1", "30000", "10000x500", "mounts1000", "ifaces1000"])
        for bad in ("1000,x1", "5k", "0", "100x0", "1000,1000", "mounts0", "mounts", "disks5",
                    "mounts1000x4", "ifaces10,ifaces10"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                load.parse_levels(bad)

    def test_busy_threads(self):
        # A JVM-like host has a few busy threads among many idle ones; --busy always wins.
        for level, asked, busy in ((Level(5000), None, 2), (Level(20000, 1), None, 2),
                                   (Level(10000, 500), None, 4), (Level(10000, 500), 1, 1),
                                   (Level(5000), 0, 0)):
            with self.subTest(level=level.label, asked=asked):
                self.assertEqual(level.busy(asked), busy)


class ReadingTest(unittest.TestCase):
    def test_meminfo(self):
        text = "MemTotal:       24641260 kB\nSlab:             412345 kB\nSUnreclaim:   98765 kB\n" \
               "HugePages_Total:       0\n"
        info = machine.parse_meminfo(text)
        self.assertEqual((info["Slab"], info["SUnreclaim"], info["HugePages_Total"]),
                         (412345, 98765, 0))

    def test_forks_counter(self):
        stat = "cpu  1 2 3\nintr 99 1 2\nctxt 123\nbtime 17\nprocesses 4186211\nprocs_running 3\n"
        self.assertEqual(machine.parse_forks(stat), 4186211)
        with self.assertRaises(ValueError):
            machine.parse_forks("cpu  1 2 3\nprocs_running 3\n")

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
        jvm_proc = self.level(10000, 500, gravlen=[dict(g, cpu_ms=50.0)], htop=[h], btop=[b])
        jvm_proc.sources["gravlen"] = ["proc"]
        jvm_bpf = self.level(10000, 500, gravlen=[dict(g, cpu_ms=20.0, bpf_insns=2326.0)],
                             htop=[h], btop=[b])
        jvm_bpf.sources["gravlen"] = ["bpf"]
        mixed = self.level(100000, None, gravlen=[dict(g, cpu_ms=10.0, first_ms=1200.0)] * 2,
                           btop=[b] * 2)
        mixed.sources["gravlen"] = ["bpf", "proc (bpf asked)"]
        bars = report.render_bars([
            self.level(5000, None, gravlen=[g], htop=[h], btop=[b]),
            self.level(20000, None, gravlen=[dict(g, sunreclaim_mib=21.0, sunreclaim_exit_mib=19.5,
                                                  rss_mib=13.0)], htop=[h], btop=[b]),
            self.level(20000, 1, gravlen=[g], htop=[h], btop=[b]),
            jvm_proc, jvm_bpf, mixed,
        ])
        text = "\n".join(bars)
        self.assertIn("- 5000: CPU/refresh 20.0 ms, task source ?; ×btop 0.80 (bar 0.50): MISSED; "
                      "×htop 0.20 (bar 0.10): MISSED", bars)
        self.assertIn("- 5000: first frame 120 ms, bar below 150 ms: met", bars)
        self.assertIn("- 20000: unreclaimable kernel memory 21.0 MiB (Slab 30.0 MiB; freed at "
                      "exit 19.5 MiB), bar 20 MiB: MISSED", bars)
        self.assertIn("- 20000: peak RSS 13.0 MiB, ×htop 0.52 (bar 0.50): MISSED", bars)
        # Kernel memory and peak RSS are held at every level; the single-threaded layout has
        # no CPU bar, only its ratios.
        self.assertIn("- 20000x1: unreclaimable kernel memory 18.0 MiB (Slab 30.0 MiB), "
                      "bar 20 MiB: met", bars)
        self.assertIn("- 20000x1: peak RSS 10.0 MiB, ×htop 0.40 (bar 0.50): met", bars)
        self.assertIn("- 20000x1: CPU/refresh 20.0 ms, task source ?; ×btop 0.80; ×htop 0.20",
                      bars)
        # The JVM-like host by task source: 2.5x btop and 0.1x htop for /proc, 1.0x btop for BPF.
        self.assertIn("- 10000x500: CPU/refresh 50.0 ms, task source proc; ×btop 2.00 (bar 2.50): "
                      "met; ×htop 0.50 (bar 0.10): MISSED", bars)
        self.assertIn("- 10000x500: CPU/refresh 20.0 ms, task source bpf (2,326 verified BPF "
                      "instructions); ×btop 0.80 (bar 1.00): met; ×htop 0.20", bars)
        # A source that changed between rounds is held to the /proc bars.
        self.assertIn("- 100000: CPU/refresh 10.0 ms, task source bpf/proc; ×btop 0.40 "
                      "(bar 0.50): met", bars)
        self.assertIn("- 100000: first frame 1200 ms, bar below 1,000 ms: MISSED", bars)
        self.assertEqual(text.count("first frame"), 2)

    def test_cost_per_unit_added(self):
        # Paired by round: (56.6 - 1.0) and (60.0 - 2.0) ms over 1,000 mount points; the third
        # round's baseline failed, the fourth's level run did.
        lr = self.level(None, None, gravlen=[{"cpu_ms": 56.6, "created": 1000.0},
                                             {"cpu_ms": 60.0, "created": 998.0},
                                             {"cpu_ms": 90.0, "created": 1001.0}, None],
                        **{report.BASELINE: [{"cpu_ms": 1.0}, {"cpu_ms": 2.0}, None,
                                             {"cpu_ms": 1.0}]})
        lr.level = Level(None, kind="mounts", units=1000)
        self.assertAlmostEqual(lr.per_unit_us(), 56.8)
        bars = report.render_bars([lr])
        self.assertIn("- mounts1000: 56.80 us per mount point per refresh (60.0 ms/refresh "
                      "against 1.0 with none added, over 1,000), bar 10 us: MISSED", bars)
        self.assertIn("- mounts1000: tasks created per refresh 1000.0, bar none (below 0.5): "
                      "MISSED", bars)

        ifaces = self.level(None, None, gravlen=[{"cpu_ms": 4.0, "created": 0.3}],
                            **{report.BASELINE: [{"cpu_ms": 1.0}]})
        ifaces.level = Level(None, kind="ifaces", units=1000)
        bars = report.render_bars([ifaces])
        self.assertIn("- ifaces1000: 3.00 us per interface per refresh (4.0 ms/refresh against "
                      "1.0 with none added, over 1,000), bar 5 us: met", bars)
        # Only the mount-point level is held to creating no task.
        self.assertNotIn("created", "\n".join(bars))
        self.assertIsNone(self.level(5000, None, gravlen=[{"cpu_ms": 4.0}]).per_unit_us())

    def test_neutral_argv(self):
        argv = ["--gravlen", "/home/someone/src/gravlen/build-bench/gravlen", "--out=/tmp/results",
                "--levels", "1000", "--loadgen=build-x/bench/loadgen"]
        self.assertEqual(report.neutral_argv(argv),
                         ["--gravlen", "DIR/gravlen", "--out=DIR/results", "--levels", "1000",
                          "--loadgen=DIR/loadgen"])


class FakeFiles:
    """/proc/sys and the cgroup tree as a dict; `fail` maps a path to the ordinal (1-based) of
    the write to it that is refused."""

    def __init__(self, texts: dict[str, str], fail: dict[str, int] | None = None):
        self.texts = dict(texts)
        self.fail = fail or {}
        self.writes: list[tuple[str, str]] = []

    def read(self, path: str) -> str:
        if path not in self.texts:
            raise FileNotFoundError(errno.ENOENT, "No such file", path)
        return self.texts[path]

    def write(self, path: str, text: str) -> None:
        self.writes.append((path, text))
        if sum(1 for p, _ in self.writes if p == path) == self.fail.get(path):
            raise PermissionError(errno.EPERM, "Operation not permitted", path)
        self.texts[path] = text + "\n"

    def exists(self, path: str) -> bool:
        return path in self.texts


PID_MAX, THREADS_MAX, MAP_COUNT = ("/proc/sys/kernel/pid_max", "/proc/sys/kernel/threads-max",
                                   "/proc/sys/vm/max_map_count")
CGROUP = "/sys/fs/cgroup/system.slice/bench.service"


class LimitsTest(unittest.TestCase):
    TEXTS = {PID_MAX: "32768\n", THREADS_MAX: "192690\n", MAP_COUNT: "65530\n",
             f"{CGROUP}/pids.max": "50000\n", f"{CGROUP}/pids.current": "300\n",
             "/sys/fs/cgroup/system.slice/pids.max": "max\n",
             "/sys/fs/cgroup/system.slice/pids.current": "900\n"}

    def plan(self, tasks, threads, root, nproc, exempt=False):
        files = FakeFiles(self.TEXTS)
        with mock.patch.object(limits.resource, "getrlimit", return_value=nproc):
            needs = limits.task_needs(tasks, threads, 200, files,
                                      "0::/system.slice/bench.service\n",
                                      "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n", exempt)
            raises, blockers = limits.plan_raises(needs, root)
        return {k.name: to for k, to in raises}, blockers

    def test_what_a_level_needs_raised(self):
        inf = limits.resource.RLIM_INFINITY
        service = f"pids.max of cgroup {CGROUP}"
        # 100,000 tasks: pid_max 100,800 and the service's cgroup 300 + 99,800 + 500 needed,
        # each raised with a quarter more; threads-max and the parent's "max" do, and root
        # is not held to its process limit.
        raised, blockers = self.plan(100000, 4, True, (4096, 4096), exempt=True)
        self.assertEqual(raised, {"kernel.pid_max": 126000, service: 125750})
        self.assertEqual(blockers, [])
        # A root held to it (no CAP_SYS_RESOURCE or CAP_SYS_ADMIN) cannot pass the hard limit.
        raised, blockers = self.plan(100000, 4, True, (4096, 4096))
        self.assertEqual(blockers, ["RLIMIT_NPROC is 4,096 where 100,500 are needed, and the "
                                    "hard limit is lower, and raising that takes CAP_SYS_RESOURCE"])
        # Unprivileged: the soft process limit may go up to the hard one, nothing else.
        raised, blockers = self.plan(100000, 4, False, (4096, inf))
        self.assertEqual(raised, {"RLIMIT_NPROC": 125625})
        self.assertEqual([b.split(" is ")[0] for b in blockers], ["kernel.pid_max", service])
        self.assertIn("only root may raise it", blockers[0])
        raised, blockers = self.plan(100000, 4, False, (4096, 110000))
        self.assertEqual(raised["RLIMIT_NPROC"], 100500)  # the hard limit leaves no room
        # 500 threads need 1,200 mappings a process; 40,000 threads more than 65,530.
        self.assertEqual(self.plan(10000, 500, False, (inf, inf)), ({}, []))
        self.assertEqual(self.plan(30000, 40000, True, (inf, inf))[0],
                         {"vm.max_map_count": 100250})

    def test_who_fork_holds_to_the_process_limit(self):
        init = "0 0 4294967295\n"
        caps = "Name:\tx\nCapEff:\t{:016x}\n".format
        for status, uid_map, ruid, exempt in (
                (caps(0), init, 0, True),                       # the machine's root user
                (caps(1 << 21), init, 1000, True),             # CAP_SYS_ADMIN
                (caps(1 << 24), init, 1000, True),             # CAP_SYS_RESOURCE
                (caps(0x1fffeffffff & ~(1 << 21)), init, 1000, False),
                (caps(0), "0 100000 65536\n", 0, False)):      # root of a user namespace
            with self.subTest(status=status, uid_map=uid_map, ruid=ruid):
                self.assertEqual(limits.nproc_exempt(status, uid_map, ruid), exempt)

    def test_memory_no_one_can_raise(self):
        self.assertIsNone(limits.memory_blocker(99800, 20 * 1048576))
        self.assertIn("99,800 more tasks need about 9.5 GiB and MemAvailable is 8.0 GiB",
                      limits.memory_blocker(99800, 8 * 1048576))

    def test_cgroups_of_this_process(self):
        v1 = ("12:pids:/user.slice/user-1000.slice/session-2.scope\n4:memory:/user.slice\n"
              "0::/user.slice/user-1000.slice/session-2.scope\n")
        mounts_v1 = ("cgroup /sys/fs/cgroup/pids cgroup rw,nosuid,pids 0 0\n"
                     "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n")
        self.assertEqual(limits.pids_cgroup_dirs(v1, mounts_v1),
                         ["/sys/fs/cgroup/pids/user.slice/user-1000.slice/session-2.scope",
                          "/sys/fs/cgroup/pids/user.slice/user-1000.slice",
                          "/sys/fs/cgroup/pids/user.slice"])
        v2 = "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
        self.assertEqual(limits.pids_cgroup_dirs("0::/\n", v2), [])  # the root has no limit
        self.assertEqual(limits.pids_cgroup_dirs("0::/a/b\n", "cgroup2 /cg cgroup2 rw 0 0\n"),
                         ["/cg/a/b", "/cg/a"])

    def test_limits_are_set_back_whatever_happens(self):
        texts = {PID_MAX: "32768\n", THREADS_MAX: "20000\n", MAP_COUNT: "65530\n"}
        up = [(PID_MAX, 131072), (THREADS_MAX, 200000), (MAP_COUNT, 80000)]
        short = {PID_MAX: "P", THREADS_MAX: "T", MAP_COUNT: "M"}
        cases = [
            # name, refused write, what the body does, exception seen, left raised, writes
            ("the level fails", {}, RuntimeError("monitor died"), RuntimeError, [], "PTMMTP"),
            ("Ctrl+C", {}, KeyboardInterrupt(), KeyboardInterrupt, [], "PTMMTP"),
            # The refused raise ends the entry; the limit after it is never touched.
            ("a raise is refused", {THREADS_MAX: 1}, None, PermissionError, [], "PTTP"),
            # One limit that cannot be set back does not keep the others raised.
            ("a setting back is refused", {PID_MAX: 2}, None, None, [PID_MAX], "PTMMTP"),
        ]
        for name, fail, body, seen, left, writes in cases:
            with self.subTest(name):
                files = FakeFiles(texts, fail)
                knobs = [(limits.sysctl(p[len("/proc/sys/"):].replace("/", "."), files), to)
                         for p, to in up]
                guard = limits.RaisedLimits(knobs)
                try:
                    with mock.patch.object(limits, "log"), guard:
                        self.assertEqual(files.texts[MAP_COUNT], "80000\n")
                        if body:
                            raise body
                except BaseException as e:  # noqa: BLE001 - KeyboardInterrupt is a case
                    self.assertIsInstance(e, seen)
                else:
                    self.assertIsNone(seen)
                self.assertEqual("".join(short[p] for p, _ in files.writes), writes)
                for path, text in texts.items():
                    if path not in left:
                        self.assertEqual(files.texts[path], text, path)
                self.assertEqual([f.split(" could not")[0] for f in guard.failures],
                                 ["kernel.pid_max"] * len(left))


class TaskSourceTest(unittest.TestCase):
    def test_labels(self):
        for asked, seen, cell in ((None, "proc", "proc"), ("bpf", "bpf", "bpf"),
                                  ("bpf", "proc", "proc (bpf asked)"), (None, None, "?"),
                                  ("proc", None, "proc?")):
            with self.subTest(asked=asked, seen=seen):
                self.assertEqual(source.label(asked, seen), cell)

    def test_seen_from_the_descriptors_held(self):
        # A two-instruction socket filter (r0 = 0; exit) loaded and held by this process is a
        # BPF source; before that, the same process is a /proc one.
        self.assertEqual(source.observe(os.getpid()), ("proc", None))
        libc = ctypes.CDLL(None, use_errno=True)
        insns = ctypes.create_string_buffer(struct.pack("<BBhiBBhi", 0xb7, 0, 0, 0, 0x95, 0, 0, 0))
        licence = ctypes.create_string_buffer(b"GPL")
        attr = ctypes.create_string_buffer(128)
        struct.pack_into("<IIQQ", attr, 0, 1, 2, ctypes.addressof(insns), ctypes.addressof(licence))
        fd = libc.syscall(321, 5, attr, len(attr))  # bpf(BPF_PROG_LOAD) on x86-64
        if fd < 0:
            self.skipTest(f"loading a BPF program needs CAP_BPF or root and an x86-64 kernel "
                          f"that allows it: {os.strerror(ctypes.get_errno())}")
        try:
            seen, insns_count = source.observe(os.getpid())
        finally:
            os.close(fd)
        self.assertEqual(seen, "bpf")
        self.assertIn(insns_count, (2, None))  # verified_insns from Linux 5.16


if __name__ == "__main__":
    unittest.main()
