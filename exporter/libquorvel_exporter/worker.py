"""The sampling process. It reads one request line at a time on stdin and answers each
with one JSON line on stdout: a sample of every GPU of the node, or why there is none.

It is started as a script in isolated mode (no working directory, user site or
PYTHON* variables on its path), with the folders of the exporter and the module as
its only additions: argv is the exporter's pid, the descriptor of its life pipe, the
seconds between recounts of the GPUs, then those folders. It dies with the exporter
however the exporter ends: the kernel kills it when its parent goes (parent-death
signal), and a guard process kills its whole process group once the life pipe's other
end closes, so nothing it started stays.
"""

import ctypes
import json
import math
import os
import signal
import sys
import time

PR_SET_PDEATHSIG = 1


def die_with(parent, life_fd):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
    if os.getppid() != parent:
        os._exit(1)  # the exporter ended before the signal was asked for
    if os.fork() == 0:
        # The guard holds nothing of the sampler's pipes, so that the exporter sees
        # the sampler's own end of them.
        os.close(0)
        os.close(1)
        while os.read(life_fd, 1):
            pass
        os.killpg(0, signal.SIGKILL)
    os.close(life_fd)


class Node:
    """One Monitor, created anew when NVML failed as a whole and every `rediscover`
    seconds (NVML counts the GPUs when it starts). A GPU that failed alone is opened
    again by the Monitor itself."""

    def __init__(self, rediscover):
        self.rediscover = rediscover
        self.monitor = None
        self.created_at = -math.inf

    def sample(self):
        try:
            if self.monitor is None or time.monotonic() - self.created_at >= self.rediscover:
                import libquorvel  # fails while the driver's library cannot be loaded

                self.monitor = None  # NVML ends with the last Monitor: it counts anew
                self.monitor = libquorvel.Monitor()
                self.created_at = time.monotonic()
            sample = self.monitor.sample()
        except Exception as error:  # noqa: BLE001 (NVML as a whole: reported, tried again)
            self.monitor = None
            return {"error": f"{type(error).__name__}: {error}"}
        reply = sample.to_dict()
        reply["time"] = sample.time.timestamp()
        return reply


def main():
    parent, life_fd, rediscover, *folders = sys.argv[1:]
    die_with(int(parent), int(life_fd))
    sys.path[:0] = folders
    node = Node(float(rediscover))
    for _ in sys.stdin:
        print(json.dumps(node.sample()), flush=True)


if __name__ == "__main__":
    main()
