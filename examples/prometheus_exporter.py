"""Serves the GPUs of this node to Prometheus, sampled with libquorvel.

    python examples/prometheus_exporter.py                      # 127.0.0.1:9400
    python examples/prometheus_exporter.py --host 0.0.0.0 --port 9400 --max-age 5

Readings carry the names and units of NVIDIA's DCGM exporter, so dashboards built
for it work unchanged; readings it has no name for start with libquorvel_. Every
scrape takes a new sample, or reuses one younger than --max-age seconds. A failed
sample is reported on the scrape (libquorvel_up 0, a log line), never by exiting.
Needs prometheus-client (pip install prometheus-client).
"""

import argparse
import http.server
import logging
import math
import socket
import threading
import time

from prometheus_client import CONTENT_TYPE_LATEST, generate_latest
from prometheus_client.core import CollectorRegistry, CounterMetricFamily, GaugeMetricFamily, Metric

from libquorvel import NvmlWrapper

MIB = 1024 * 1024
GPU_LABELS = ["gpu", "device", "modelName", "hostname"]

# name, help, how to read it from one GPU's readings
GAUGES = [
    ("DCGM_FI_DEV_GPU_UTIL", "GPU utilization (in %).", lambda r: r["util"]["gpu"]),
    ("DCGM_FI_DEV_MEM_COPY_UTIL", "Memory utilization (in %).", lambda r: r["util"]["memory"]),
    ("DCGM_FI_DEV_FB_FREE", "Framebuffer memory free (in MiB).",
     lambda r: r["memory"]["free"] // MIB),
    ("DCGM_FI_DEV_FB_USED", "Framebuffer memory used (in MiB).",
     lambda r: r["memory"]["used"] // MIB),
    ("DCGM_FI_DEV_FB_TOTAL", "Framebuffer memory total (in MiB).",
     lambda r: r["memory"]["total"] // MIB),
    ("DCGM_FI_DEV_SM_CLOCK", "SM clock frequency (in MHz).", lambda r: r["clocks"]["sm"]),
    ("DCGM_FI_DEV_MEM_CLOCK", "Memory clock frequency (in MHz).",
     lambda r: r["clocks"]["memory"]),
    ("DCGM_FI_DEV_VIDEO_CLOCK", "Video clock frequency (in MHz).",
     lambda r: r["clocks"]["video"]),
    ("libquorvel_graphics_clock_mhz", "Graphics clock frequency (in MHz).",
     lambda r: r["clocks"]["graphics"]),
    ("DCGM_FI_DEV_GPU_TEMP", "GPU temperature (in C).", lambda r: r["temps"]["board"]),
    ("DCGM_FI_DEV_SLOWDOWN_TEMP", "Slowdown temperature threshold (in C).",
     lambda r: r["temps"]["thresh_slowdown"]),
    ("DCGM_FI_DEV_SHUTDOWN_TEMP", "Shutdown temperature threshold (in C).",
     lambda r: r["temps"]["thresh_shutdown"]),
    ("DCGM_FI_DEV_POWER_USAGE", "Power draw (in W).", lambda r: r["power"]["usage"]),
    ("DCGM_FI_DEV_POWER_MGMT_LIMIT", "Power management limit (in W).",
     lambda r: r["power"]["limit"]),
    ("DCGM_FI_DEV_FAN_SPEED", "Fan speed (in %).", lambda r: r["fan"]["speed"]),
]
ENERGY = ("DCGM_FI_DEV_TOTAL_ENERGY_CONSUMPTION",
          "Total energy consumption since the driver loaded (in mJ).")


class GpuCollector:
    """Samples on collect; a scrape never fails because a sample did."""

    def __init__(self, max_age):
        self._max_age = max_age
        self._lock = threading.Lock()  # scrapes may arrive on several threads
        self._sampler = None
        self._sampled_at = -math.inf
        self._errors = 0
        self._hostname = socket.gethostname()

    def _fresh_sampler(self):
        if self._sampler is None:
            self._sampler = NvmlWrapper(-1)  # its first sample comes with it
        elif time.monotonic() - self._sampled_at >= self._max_age:
            self._sampler.query(True)
        else:
            return self._sampler
        self._sampled_at = time.monotonic()
        return self._sampler

    def collect(self):
        with self._lock:
            try:
                sampler = self._fresh_sampler()
                families = self._families(sampler)
                up = 1
            except Exception as error:  # any failure is reported, not raised
                logging.warning("GPU sample failed: %s", error)
                self._errors += 1
                self._sampled_at = -math.inf
                families, up = [], 0
        yield from families
        yield GaugeMetricFamily("libquorvel_up", "1 when the last sample succeeded.", value=up)
        yield CounterMetricFamily("libquorvel_sample_errors", "Samples that failed.",
                                  value=self._errors)

    def _families(self, sampler):
        rows = [dict(name=name, util=util, memory=memory, clocks=clocks, power=power,
                     temps=temps, fan=fan)
                for name, util, memory, clocks, power, temps, fan in zip(
                    sampler.get_gpu_names(), sampler.get_utilizations(), sampler.get_memories(),
                    sampler.get_clocks(), sampler.get_powers(), sampler.get_temperatures(),
                    sampler.get_fan_speeds())]
        labels = [[str(i), f"nvidia{i}", row["name"], self._hostname] for i, row in enumerate(rows)]
        families = []
        for name, documentation, read in GAUGES:
            family = GaugeMetricFamily(name, documentation, labels=GPU_LABELS)
            for row, values in zip(rows, labels):
                family.add_metric(values, read(row))
            families.append(family)
        # A counter under DCGM's name, which has no _total (see exposition below).
        energy = Metric(ENERGY[0], ENERGY[1], "counter")
        for row, values in zip(rows, labels):
            energy.add_sample(ENERGY[0], dict(zip(GPU_LABELS, values)),
                              round(row["power"]["energy"] * 1000))
        families.append(energy)

        processes = GaugeMetricFamily(
            "libquorvel_process_gpu_memory_bytes",
            "GPU memory used by a process (NaN when NVML cannot tell).",
            labels=[*GPU_LABELS, "type", "pid", "command"])
        for kind, per_gpu in (("compute", sampler.get_compute_procs()),
                              ("graphics", sampler.get_graphics_procs())):
            for values, entries in zip(labels, per_gpu):
                for command, pid, used in entries:
                    processes.add_metric([*values, kind, str(pid), command.rstrip("\n")],
                                         math.nan if used < 0 else used)
        families.append(processes)

        stamp = sampler.get_timestamp().timestamp()
        families.append(GaugeMetricFamily("libquorvel_sample_timestamp_seconds",
                                          "When the sample was taken (Unix time).", value=stamp))
        info = GaugeMetricFamily("libquorvel_versions", "Driver, CUDA and NVML versions.",
                                 labels=["driver_version", "cuda_version", "nvml_version",
                                         "hostname"])
        info.add_metric([sampler.get_driver_version(), sampler.get_cuda_version(),
                         sampler.get_nvml_version(), self._hostname], 1)
        families.append(info)
        return families


def exposition(registry):
    """The text format, with DCGM's counter named as DCGM names it: the client library
    writes counter metadata under name_total, and dashboards ask for the bare name."""
    text = generate_latest(registry).decode()
    for prefix in ("# HELP ", "# TYPE "):
        text = text.replace(f"{prefix}{ENERGY[0]}_total ", f"{prefix}{ENERGY[0]} ")
    return text.encode()


def serve(registry, host, port):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 (the handler's protocol)
            if self.path.split("?")[0] != "/metrics":
                self.send_error(404)
                return
            body = exposition(registry)
            self.send_response(200)
            self.send_header("Content-Type", CONTENT_TYPE_LATEST)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass  # one line per scrape would drown the failures worth logging

    server = http.server.ThreadingHTTPServer((host, port), Handler)
    logging.info("serving GPU metrics on http://%s:%d/metrics", host, server.server_port)
    server.serve_forever()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=9400, help="port to listen on")
    parser.add_argument("--max-age", type=float, default=0,
                        help="reuse a sample younger than this many seconds (default 0)")
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(message)s")

    registry = CollectorRegistry(auto_describe=False)
    registry.register(GpuCollector(args.max_age))
    try:
        serve(registry, args.host, args.port)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
