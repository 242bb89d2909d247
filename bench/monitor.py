"""Monitor.sample() against the tools users pick today, on one simulated 8-GPU machine
in one run: nvitop's snapshot of every device with its processes, gpustat's
new_query(), a plain nvidia-ml-py loop reading the same fields, and NvmlWrapper.query.
The GPU processes are real ones (sleep), so every tool reads their command lines.

A ratio is the baseline's time divided by ours (higher is better); each row ends in
met, MISSED or "no target".

    make bench                 # or: python bench/monitor.py, with the simulator in front
"""

import contextlib
import subprocess
import threading
import time

import gpustat
import pynvml

import libquorvel
from peers import nvitop_sample, use_machine
from run import seconds_per_call, use_scenario

GPUS = 8
SLOW_CALL_MS = 200


@contextlib.contextmanager
def sleepers(count):
    """`count` real processes, gone at the end."""
    processes = [subprocess.Popen(["sleep", "600"]) for _ in range(count)]
    try:
        yield [process.pid for process in processes]
    finally:
        for process in processes:
            process.kill()
        for process in processes:
            process.wait()


def spread(pids):
    """The pids dealt out over the GPUs, as per-GPU lists."""
    return [pids[gpu::GPUS] for gpu in range(GPUS)]


def _reading(call, *arguments):
    try:
        return call(*arguments)
    except pynvml.NVMLError:
        return None


def _command(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return cmdline.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return None


def nvml_py_sample():
    """What Monitor reads, by hand in nvidia-ml-py: one call per reading, None when refused."""
    gpus = []
    for index in range(pynvml.nvmlDeviceGetCount()):
        try:
            handle = pynvml.nvmlDeviceGetHandleByIndex(index)
        except pynvml.NVMLError as error:
            gpus.append({"index": index, "error": str(error)})
            continue
        r = lambda call, *args: _reading(call, handle, *args)  # noqa: E731
        gpu = {
            "index": index, "name": r(pynvml.nvmlDeviceGetName),
            "uuid": r(pynvml.nvmlDeviceGetUUID), "serial": r(pynvml.nvmlDeviceGetSerial),
            "pci": r(pynvml.nvmlDeviceGetPciInfo_v3),
            "minor": r(pynvml.nvmlDeviceGetMinorNumber),
            "utilization": r(pynvml.nvmlDeviceGetUtilizationRates),
            "encoder": r(pynvml.nvmlDeviceGetEncoderUtilization),
            "decoder": r(pynvml.nvmlDeviceGetDecoderUtilization),
            "memory": r(pynvml.nvmlDeviceGetMemoryInfo),
            "bar1": r(pynvml.nvmlDeviceGetBAR1MemoryInfo),
            "clocks": [r(pynvml.nvmlDeviceGetClockInfo, kind) for kind in range(4)],
            "max_clocks": [r(pynvml.nvmlDeviceGetMaxClockInfo, kind) for kind in range(4)],
            "power": r(pynvml.nvmlDeviceGetPowerUsage),
            "limit": r(pynvml.nvmlDeviceGetPowerManagementLimit),
            "enforced": r(pynvml.nvmlDeviceGetEnforcedPowerLimit),
            "energy": r(pynvml.nvmlDeviceGetTotalEnergyConsumption),
            "temperature": r(pynvml.nvmlDeviceGetTemperature, 0),
            "memory_temperature": r(pynvml.nvmlDeviceGetFieldValues,
                                    [pynvml.NVML_FI_DEV_MEMORY_TEMP]),
            "thresholds": [r(pynvml.nvmlDeviceGetTemperatureThreshold, kind) for kind in (0, 1)],
            "fan": r(pynvml.nvmlDeviceGetFanSpeed),
            "pstate": r(pynvml.nvmlDeviceGetPerformanceState),
            "reasons": r(pynvml.nvmlDeviceGetCurrentClocksEventReasons),
            "violations": [r(pynvml.nvmlDeviceGetViolationStatus, kind) for kind in (0, 1)],
            "ecc_mode": r(pynvml.nvmlDeviceGetEccMode),
            "ecc": [r(pynvml.nvmlDeviceGetTotalEccErrors, error, counter)
                    for error in (0, 1) for counter in (0, 1)],
            "retired": [r(pynvml.nvmlDeviceGetRetiredPages, cause) for cause in (0, 1)],
            "retired_pending": r(pynvml.nvmlDeviceGetRetiredPagesPendingStatus),
            "remapped": r(pynvml.nvmlDeviceGetRemappedRows),
            "pcie": [r(pynvml.nvmlDeviceGetCurrPcieLinkGeneration),
                     r(pynvml.nvmlDeviceGetCurrPcieLinkWidth),
                     r(pynvml.nvmlDeviceGetMaxPcieLinkGeneration),
                     r(pynvml.nvmlDeviceGetMaxPcieLinkWidth),
                     r(pynvml.nvmlDeviceGetPcieThroughput, 0),
                     r(pynvml.nvmlDeviceGetPcieThroughput, 1),
                     r(pynvml.nvmlDeviceGetPcieReplayCounter)],
            "modes": [r(pynvml.nvmlDeviceGetPersistenceMode), r(pynvml.nvmlDeviceGetComputeMode),
                      r(pynvml.nvmlDeviceGetMigMode)],
        }
        processes = {}
        for kind, call in (("compute", pynvml.nvmlDeviceGetComputeRunningProcesses),
                           ("graphics", pynvml.nvmlDeviceGetGraphicsRunningProcesses),
                           ("mps", pynvml.nvmlDeviceGetMPSComputeRunningProcesses)):
            for process in r(call) or []:
                entry = processes.setdefault(process.pid, {"types": [], "memory": None})
                entry["types"].append(kind)
                entry["memory"] = process.usedGpuMemory
        for pid, entry in processes.items():
            entry["command"] = _command(pid)
        gpu["processes"] = processes
        gpus.append(gpu)
    return gpus


def monitor_sample(monitor):
    """A sample with every reading and process taken out, as a caller would use it."""
    sample = monitor.sample()
    return [(gpu.to_dict(), [process.command for process in gpu.processes])
            for gpu in sample.gpus]


def row(figure, ours, baseline=None, target=None, unit="ms"):
    """ours and baseline in seconds (or plain figures with unit ""); target
    ("faster", at least) for baseline / ours, or ("below", bound) / ("at least", bound)."""
    scale = 1e3 if unit == "ms" else 1
    ours_text = f"{ours * scale:10.3f} {unit}".rstrip()
    base_text = f"{baseline * scale:10.3f} {unit}".rstrip() if baseline is not None else ""
    ratio = baseline / ours if baseline is not None else None
    ratio_text = f"{ratio:7.1f}× faster" if ratio is not None else ""
    if target is None:
        target_text, verdict = "", "no target"
    else:
        kind, bound = target
        figure_checked = ratio if kind == "faster" else ours * scale
        met = {"faster": figure_checked >= bound, "below": figure_checked < bound,
               "at least": figure_checked >= bound}[kind]
        target_text = f">= {bound}×" if kind == "faster" else f"{kind} {bound}"
        verdict = "met" if met else "MISSED"
    print(f"{figure:58} {ours_text:>13} {base_text:>13} {ratio_text:>15} {target_text:>12} "
          f"{verdict}", flush=True)


def compare(title, monitor, targets):
    """Monitor.sample() against each peer on the machine in force."""
    ours = seconds_per_call(lambda: monitor_sample(monitor))
    row(f"{title}: Monitor.sample()", ours)
    peers = {"nvitop snapshot": nvitop_sample, "gpustat new_query()": gpustat.new_query,
             "nvidia-ml-py loop, same fields": nvml_py_sample}
    if "NvmlWrapper.query(False)" in targets:
        wrapper = libquorvel.NvmlWrapper(-1)
        peers["NvmlWrapper.query(False)"] = lambda: wrapper.query(False)
    for name, peer in peers.items():
        row(f"  against {name}", ours, seconds_per_call(peer, repeat=3), targets.get(name))
    return ours


def counting_during_slow_sample():
    """Share of its idle rate a counting thread keeps while another samples a GPU whose
    every call takes SLOW_CALL_MS."""
    use_scenario({"cuda_version": 12020, "driver_version": "535.154.05",
                  "nvml_version": "12.535.154.05",
                  "gpus": [{"name": "Slow GPU", "call_latency_ms": SLOW_CALL_MS,
                            "memory": {"total": 100, "free": 60, "used": 40}}]})
    monitor = libquorvel.Monitor()

    def rate_while(action):
        ticks, stop = [], threading.Event()

        def count():
            counted = 0
            while not stop.is_set():
                counted += 1
                if counted % 10_000 == 0:
                    ticks.append(time.monotonic())

        counter = threading.Thread(target=count)
        counter.start()
        started = time.monotonic()
        action()
        ended = time.monotonic()
        stop.set()
        counter.join()
        inside = [tick for tick in ticks if started <= tick <= ended]
        return len(inside) * 10_000 / (ended - started), ended - started

    idle, _ = rate_while(lambda: time.sleep(1))
    during, took = rate_while(monitor.sample)
    row(f"counting thread during a {took:.1f}-s sample ({SLOW_CALL_MS}-ms calls), % of idle",
        during / idle * 100, unit="%", target=("at least", 50))


def main():
    pynvml.nvmlInit()
    print(f"Monitor on {GPUS} simulated GPUs; ratio = the baseline's time / ours\n")
    print(f"{'figure':58} {'ours':>13} {'baseline':>13} {'ratio':>15} {'target':>12}")

    use_machine([[]] * GPUS)
    monitor = libquorvel.Monitor()
    compare("no processes", monitor, {"nvitop snapshot": ("faster", 20)})

    with sleepers(4 * GPUS) as pids:
        use_machine(spread(pids))
        compare("4 real processes per GPU", monitor,
                {"nvitop snapshot": ("faster", 5), "NvmlWrapper.query(False)": ("faster", 100)})

    with sleepers(700) as pids:
        use_machine(spread(pids))
        ours = seconds_per_call(monitor.sample, repeat=3)
        row("700 real GPU processes: one Monitor.sample()", ours, target=("below", 100))
        row("  against nvitop snapshot", ours, seconds_per_call(nvitop_sample, repeat=3))
    monitor = None

    counting_during_slow_sample()
    pynvml.nvmlShutdown()


if __name__ == "__main__":
    main()
