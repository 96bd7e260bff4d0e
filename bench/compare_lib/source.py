"""Which task source gravlen used in a run: /proc, or (as root) a BPF task iterator.

What is asked goes to gravlen as GRAVLEN_TASK_SOURCE=proc|bpf (unset: gravlen's own choice).
What is seen is read from gravlen's own descriptors while it runs: a BPF program, link or
iterator among them (/proc/PID/fd names them anon_inode:bpf-prog, bpf_link, bpf_iter) means
the BPF source. That is exact for the one process measured, where a program name listed by
bpftool would also match any other gravlen running on the machine, and Debian's bpftool cannot
say which process holds a program.
"""

from __future__ import annotations

import os

ENV = "GRAVLEN_TASK_SOURCE"
SOURCES = ("proc", "bpf")
BPF_FD_KINDS = ("anon_inode:bpf-prog", "anon_inode:bpf_link", "anon_inode:bpf_iter")


def parse_fdinfo_insns(text: str) -> int | None:
    """verified_insns of a BPF program's /proc/PID/fdinfo entry (Linux 5.16 and later)."""
    for line in text.splitlines():
        name, _, value = line.partition(":")
        if name == "verified_insns" and value.strip().isdigit():
            return int(value)
    return None


def observe(pid: int) -> tuple[str | None, int | None]:
    """The source the running process uses ("bpf" or "proc"; None when its descriptors cannot
    be read) and its BPF program's verified instruction count where the kernel gives it."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return None, None
    seen, insns = "proc", None
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if not target.startswith(BPF_FD_KINDS):
            continue
        seen = "bpf"
        if target == "anon_inode:bpf-prog":
            try:
                with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                    n = parse_fdinfo_insns(f.read())
            except OSError:
                n = None
            if n is not None:
                insns = max(insns or 0, n)
    return seen, insns


def label(asked: str | None, seen: str | None) -> str:
    """The table's cell: what was seen, with what was asked where the two differ."""
    if seen is None:
        return f"{asked}?" if asked else "?"
    if asked and asked != seen:
        return f"{seen} ({asked} asked)"
    return seen
