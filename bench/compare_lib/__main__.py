"""bench/compare: the command line, one level after another, and the report.

For each task level a load generator brings the machine up to about that many tasks; then
gravlen, htop, btop and top run one at a time in a 200x50 tmux pane at the same refresh
interval, in rotation over several rounds so that drift of the machine falls on all of them
alike. Per run: CPU time per refresh, peak RSS, the kernel memory the machine holds while the
monitor runs beyond what it held before (SUnreclaim and Slab, after every stat record was read
once), the files the monitor holds open, terminal bytes per refresh and the time from start to
the first complete frame; in a separate pass under strace, system calls per task per refresh.
The medians (with min and max, and as ratios to gravlen) go to the screen and to
bench/results/<machine>-<date>.md.

Besides the task levels: mounts1000 and ifaces1000 add 1,000 mount points or network interfaces
in namespaces of the run's own (as root; the machine's own stay as they are), every monitor
started inside them, and gravlen also runs there with nothing added, so that the cost of one
mount point or interface per refresh can be read off. A task level that the machine's limits
do not allow (kernel.pid_max, kernel.threads-max, vm.max_map_count, RLIMIT_NPROC, a cgroup's
pids.max) has them raised for that level alone when run as root, and set back afterwards, on
failure and on Ctrl+C too; otherwise it is skipped, and the report says why.
"""

from __future__ import annotations

import argparse
import datetime
import os
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

from . import prepare
from . import source
from .load import MANY_THREADS, Level, parse_levels
from .machine import git_revision, log, machine_info, nofile_limits, tool_version
from .report import BASELINE, LevelResult, neutral_argv, render_report, write_unique
from .runner import HEIGHT, WIDTH, Bench, make_monitors, run_level

ROOT = prepare.ROOT


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="bench/compare", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--gravlen", type=Path, help="gravlen binary (default: build it)")
    p.add_argument("--loadgen", type=Path, help="load generator binary (default: build it)")
    p.add_argument("--build-dir", type=Path, default=ROOT / "build-bench",
                   help="Release build directory used when a binary is not given")
    p.add_argument("--levels",
                   default="1000,5000,20000,30000,20000x1,10000x500,100000,mounts1000,ifaces1000",
                   help="comma-separated task counts for the whole machine; TASKSxT makes "
                        "the load of T-thread processes (20000x1: 20,000 single-threaded "
                        "processes; 10000x500: 20 processes of 500 threads, a JVM-like host); "
                        "mountsN and ifacesN: N mount points or interfaces added in namespaces "
                        "of the run's own (root only)")
    p.add_argument("--monitors", default="gravlen,htop,btop,top")
    p.add_argument("--rounds", type=int, default=3, help="rotations over all monitors")
    p.add_argument("--strace-rounds", type=int, default=1,
                   help="traced runs per monitor and level (0: no system call pass)")
    p.add_argument("--strace-cycles", type=int, default=2,
                   help="whole refreshes to trace at least")
    p.add_argument("--strace-max", type=float, default=240.0,
                   help="seconds to trace at most while waiting for them")
    p.add_argument("--interval-ms", type=int, default=500)
    p.add_argument("--warmup", type=float, default=2.0, help="seconds after the first frame")
    p.add_argument("--window", type=float, default=10.0, help="seconds measured")
    p.add_argument("--first-frame-timeout", type=float, default=30.0)
    p.add_argument("--threads-per-process", type=int, default=4,
                   help="threads per load-generator process where a level does not say "
                        "(tasks = processes x this)")
    p.add_argument("--busy", type=int,
                   help="load-generator processes with one busy thread each, so that the screens "
                        "have something to redraw (default: 2, and 4 at levels of 100 or more "
                        "threads per process)")
    p.add_argument("--task-source", choices=source.SOURCES,
                   help=f"ask gravlen for this task source ({source.ENV}); default: its own "
                        "choice. The report shows the source seen in each run")
    p.add_argument("--long-args", action="store_true",
                   help="load-generator processes with long command lines")
    p.add_argument("--out", type=Path, default=ROOT / "bench" / "results",
                   help="directory for the markdown table")
    return p.parse_args(argv)


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    try:
        levels = parse_levels(args.levels)
    except ValueError as e:
        sys.exit(str(e))
    wanted = [m.strip() for m in args.monitors.split(",") if m.strip()]

    prepare.ensure_packages(prepare.MONITOR_PACKAGES)
    to_build = []
    if "gravlen" in wanted and args.gravlen is None:
        to_build.append("gravlen")
        args.gravlen = args.build_dir / "gravlen"
    if args.loadgen is None:
        to_build.append("loadgen")
        args.loadgen = args.build_dir / "bench" / "loadgen"
    if to_build:
        prepare.build(args.build_dir, to_build)
    if "gravlen" in wanted:
        try:
            low, high = prepare.interval_bounds(args.gravlen)
        except (OSError, RuntimeError, subprocess.TimeoutExpired) as e:
            sys.exit(f"cannot ask gravlen for its interval range: {e}")
        if not low <= args.interval_ms <= high:
            sys.exit(f"--interval-ms must be {low} to {high} (the range gravlen accepts)")
    elif args.interval_ms < 100:
        sys.exit("--interval-ms must be at least 100 (htop's delay is in tenths of a second)")
    monitors = make_monitors(args.gravlen.resolve() if "gravlen" in wanted else None,
                             args.task_source)
    unknown = [m for m in wanted if m not in monitors]
    if unknown:
        sys.exit(f"unknown monitor(s): {', '.join(unknown)}; known: {', '.join(monitors)}")
    monitors = {m: monitors[m] for m in wanted}

    workdir = Path(tempfile.mkdtemp(prefix="gravlen-compare-", dir="/dev/shm"
                                    if os.access("/dev/shm", os.W_OK) else None))
    bench = Bench(args, monitors, workdir)
    results: list[LevelResult] = []
    notes: list[str] = []

    def on_signal(signum, frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)

    # SIGINT too: started in the background, a shell leaves it ignored.
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    started = datetime.datetime.now()
    try:
        bench.tmux.start()
        for level in levels:
            results.append(run_level(bench, level, notes))
    except KeyboardInterrupt as e:
        log(f"interrupted ({e or 'SIGINT'}); cleaning up")
        return 130
    finally:
        if bench.strace is not None:
            bench.strace.kill()
        for pid in list(bench.live_pids):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        bench.tmux.kill_server()
        shutil.rmtree(workdir, ignore_errors=True)

    info = machine_info()
    text = render_report(
        title_time=f"{started:%Y-%m-%d %H:%M}",
        command=shlex.join(["bench/compare", *neutral_argv(argv)]),
        machine=f"Machine: {info['host']}, {info['nproc']} CPUs, {info['model']}, "
                f"{info['memory']}, kernel {info['kernel']}, Debian {info['debian']}.",
        versions=f"gravlen {git_revision(ROOT)}; {tool_version(['htop', '--version'])}; "
                 f"btop {tool_version(['btop', '--version']).split()[-1]}; "
                 f"{tool_version(['top', '-V'])}.",
        method=method_text(args, monitors, levels),
        results=results, notes=notes, base="gravlen" if "gravlen" in monitors else None)
    print(text)
    path = write_unique(args.out, f"{info['host']}-{started:%Y-%m-%d}", text)
    log(f"wrote {path}")
    return 0


def method_text(args: argparse.Namespace, monitors, levels: list[Level]) -> list[str]:
    soft, hard = nofile_limits()
    limit = lambda n: "unlimited" if n == resource.RLIM_INFINITY else f"{n:,}"
    return [
        f"Each monitor ran alone in a {WIDTH}x{HEIGHT} tmux pane (TERM=xterm-256color) at a "
        f"{args.interval_ms} ms interval, the others with their defaults from an empty "
        f"configuration directory (btop: update_ms only), {args.rounds} "
        f"round{'' if args.rounds == 1 else 's'} in rotation; "
        f"{args.warmup:g} s warm-up after the first frame, then a {args.window:g} s window. "
        f"Open-file limit inherited by every monitor: soft {limit(soft)}, hard {limit(hard)}. "
        "Cells: median (min–max); × is the median as a multiple of gravlen's.",
        "",
        "- Refreshes: the redraws in the window, from tmux pipe-pane into a log of arrival "
        "times: a redraw begins with the first write at least 0.8 intervals after the previous "
        "one began (so btop's once-a-second clock is no refresh); refresh period: their median "
        "spacing. A monitor whose refresh takes long redraws less often than asked.",
        "- CPU: utime+stime (all threads, plus reaped children) from /proc/PID/stat over the "
        "window, per refresh made (CPU ms/refresh) and per window/interval (CPU ms/interval).",
        "- Peak RSS: VmHWM at the end of the window.",
        "- Kernel memory: /proc/meminfo SUnreclaim and Slab at the end of the window minus "
        "just before the monitor started (each a median of three readings 50 ms apart), after "
        "reading every /proc/PID/stat and /proc/PID/task/TID/stat once so that the dentry and "
        "inode caches hold them already. Other work on the machine moves these, the more the longer "
        "the span: SUnreclaim freed at exit (during the window minus 0.1 s after the monitor "
        "ended) looks at the same holding over a much shorter span.",
        "- Open files: entries of /proc/PID/fd at the end of the window.",
        "- tty bytes: tmux pipe-pane output over the window, per refresh made.",
        "- First frame: from releasing the exec to the first capture-pane (polled every few ms) "
        "showing a complete screen: " + "; ".join(f"{m.name}: {m.marker}"
                                                   for m in monitors.values()) + ".",
        f"- Syscalls: a separate run under strace -f -y (all threads), at least "
        f"{args.window:g} s and {args.strace_cycles} whole refreshes; all calls between two "
        "refresh starts / refreshes / tasks on the machine. A refresh starts where the monitor "
        "opens or rewinds /proc itself to list the processes: tracing slows a monitor down too "
        "much for the clock to tell.",
        "- Tasks created/refresh: the processes counter of /proc/stat (every task the machine "
        "created) over the window, less what the machine created at the same rate in a window "
        "of the same length with no monitor running at the start of each round, per refresh "
        "made.",
        "- Task source (gravlen): "
        + (f"asked for {args.task_source} ({source.ENV}); " if args.task_source else
           f"{source.ENV} unset (gravlen's own choice); ")
        + "seen from gravlen's descriptors at the end of the window: a BPF program, link or "
        "iterator among them is the BPF source.",
        *level_lines(levels, args),
        "- Bars: ratios are medians of the per-round ratios, gravlen's run against the other "
        "monitor's run of the same round.",
    ]


def level_lines(levels: list[Level], args: argparse.Namespace) -> list[str]:
    """How the levels of this run were made, for those that are not plain task counts."""
    out = []
    for lv in levels:
        if lv.threads and lv.threads >= MANY_THREADS:
            out.append(f"- {lv.label}: processes of {lv.threads} threads (as many as make about "
                       f"{lv.tasks:,} tasks with those already there), {lv.busy(args.busy)} of "
                       "them with one busy thread: a JVM-like host.")
    kinds = {lv.kind for lv in levels}
    if "mounts" in kinds:
        out.append("- mountsN: N bind mounts of the root filesystem in a mount namespace of the "
                   "run's own (private propagation), gravlen with f pressed so that every "
                   "filesystem shows.")
    if "ifaces" in kinds:
        out.append("- ifacesN: N virtual links, up, in a network namespace of the run's own "
                   "(sysfs mounted afresh in a mount namespace beside it).")
    if kinds - {"tasks"}:
        out.append("- At these, every monitor runs inside those namespaces, and "
                   f"{BASELINE} is gravlen in the same namespaces with nothing added: the cost "
                   "per mount point or interface is the difference in CPU per refresh, paired "
                   "by round, over N.")
    return out


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
