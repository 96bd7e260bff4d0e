"""Logs a tmux pane's output as arrival time and size, one line per read, for bench/compare:
the gaps between bursts of output show when a monitor actually redrew."""

import os
import sys
import time


def main() -> None:
    out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    while True:
        data = os.read(0, 1 << 16)
        if not data:
            return
        os.write(out, f"{time.monotonic():.6f} {len(data)}\n".encode())


if __name__ == "__main__":
    main()
