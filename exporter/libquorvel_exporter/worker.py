"""The sampling process. It reads one request line at a time on stdin and answers
each with one JSON line on stdout: a snapshot of every GPU of the node.

Each GPU has an NvmlWrapper of its own, so a GPU that fails is reported as down
alone and is opened again on the next sample. The GPU count comes from sampling
every GPU at once (NvmlWrapper(-1)): at start, after a failure and every
`rediscover` seconds, with every session closed first so that NVML counts anew.
While that fails (a GPU is lost), the last count stands.
"""

import json
import sys
import time

from libquorvel import NvmlWrapper

MILLI = 1000


class Node:
    def __init__(self, rediscover_seconds):
        self.rediscover_seconds = rediscover_seconds
        self.wrappers = {}  # GPU index -> NvmlWrapper of that GPU alone
        self.count = None
        self.versions = None
        self.discovered_at = -float("inf")
        self.discovery_error = None

    def discover(self):
        """Counts the GPUs with a fresh NVML: every session of ours closed first."""
        self.wrappers.clear()
        self.discovered_at = time.monotonic()
        try:
            every = NvmlWrapper(-1)
            count = len(every.get_gpu_names())
            versions = versions_of(every)
        except Exception as error:  # noqa: BLE001 (a lost GPU, no NVML, an odd name)
            self.discovery_error = str(error)
            return
        self.discovery_error = None
        self.count, self.versions = count, versions

    def open(self, index):
        """The GPU's own wrapper, or the reason it cannot be had."""
        wrapper = NvmlWrapper(index)
        names = wrapper.get_gpu_names()
        if len(names) != 1:
            # The index fell outside the count: NVML now has another number of GPUs.
            self.count = len(names)
            raise LookupError(f"GPU {index} is gone: NVML counts {len(names)} GPUs")
        self.versions = versions_of(wrapper)
        return wrapper

    def sample(self):
        if self.count is None or time.monotonic() - self.discovered_at >= self.rediscover_seconds:
            self.discover()
        gpus, failed = [], False
        taken_at = time.time()
        for index in range(self.count or 0):
            gpu = {"index": index}
            try:
                reopened = index not in self.wrappers
                if reopened:
                    self.wrappers[index] = self.open(index)
                else:
                    self.wrappers[index].query(False)
                gpu.update(readings_of(self.wrappers[index]), up=True, reopened=reopened)
            except Exception as error:  # noqa: BLE001 (reported per GPU, never raised)
                self.wrappers.pop(index, None)
                gpu.update(up=False, error=str(error))
                failed = True
            gpus.append(gpu)
        if failed and time.monotonic() - self.discovered_at >= min(self.rediscover_seconds, 5):
            self.discovered_at = -float("inf")  # count anew at the next sample
        return {"taken_at": taken_at, "count": self.count, "versions": self.versions,
                "error": self.discovery_error if self.count is None else None, "gpus": gpus}


def versions_of(wrapper):
    return {"driver": wrapper.get_driver_version(), "cuda": wrapper.get_cuda_version(),
            "nvml": wrapper.get_nvml_version()}


def readings_of(wrapper):
    power = wrapper.get_powers()[0]
    readings = {
        "name": wrapper.get_gpu_names()[0],
        "utilization": wrapper.get_utilizations()[0],
        "memory": wrapper.get_memories()[0],
        "clocks": wrapper.get_clocks()[0],
        "temperature": wrapper.get_temperatures()[0],
        "fan": wrapper.get_fan_speeds()[0]["speed"],
        # Back to NVML's integers: milliwatts and millijoules, without float noise.
        "power_mw": round(power["usage"] * MILLI),
        "power_limit_mw": round(power["limit"] * MILLI),
        "energy_mj": round(power["energy"] * MILLI),
    }
    try:
        readings["processes"] = [
            {"type": kind, "pid": pid, "used_memory": used, "command": command.rstrip("\n")}
            for kind, lists in (("compute", wrapper.get_compute_procs()),
                                ("graphics", wrapper.get_graphics_procs()))
            for command, pid, used in lists[0]]
    except Exception as error:  # noqa: BLE001 (only the process series are lost)
        readings["process_error"] = f"{type(error).__name__}: {error}"
    return readings


def main():
    node = Node(rediscover_seconds=float(sys.argv[1]))
    for _ in sys.stdin:
        print(json.dumps(node.sample()), flush=True)


if __name__ == "__main__":
    main()
