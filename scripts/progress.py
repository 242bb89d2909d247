"""Runs a command, passing its output through, and says it is still at work whenever
it has printed nothing for a while, so a long quiet step never looks like a hang.

    python3 scripts/progress.py [--quiet-seconds S] COMMAND [ARGUMENT ...]

Exits with the command's status.
"""

import argparse
import os
import selectors
import signal
import subprocess
import sys
import time


def elapsed(seconds):
    minutes, seconds = divmod(int(seconds), 60)
    return f"{minutes}m{seconds:02d}s" if minutes else f"{seconds}s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quiet-seconds", type=float, default=10.0)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    arguments = parser.parse_args()
    if not arguments.command:
        parser.error("no command given")

    start = time.monotonic()
    child = subprocess.Popen(arguments.command, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    # Ctrl-C reaches the command too: it decides how to end, and its status is ours.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    selector = selectors.DefaultSelector()
    selector.register(child.stdout, selectors.EVENT_READ)
    last_line = ""
    pending = b""
    out = sys.stdout.buffer
    while True:
        if not selector.select(arguments.quiet_seconds):
            print(f"... {elapsed(time.monotonic() - start)}: still working"
                  + (f" (after: {last_line[:100]})" if last_line else ""), flush=True)
            continue
        chunk = os.read(child.stdout.fileno(), 65536)
        if not chunk:
            break
        out.write(chunk)
        out.flush()
        pending = (pending + chunk)[-4096:]
        lines = [line for line in pending.splitlines() if line.strip()]
        if lines:
            last_line = lines[-1].decode(errors="replace").strip()
    if pending and not pending.endswith(b"\n"):
        out.write(b"\n")
    sys.exit(child.wait())


if __name__ == "__main__":
    main()
