"""One Prometheus server scraping N simulated GPU nodes on loopback, each a
libquorvel-exporter with 8 GPUs (each running a process), every second for a
minute; N = 1, 8, 32. Prints, per N, the scrape duration as Prometheus measures
it (scrape_duration_seconds, p50 and p99 over every scrape of every node), the
exporter's CPU time per scrape (HTTP side, sampling process and the `ps` it
starts) and its resident memory.

    make bench-exporter        # or: python bench/exporter_scale.py [--seconds 60] [N ...]
"""

import argparse
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

REPO = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("QUORVEL_BUILD_DIR", REPO / "build"))
SCENARIO = REPO / "simnvml" / "scenarios" / "server-8gpu.json"
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def children_of(pid):
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry.name))
    return found


def cpu_seconds(pid):
    """CPU time of a process and of its children it has waited for (the `ps` runs)."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return sum(int(value) for value in fields[11:15]) / TICKS


def resident_bytes(pid):
    return int(pathlib.Path(f"/proc/{pid}/statm").read_text().split()[1]) * PAGE


def exporter_tree(pid):
    return [pid, *children_of(pid)]


def query(port, expression, **range_arguments):
    endpoint = "query_range" if range_arguments else "query"
    url = (f"http://127.0.0.1:{port}/api/v1/{endpoint}?"
           + urllib.parse.urlencode({"query": expression, **range_arguments}))
    with urllib.request.urlopen(url, timeout=30) as reply:
        return json.loads(reply.read())["data"]["result"]


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(fraction * (len(ordered) - 1)))]


def run(nodes, seconds, folder):
    env = dict(os.environ, LD_LIBRARY_PATH=str(BUILD / "simnvml"),
               PYTHONPATH=f"{BUILD / 'python'}:{REPO / 'exporter'}",
               SIMNVML_SCENARIO=str(SCENARIO))
    ports = [free_port() for _ in range(nodes)]
    exporters = [subprocess.Popen([sys.executable, "-m", "libquorvel_exporter", "--port",
                                   str(port), "--hostname", f"node-{i}"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                 for i, port in enumerate(ports)]
    prometheus_port = free_port()
    config = folder / f"prometheus-{nodes}.yml"
    config.write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n  - job_name: gpu\n    static_configs:\n"
        f"      - targets: {json.dumps([f'127.0.0.1:{port}' for port in ports])}\n")
    prometheus = subprocess.Popen(
        ["prometheus", f"--config.file={config}",
         f"--storage.tsdb.path={folder / f'tsdb-{nodes}'}",
         f"--web.listen-address=127.0.0.1:{prometheus_port}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while True:  # every node scraped once: the minute starts now
            try:
                if len(query(prometheus_port, "up == 1")) == nodes:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                sys.exit(f"{nodes} nodes: not all up within a minute")
            time.sleep(0.5)
        trees = [exporter_tree(exporter.pid) for exporter in exporters]
        cpu_before = sum(cpu_seconds(pid) for tree in trees for pid in tree)
        start = time.time()
        time.sleep(seconds)
        end = time.time()
        trees = [exporter_tree(exporter.pid) for exporter in exporters]
        cpu_used = sum(cpu_seconds(pid) for tree in trees for pid in tree) - cpu_before
        resident = [sum(resident_bytes(pid) for pid in tree) for tree in trees]
        series = query(prometheus_port, "scrape_duration_seconds", start=f"{start:.3f}",
                       end=f"{end:.3f}", step="1")
        durations = [float(value) for s in series for _, value in s["values"]]
        scrapes = len(durations)
        return {
            "nodes": nodes, "scrapes": scrapes,
            "p50_ms": percentile(durations, 0.5) * 1e3, "p99_ms": percentile(durations, 0.99) * 1e3,
            "cpu_ms_per_scrape": cpu_used / max(scrapes, 1) * 1e3,
            "rss_mib": statistics.mean(resident) / 2**20,
            "missed": sum(1 for s in query(prometheus_port, "up == 0")),
        }
    finally:
        prometheus.terminate()
        for exporter in exporters:
            exporter.terminate()
        for process in [prometheus, *exporters]:
            process.wait(timeout=30)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("nodes", type=int, nargs="*", default=[1, 8, 32])
    args = parser.parse_args(argv)
    print(f"{time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, 8 simulated GPUs per node, "
          f"1 process per GPU, scrape every 1 s for {args.seconds:g} s")
    print(f"{'nodes':>5} {'scrapes':>8} {'p50 ms':>8} {'p99 ms':>8} {'CPU ms/scrape':>14} "
          f"{'RSS MiB/node':>13}")
    with tempfile.TemporaryDirectory() as folder:
        for nodes in args.nodes:
            row = run(nodes, args.seconds, pathlib.Path(folder))
            print(f"{row['nodes']:>5} {row['scrapes']:>8} {row['p50_ms']:>8.1f} "
                  f"{row['p99_ms']:>8.1f} {row['cpu_ms_per_scrape']:>14.1f} "
                  f"{row['rss_mib']:>13.1f}", flush=True)


if __name__ == "__main__":
    main()
