"""A node's snapshot as Prometheus metric families, under DCGM's names and labels.

Values are honest: a reading that cannot be 0 on a powered GPU (temperature, its
thresholds, power, power limit, energy) is left out when it reads 0, which is how
a failed NVML reading shows; the energy counter never goes back unless the GPU's
NVML session was opened anew (see EnergyCounters); watts keep NVML's milliwatts.
"""

import math

from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, Metric
from prometheus_client.exposition import generate_latest
from prometheus_client.registry import CollectorRegistry

MIB = 1024 * 1024
GPU_LABELS = ["gpu", "device", "modelName", "Hostname"]
ENERGY = "DCGM_FI_DEV_TOTAL_ENERGY_CONSUMPTION"

# name, help, reading; None where the GPU could not give it
GAUGES = [
    ("DCGM_FI_DEV_GPU_UTIL", "GPU utilization (in %).", lambda g: g["utilization"]["gpu"]),
    ("DCGM_FI_DEV_MEM_COPY_UTIL", "Memory utilization (in %).",
     lambda g: g["utilization"]["memory"]),
    ("DCGM_FI_DEV_FB_FREE", "Framebuffer memory free (in MiB).",
     lambda g: g["memory"]["free"] // MIB),
    ("DCGM_FI_DEV_FB_USED", "Framebuffer memory used (in MiB).",
     lambda g: g["memory"]["used"] // MIB),
    ("DCGM_FI_DEV_FB_TOTAL", "Framebuffer memory total (in MiB).",
     lambda g: g["memory"]["total"] // MIB),
    ("DCGM_FI_DEV_SM_CLOCK", "SM clock frequency (in MHz).", lambda g: g["clocks"]["sm"]),
    ("DCGM_FI_DEV_MEM_CLOCK", "Memory clock frequency (in MHz).",
     lambda g: g["clocks"]["memory"]),
    ("DCGM_FI_DEV_VIDEO_CLOCK", "Video clock frequency (in MHz).",
     lambda g: g["clocks"]["video"]),
    ("libquorvel_graphics_clock_mhz", "Graphics clock frequency (in MHz).",
     lambda g: g["clocks"]["graphics"]),
    ("DCGM_FI_DEV_GPU_TEMP", "GPU temperature (in C).",
     lambda g: g["temperature"]["board"] or None),
    ("DCGM_FI_DEV_SLOWDOWN_TEMP", "Slowdown temperature threshold (in C).",
     lambda g: g["temperature"]["thresh_slowdown"] or None),
    ("DCGM_FI_DEV_SHUTDOWN_TEMP", "Shutdown temperature threshold (in C).",
     lambda g: g["temperature"]["thresh_shutdown"] or None),
    ("DCGM_FI_DEV_POWER_USAGE", "Power draw (in W).",
     lambda g: g["power_mw"] / 1000 if g["power_mw"] else None),
    ("DCGM_FI_DEV_POWER_MGMT_LIMIT", "Power management limit (in W).",
     lambda g: g["power_limit_mw"] / 1000 if g["power_limit_mw"] else None),
    ("DCGM_FI_DEV_FAN_SPEED", "Fan speed (in %).", lambda g: g["fan"]),
]


class EnergyCounters:
    """The last published energy per GPU. A lower reading means either a driver that
    was reloaded (the counter starts again from 0) or a glitch. A reload ends every
    NVML session, so the GPU comes back in a session opened anew: only then is a
    lower reading published, as the reset it is; otherwise the last value stands."""

    def __init__(self):
        self.last = {}

    def publish(self, gpu):
        index, reading = gpu["index"], gpu["energy_mj"]
        if not reading:
            return None  # a failed reading
        last = self.last.get(index)
        if last is not None and reading < last and not gpu.get("reopened"):
            return last
        self.last[index] = reading
        return reading


class ProcessLimits:
    def __init__(self, enabled, command_label, max_series):
        self.enabled = enabled
        self.command_label = command_label
        self.max_series = max_series
        self.dropped = 0


def process_family(gpus, labels_of, limits):
    """One series per (gpu, pid, type), memory summed, at most limits.max_series."""
    extra = ["type", "pid", *(["command"] if limits.command_label else [])]
    family = GaugeMetricFamily(
        "libquorvel_process_gpu_memory_bytes",
        "GPU memory used by a process (NaN when NVML cannot tell).",
        labels=[*GPU_LABELS, *extra])
    summed, commands = {}, {}
    for gpu in gpus:
        for process in gpu.get("processes") or []:
            key = (gpu["index"], process["pid"], process["type"])
            # An unknown figure (-1) makes the sum unknown too: NaN stays NaN.
            used = process["used_memory"]
            summed[key] = summed.get(key, 0) + (math.nan if used < 0 else used)
            commands.setdefault(key, process["command"])
    by_index = {gpu["index"]: gpu for gpu in gpus}
    for count, key in enumerate(sorted(summed)):
        if count >= limits.max_series:
            limits.dropped += len(summed) - limits.max_series
            break
        index, pid, kind = key
        values = [kind, str(pid), *([commands[key]] if limits.command_label else [])]
        family.add_metric([*labels_of(by_index[index]), *values], summed[key])
    return family


def families(snapshot, state):
    """Every family of one scrape. `state` carries what lives across scrapes."""
    gpus = [gpu for gpu in snapshot["gpus"] if gpu["up"]] if snapshot else []

    def labels_of(gpu):
        return [str(gpu["index"]), f"nvidia{gpu['index']}", gpu["name"], state.hostname]

    result = []
    for name, documentation, read in GAUGES:
        family = GaugeMetricFamily(name, documentation, labels=GPU_LABELS)
        for gpu in gpus:
            value = read(gpu)
            if value is not None:
                family.add_metric(labels_of(gpu), value)
        result.append(family)
    # It counts up, but under DCGM's name, which lacks the _total that the text format
    # asks of a counter: published untyped. rate() and increase() read it as a counter.
    energy = Metric(ENERGY, "Total energy consumption since the driver loaded (in mJ).",
                    "unknown")
    for gpu in gpus:
        value = state.energy.publish(gpu)
        if value is not None:
            energy.add_sample(ENERGY, dict(zip(GPU_LABELS, labels_of(gpu))), value)
    result.append(energy)

    up = GaugeMetricFamily("libquorvel_gpu_up", "1 when the GPU was sampled, 0 when it failed.",
                           labels=["gpu", "Hostname"])
    for gpu in snapshot["gpus"] if snapshot else []:
        up.add_metric([str(gpu["index"]), state.hostname], 1 if gpu["up"] else 0)
    result.append(up)

    if state.processes.enabled:
        result.append(process_family(gpus, labels_of, state.processes))
        result.append(CounterMetricFamily(
            "libquorvel_process_series_dropped", "Process series left out by the cap.",
            value=state.processes.dropped))
        failing = GaugeMetricFamily("libquorvel_process_view_up",
                                    "1 when the GPU's processes could be listed.",
                                    labels=["gpu", "Hostname"])
        for gpu in gpus:
            failing.add_metric([str(gpu["index"]), state.hostname],
                               0 if "process_error" in gpu else 1)
        result.append(failing)

    if snapshot:
        result.append(GaugeMetricFamily("libquorvel_sample_timestamp_seconds",
                                        "When the sample was taken (Unix time).",
                                        value=snapshot["taken_at"]))
        if snapshot["versions"]:
            info = GaugeMetricFamily("libquorvel_versions", "Driver, CUDA and NVML versions.",
                                     labels=["driver_version", "cuda_version", "nvml_version",
                                             "Hostname"])
            versions = snapshot["versions"]
            info.add_metric([versions["driver"], versions["cuda"], versions["nvml"],
                             state.hostname], 1)
            result.append(info)
    return result


def exposition(snapshot, state, status):
    """The text format of one scrape: the snapshot's families and the exporter's own."""

    class Collector:
        def collect(self):
            yield from families(snapshot, state)
            yield GaugeMetricFamily("libquorvel_up", "1 when a fresh sample is served.",
                                    value=1 if status.fresh else 0)
            yield GaugeMetricFamily("libquorvel_sample_age_seconds",
                                    "Age of the sample served (NaN: none yet).",
                                    value=status.age)
            yield CounterMetricFamily("libquorvel_sample_errors",
                                      "Samples that failed or timed out.", value=status.errors)

    registry = CollectorRegistry(auto_describe=False)
    registry.register(Collector())
    return generate_latest(registry)
