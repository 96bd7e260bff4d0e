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
from .load import parse_levels
from .machine import git_revision, log, machine_info, nofile_limits, tool_version
from .report import LevelResult, neutral_argv, render_report, write_unique
from .runner import HEIGHT, WIDTH, Bench, make_monitors, run_level

ROOT = prepare.ROOT


def parse_args(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="bench/compare", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--gravlen", type=Path, help="gravlen binary (default: build it)")
    p.add_argument("--loadgen", type=Path, help="load generator binary (default: build it)")
    p.add_argument("--build-dir", type=Path, default=ROOT / "build-bench",
                   help="Release build directory used when a binary is not given")
    p.add_argument("--levels", default="1000,5000,20000,30000,20000x1",
                   help="comma-separated task counts for the whole machine; TASKSxT makes "
                        "the load of T-thread processes (20000x1: 20,000 single-threaded "
                        "processes). Cut to what kernel.pid_max allows")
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
    p.add_argument("--busy", type=int, default=2,
                   help="busy load-generator tasks, so that the screens have something to redraw")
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
    monitors = make_monitors(args.gravlen.resolve() if "gravlen" in wanted else None)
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
        method=method_text(args, monitors),
        results=results, notes=notes, base="gravlen" if "gravlen" in monitors else None)
    print(text)
    path = write_unique(args.out, f"{info['host']}-{started:%Y-%m-%d}", text)
    log(f"wrote {path}")
    return 0


def method_text(args: argparse.Namespace, monitors) -> list[str]:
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
        "- Bars: ratios are medians of the per-round ratios, gravlen's run against the other "
        "monitor's run of the same round.",
    ]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
