"""Set-up: Debian packages, the Release build, and what the gravlen binary accepts."""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

from .machine import log

ROOT = Path(__file__).resolve().parents[2]
# iproute2 and util-linux make the interface and mount-point levels' namespaces.
MONITOR_PACKAGES = ["htop", "btop", "procps", "tmux", "strace", "iproute2", "util-linux"]
BUILD_PACKAGES = ["cmake", "make", "g++", "pkg-config", "libfmt-dev", "libutf8proc-dev"]


def ensure_packages(packages: list[str]) -> None:
    missing = [p for p in packages
               if subprocess.run(["dpkg", "-s", p], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL).returncode != 0]
    if not missing:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    log(f"installing {' '.join(missing)}")
    subprocess.run(sudo + ["apt-get", "update"], check=True)
    subprocess.run(sudo + ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y"]
                   + missing, check=True)


def build(build_dir: Path, targets: list[str]) -> None:
    ensure_packages(BUILD_PACKAGES)
    log(f"building {' '.join(targets)} in {build_dir} (Release)")
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                    "-DGRAVLEN_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", str(os.cpu_count() or 1),
                    "--target"] + targets, check=True)


_BOUNDS = re.compile(r"is not in (\d+)\.\.=(\d+)")


def parse_interval_bounds(message: str) -> tuple[int, int] | None:
    m = _BOUNDS.search(message)
    return (int(m.group(1)), int(m.group(2))) if m else None


def interval_bounds(gravlen: Path) -> tuple[int, int]:
    """The interval range the binary under test accepts, from its own answer to a value below
    any range: the binary measured is the one source, whatever revision it was built from."""
    out = subprocess.run([str(gravlen), "--interval-ms", "0"], capture_output=True, text=True,
                         timeout=10, stdin=subprocess.DEVNULL)
    bounds = parse_interval_bounds(out.stderr)
    if bounds is None:
        raise RuntimeError(f"{gravlen} --interval-ms 0 did not name its range: "
                           f"{out.stderr.strip()!r}")
    return bounds
