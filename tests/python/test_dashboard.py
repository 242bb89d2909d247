"""NVIDIA's Grafana dashboard for its DCGM exporter, run against this exporter: a real
Prometheus scrapes two simulated nodes, and every panel and variable query of the
dashboard is evaluated as Grafana would send it."""

import json
import re
import time

import pytest

from simulator import REPO, SANITIZED
from test_exporter import Exporter, Prometheus

pytestmark = pytest.mark.skipif(
    SANITIZED, reason="the exporter is Python over the module; the plain run covers it")

SCENARIOS = REPO / "simnvml" / "scenarios"
NODES = {"node-a": "server-8gpu.json", "node-b": "training-node.json"}

# The expressions of NVIDIA's "NVIDIA DCGM Exporter Dashboard" (Grafana id 12239), as its
# panels and template variables hold them in dcgm-exporter's
# grafana/dcgm-exporter-dashboard.json. Profiling fields (DCGM_FI_PROF_*) come from DCGM's
# profiling module, which NVML has no source for.
VARIABLES = {"instance": "label_values(DCGM_FI_DEV_GPU_TEMP, instance)",
             "gpu": "label_values(DCGM_FI_DEV_GPU_TEMP, gpu)"}
PANELS = {
    "GPU Temperature": 'DCGM_FI_DEV_GPU_TEMP{instance=~"$instance", gpu=~"$gpu"}',
    "GPU Avg. Temp": 'avg(DCGM_FI_DEV_GPU_TEMP{instance=~"$instance", gpu=~"$gpu"})',
    "GPU Power Usage": 'DCGM_FI_DEV_POWER_USAGE{instance=~"$instance", gpu=~"$gpu"}',
    "GPU Power Total": 'sum(DCGM_FI_DEV_POWER_USAGE{instance=~"$instance", gpu=~"$gpu"})',
    "GPU SM Clocks": 'DCGM_FI_DEV_SM_CLOCK{instance=~"$instance", gpu=~"$gpu"} * 1000000',
    "GPU Utilization": 'DCGM_FI_DEV_GPU_UTIL{instance=~"$instance", gpu=~"$gpu"}',
    "GPU Framebuffer Mem Used": 'DCGM_FI_DEV_FB_USED{instance=~"$instance", gpu=~"$gpu"}',
    "Tensor Core Utilization":
        'DCGM_FI_PROF_PIPE_TENSOR_ACTIVE{instance=~"$instance", gpu=~"$gpu"}',
}
# The gauges aggregate a per-GPU panel: (panel, the panel it aggregates, how).
AGGREGATES = {"GPU Avg. Temp": ("GPU Temperature", lambda values: sum(values) / len(values)),
              "GPU Power Total": ("GPU Power Usage", sum)}
PROFILING = {"Tensor Core Utilization"}


def cluster_gpus():
    """{(Hostname, UUID)} of every GPU of the two nodes, from their scenarios."""
    return {(node, gpu["uuid"]) for node, name in NODES.items()
            for gpu in json.loads((SCENARIOS / name).read_text())["gpus"]}


def grafana_all(values):
    """What Grafana puts for a multi-value variable set to All (no custom all value) in
    a Prometheus regex matcher: every value, regex-escaped, as one alternation; the
    backslashes doubled, since the regex sits in a PromQL string."""
    escaped = (re.escape(value).replace("\\", "\\\\") for value in sorted(values))
    return "(" + "|".join(escaped) + ")"


@pytest.fixture
def cluster(tmp_path):
    exporters = [Exporter(tmp_path, SCENARIOS / name, "--hostname", node)
                 for node, name in NODES.items()]
    prometheus = Prometheus(tmp_path, [f"127.0.0.1:{e.port}" for e in exporters])
    try:
        yield prometheus
    finally:
        prometheus.stop()
        for exporter in exporters:
            exporter.stop()


def test_every_panel_shows_each_gpu_of_the_cluster_once(cluster):
    gpus = cluster_gpus()
    cluster.wait_for("DCGM_FI_DEV_GPU_TEMP", lambda result: len(result) == len(gpus))
    # Every panel at one instant, so that the gauges can be checked against the graphs.
    instant = time.time()

    def at(expression):
        return cluster.query(expression, instant)

    labels = {}
    for variable, query in VARIABLES.items():
        metric, label = re.fullmatch(r"label_values\((\w+), (\w+)\)", query).groups()
        labels[variable] = {series["metric"][label] for series in at(metric)}
    assert len(labels["instance"]) == len(NODES) and labels["gpu"] == {str(i) for i in range(8)}

    results = {}
    for title, expression in PANELS.items():
        for variable, values in labels.items():
            expression = expression.replace(f"${variable}", grafana_all(values))
        results[title] = at(expression)
    for title, result in results.items():
        if title in PROFILING:
            assert result == [], f"{title}: NVML has no profiling source"
        elif title in AGGREGATES:
            source, aggregate = AGGREGATES[title]
            (series,) = result
            expected = aggregate([float(s["value"][1]) for s in results[source]])
            assert float(series["value"][1]) == pytest.approx(expected), title
        else:
            shown = [(s["metric"]["Hostname"], s["metric"]["UUID"]) for s in result]
            assert sorted(shown) == sorted(gpus), title
            assert all(float(s["value"][1]) >= 0 for s in result), title


def test_grouping_by_uuid_or_bus_id_keeps_every_gpu_apart(cluster):
    gpus = cluster_gpus()
    # Every per-GPU metric the dashboard reads.
    metrics = {re.match(r"\w+", PANELS[title]).group() for title in PANELS
               if title not in PROFILING and title not in AGGREGATES}
    for metric in sorted(metrics):
        cluster.wait_for(metric, lambda result: len(result) == len(gpus))
        # A PCI bus id names a GPU within its node: identical servers share them.
        for grouping in ("UUID", "UUID, Hostname", "pci_bus_id, Hostname"):
            (count,) = cluster.query(f"count(avg by ({grouping}) ({metric}))")
            assert int(count["value"][1]) == len(gpus), (metric, grouping)
