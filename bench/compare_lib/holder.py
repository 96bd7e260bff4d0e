"""Holds one namespace of bench/compare's own for a level, started inside unshare:

    holder.py mounts COUNT DIR   COUNT bind mounts of the root filesystem on DIR/0000... (a
                                 mount namespace with private propagation)
    holder.py ifaces COUNT       lo up and COUNT virtual links bench0... up (a network
                                 namespace, with sysfs mounted afresh in a mount namespace so
                                 that /sys/class/net lists this network namespace's links)

Prints "ready COUNT TYPE" once they are there, then waits for standard input to close: the
namespace and everything in it goes when this process and the monitors entered into it end, so
a harness killed outright leaves nothing behind either.
"""

import ctypes
import os
import subprocess
import sys

MS_BIND = 0x1000
MS_NOSUID, MS_NODEV, MS_NOEXEC = 0x2, 0x4, 0x8
# dummy is what such links are normally made of; kernels built without it (no modules) still
# have ifb, a standalone virtual device with the same kernel counters.
LINK_TYPES = ("dummy", "ifb")

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_void_p]


def mount(source, target, fstype, flags):
    if _libc.mount(source.encode(), target.encode(), fstype and fstype.encode(), flags, None):
        e = ctypes.get_errno()
        raise OSError(e, f"mount {source} on {target}: {os.strerror(e)}")


def make_mounts(count, directory):
    for i in range(count):
        target = os.path.join(directory, f"{i:04d}")
        os.makedirs(target, exist_ok=True)
        mount("/", target, None, MS_BIND)
    return "bind"


def ip_batch(lines):
    return subprocess.run(["ip", "-batch", "-"], input="".join(lines), text=True,
                          capture_output=True)


def make_links(count):
    mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    out = ip_batch(["link set lo up\n"])
    if out.returncode:
        raise OSError(f"ip link set lo up: {out.stderr.strip()}")
    if count == 0:
        return "-"
    for kind in LINK_TYPES:
        probe = ip_batch([f"link add bench0 type {kind}\n"])
        if probe.returncode == 0:
            break
    else:
        raise OSError(f"no link type of {', '.join(LINK_TYPES)}: {probe.stderr.strip()}")
    lines = [f"link add bench{i} type {kind}\n" for i in range(1, count)]
    lines += [f"link set bench{i} up\n" for i in range(count)]
    out = ip_batch(lines)
    if out.returncode:
        raise OSError(f"ip -batch: {out.stderr.strip()}")
    return kind


def main():
    what, count = sys.argv[1], int(sys.argv[2])
    try:
        kind = make_mounts(count, sys.argv[3]) if what == "mounts" else make_links(count)
    except OSError as e:
        print(f"failed {e}", flush=True)
        return 1
    print(f"ready {count} {kind}", flush=True)
    sys.stdin.buffer.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
