"""libquorvel-exporter as operators run it: real processes, a scripted `ps` first on
an absolute PATH entry, simulated nodes whose GPUs fail on a timeline, and Debian's
Prometheus server scraping two of them."""

import concurrent.futures
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import pytest
from prometheus_client.parser import text_string_to_metric_families

from simulator import BUILD, REPO, SANITIZED, make_gpu, scenario

pytestmark = pytest.mark.skipif(
    SANITIZED, reason="the exporter is Python over the module; the plain run covers it")

SCENARIOS = REPO / "simnvml" / "scenarios"
REAL_PS = shutil.which("ps")
DCGM = ["DCGM_FI_DEV_GPU_UTIL", "DCGM_FI_DEV_MEM_COPY_UTIL", "DCGM_FI_DEV_FB_FREE",
        "DCGM_FI_DEV_FB_USED", "DCGM_FI_DEV_FB_TOTAL", "DCGM_FI_DEV_SM_CLOCK",
        "DCGM_FI_DEV_MEM_CLOCK", "DCGM_FI_DEV_VIDEO_CLOCK", "DCGM_FI_DEV_GPU_TEMP",
        "DCGM_FI_DEV_SLOWDOWN_TEMP", "DCGM_FI_DEV_SHUTDOWN_TEMP", "DCGM_FI_DEV_POWER_USAGE",
        "DCGM_FI_DEV_POWER_MGMT_LIMIT", "DCGM_FI_DEV_TOTAL_ENERGY_CONSUMPTION"]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Exporter:
    """A libquorvel-exporter process on a simulated node of its own."""

    def __init__(self, folder, scenario_file, *arguments, ps_body=None, **env):
        self.port = free_port()
        self.log = folder / f"exporter-{self.port}.log"
        path = os.environ["PATH"]
        if ps_body is not None:
            # A `ps` of the test's own, first on an absolute PATH entry.
            bin_dir = folder / f"bin-{self.port}"
            bin_dir.mkdir()
            (bin_dir / "ps").write_text(f"#!/bin/sh\n{ps_body}\n")
            (bin_dir / "ps").chmod(0o755)
            path = f"{bin_dir}:{path}"
        environment = dict(
            os.environ, PATH=path, LD_LIBRARY_PATH=str(BUILD / "simnvml"),
            PYTHONPATH=f"{BUILD / 'python'}:{REPO / 'exporter'}",
            SIMNVML_SCENARIO=str(scenario_file), SIMNVML_START=f"{time.time():.3f}")
        environment.pop("SIMNVML_TIME", None)
        environment.update(env)
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "libquorvel_exporter", "--port", str(self.port),
                 *arguments], env=environment, stdout=log, stderr=subprocess.STDOUT)
        self.url = f"http://127.0.0.1:{self.port}/metrics"

    def get(self, path="/metrics", timeout=30):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}",
                                    timeout=timeout) as reply:
            return reply.read().decode()

    def scrape(self):
        """The families of one scrape, by name; waits for the exporter to listen."""
        deadline = time.monotonic() + 30
        while True:
            try:
                text = self.get()
                return {family.name: family for family in text_string_to_metric_families(text)}
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        return self.log.read_text()


@pytest.fixture
def start_exporter(tmp_path):
    exporters = []

    def start(scenario_file, *arguments, **options):
        exporter = Exporter(tmp_path, scenario_file, *arguments, **options)
        exporters.append(exporter)
        return exporter

    yield start
    for exporter in exporters:
        if exporter.process.poll() is None:
            exporter.stop()


def values(families, name):
    """{gpu: value} of one family; a family with no sample at all gives {}."""
    family = families.get(name) or families.get(name.removesuffix("_total"))
    return {s.labels.get("gpu"): s.value for s in family.samples} if family else {}


def wait_for(condition, exporter, seconds=30):
    deadline = time.monotonic() + seconds
    while True:
        families = exporter.scrape()
        if condition(families):
            return families
        assert time.monotonic() < deadline, f"condition not met; last scrape: {sorted(families)}"
        time.sleep(0.3)


def write_scenario(folder, document, name="scenario.json"):
    path = folder / name
    path.write_text(json.dumps(document))
    return path


# --- Against a real Prometheus -------------------------------------------------------------

class Prometheus:
    def __init__(self, folder, targets):
        self.port = free_port()
        config = folder / "prometheus.yml"
        config.write_text(
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "scrape_configs:\n  - job_name: gpu\n    scrape_timeout: 1s\n"
            f"    static_configs:\n      - targets: {json.dumps(targets)}\n")
        self.process = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={folder / 'tsdb'}",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=subprocess.DEVNULL, stderr=open(folder / "prometheus.log", "w"))

    def query(self, expression):
        url = (f"http://127.0.0.1:{self.port}/api/v1/query?"
               + urllib.parse.urlencode({"query": expression}))
        with urllib.request.urlopen(url, timeout=10) as reply:
            answer = json.loads(reply.read())
        assert answer["status"] == "success", answer
        return answer["data"]["result"]

    def wait_for(self, expression, condition, seconds=60):
        deadline = time.monotonic() + seconds
        result = None
        while True:
            try:
                result = self.query(expression)
                if condition(result):
                    return result
            except OSError:
                pass  # not listening yet
            assert time.monotonic() < deadline, f"{expression}: {result}"
            time.sleep(0.5)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def by_node_and_gpu(result):
    return {(series["metric"]["Hostname"], series["metric"]["gpu"]): float(series["value"][1])
            for series in result}


def test_prometheus_sees_every_gpu_of_two_nodes_and_one_lost_gpu_alone(tmp_path,
                                                                      start_exporter):
    # Node B loses GPU 2 from 40 s on: time enough to see everything healthy first.
    failing = json.loads((SCENARIOS / "failing-node.json").read_text())
    failing["faults"] = [{"gpu": 2, "from": 40, "status": 15}]
    node_a = start_exporter(SCENARIOS / "server-8gpu.json", "--hostname", "node-a")
    node_b = start_exporter(write_scenario(tmp_path, failing), "--hostname", "node-b")
    expected = {("node-a", str(i)) for i in range(8)} | {("node-b", str(i)) for i in range(4)}
    prometheus = Prometheus(tmp_path, [f"127.0.0.1:{node_a.port}", f"127.0.0.1:{node_b.port}"])
    try:
        for name in DCGM:
            result = prometheus.wait_for(name, lambda r: len(r) == len(expected))
            assert set(by_node_and_gpu(result)) == expected, name
            for series in result:
                labels = series["metric"]
                assert labels["device"] == f"nvidia{labels['gpu']}"
                assert labels["modelName"] in ("NVIDIA H100 80GB HBM3", "NVIDIA A100-SXM4-80GB")
        temperatures = by_node_and_gpu(prometheus.query(
            'DCGM_FI_DEV_GPU_TEMP{instance=~".*", gpu=~".*"}'))
        assert temperatures[("node-a", "0")] == 67 and temperatures[("node-b", "3")] == 61
        assert by_node_and_gpu(prometheus.query("DCGM_FI_DEV_POWER_USAGE"))[("node-b", "1")] == \
            302.0
        assert len(prometheus.query("avg(DCGM_FI_DEV_POWER_USAGE)")) == 1
        for expression in ["DCGM_FI_DEV_FB_USED", "DCGM_FI_DEV_GPU_UTIL",
                           "DCGM_FI_DEV_MEM_COPY_UTIL", "DCGM_FI_DEV_SM_CLOCK",
                           "DCGM_FI_DEV_MEM_CLOCK"]:
            assert set(by_node_and_gpu(prometheus.query(expression))) == expected, expression
        # The energy counter follows the power: once 30 s of samples fill the window,
        # its rate in watts agrees with the power within 5 % on every GPU.
        agreement = ('abs(rate(DCGM_FI_DEV_TOTAL_ENERGY_CONSUMPTION{Hostname="node-a"}[30s])'
                     " / 1000 / on(Hostname, gpu) DCGM_FI_DEV_POWER_USAGE - 1)")
        prometheus.wait_for(agreement, lambda r: len(r) == 8 and max(
            float(series["value"][1]) for series in r) < 0.05, seconds=90)

        # GPU 2 of node B falls off the bus: it alone goes down.
        prometheus.wait_for('libquorvel_gpu_up{Hostname="node-b", gpu="2"} == 0', bool,
                            seconds=90)
        lost = prometheus.wait_for("DCGM_FI_DEV_GPU_TEMP",
                                   lambda r: len(r) == len(expected) - 1, seconds=30)
        assert set(by_node_and_gpu(lost)) == expected - {("node-b", "2")}
        up = by_node_and_gpu(prometheus.query("libquorvel_gpu_up"))
        assert [key for key, value in up.items() if value == 0] == [("node-b", "2")]
        assert {series["metric"]["instance"]: float(series["value"][1])
                for series in prometheus.query("libquorvel_up")} == {
            f"127.0.0.1:{node_a.port}": 1.0, f"127.0.0.1:{node_b.port}": 1.0}
    finally:
        prometheus.stop()


def test_shipped_scrape_config_and_the_exposition_pass_promtool(start_exporter):
    checked = subprocess.run(["promtool", "check", "config", str(REPO / "deploy" /
                                                                  "prometheus.yml")],
                             capture_output=True, text=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    exporter = start_exporter(SCENARIOS / "workstation.json", "--process-metrics")
    exporter.scrape()
    linted = subprocess.run(["promtool", "check", "metrics"], input=exporter.get(),
                            capture_output=True, text=True, timeout=60)
    notes = [line for line in (linted.stdout + linted.stderr).splitlines() if line.strip()]
    # Only the note on NVIDIA's label names (modelName, Hostname), once per metric.
    assert notes and all(note.endswith("label names should be written in 'snake_case' not "
                                       "'camelCase'") for note in notes), notes


# --- Failures, one at a time --------------------------------------------------------------

HANGING_PS = f'if [ -e "$HANG_FLAG" ]; then sleep 60; fi\nexec {REAL_PS} "$@"'


def test_a_hung_ps_costs_one_timeout_not_the_exporter(tmp_path, start_exporter):
    flag = tmp_path / "hang"
    exporter = start_exporter(SCENARIOS / "server-8gpu.json", "--timeout", "2",
                              ps_body=HANGING_PS, HANG_FLAG=str(flag))
    assert values(exporter.scrape(), "libquorvel_up") == {None: 1}
    flag.touch()

    def timed_scrape(_):
        started = time.monotonic()
        families = exporter.scrape()
        return time.monotonic() - started, families

    # Ten scrapes at once share the one sample that hangs, and answer in time.
    with concurrent.futures.ThreadPoolExecutor(10) as pool:
        answers = list(pool.map(timed_scrape, range(10)))
    for seconds, families in answers:
        assert seconds < 2 + 1
        assert values(families, "libquorvel_up") == {None: 0}
        assert len(values(families, "DCGM_FI_DEV_GPU_UTIL")) == 8, "the last good sample"
        assert values(families, "libquorvel_sample_age_seconds")[None] >= 2
    flag.unlink()
    wait_for(lambda f: values(f, "libquorvel_up") == {None: 1}, exporter)
    log = exporter.stop()
    assert "no sample within 2 s; sampler replaced" in log


def test_a_lost_gpu_is_down_alone_and_comes_back(tmp_path, start_exporter):
    document = scenario(3, faults=[{"gpu": 1, "from": 3, "until": 8, "status": 15}])
    exporter = start_exporter(write_scenario(tmp_path, document), "--rediscover", "1")
    assert values(exporter.scrape(), "libquorvel_gpu_up") == {"0": 1, "1": 1, "2": 1}
    lost = wait_for(lambda f: values(f, "libquorvel_gpu_up").get("1") == 0, exporter)
    assert values(lost, "libquorvel_gpu_up") == {"0": 1, "1": 0, "2": 1}
    assert set(values(lost, "DCGM_FI_DEV_GPU_TEMP")) == {"0", "2"}
    assert values(lost, "libquorvel_up") == {None: 1}
    back = wait_for(lambda f: values(f, "libquorvel_gpu_up").get("1") == 1, exporter)
    assert set(values(back, "DCGM_FI_DEV_GPU_TEMP")) == {"0", "1", "2"}


def test_a_shrinking_gpu_count_is_picked_up_without_a_restart(tmp_path, start_exporter):
    scenario_file = write_scenario(tmp_path, scenario(3))
    exporter = start_exporter(scenario_file, "--rediscover", "1")
    assert set(values(exporter.scrape(), "libquorvel_gpu_up")) == {"0", "1", "2"}
    write_scenario(tmp_path, scenario(2))  # read again when NVML next starts
    shrunk = wait_for(lambda f: set(values(f, "libquorvel_gpu_up")) == {"0", "1"}, exporter)
    assert set(values(shrunk, "DCGM_FI_DEV_GPU_UTIL")) == {"0", "1"}


def test_a_failing_process_view_loses_only_the_process_series(tmp_path, start_exporter):
    document = scenario(gpus=[make_gpu(0, compute_processes=[{"pid": 4242, "used_memory": 1}]),
                              make_gpu(1)])
    exporter = start_exporter(write_scenario(tmp_path, document), "--process-metrics",
                              ps_body=r"printf 'bad \377 byte\n'; echo 'ps: warning' >&2")
    families = exporter.scrape()
    assert values(families, "libquorvel_process_view_up") == {"0": 0, "1": 1}
    assert values(families, "libquorvel_process_gpu_memory_bytes") == {}
    assert set(values(families, "DCGM_FI_DEV_GPU_UTIL")) == {"0", "1"}
    assert values(families, "libquorvel_up") == {None: 1}
    # What `ps` wrote to stderr reached the log, marked as the sampler's.
    assert "sampler: ps: warning" in exporter.stop()


def test_many_idle_connections_leave_the_exporter_responsive(start_exporter):
    exporter = start_exporter(SCENARIOS / "workstation.json")
    exporter.scrape()
    idle = [socket.create_connection(("127.0.0.1", exporter.port)) for _ in range(300)]
    try:
        started = time.monotonic()
        assert values(exporter.scrape(), "libquorvel_up") == {None: 1}
        assert time.monotonic() - started < 5
        with pytest.raises(urllib.error.HTTPError) as other:
            exporter.get("/")
        assert other.value.code == 404
    finally:
        for connection in idle:
            connection.close()


def test_readings_are_honest(tmp_path, start_exporter):
    # GPU 1 cannot report its temperature or power: its series are left out, not 0.
    document = scenario(gpus=[make_gpu(0, power_usage=61230, total_energy=5000),
                              {key: value for key, value in make_gpu(1).items()
                               if key not in ("temperature", "power_usage")}])
    exporter = start_exporter(write_scenario(tmp_path, document), SIMNVML_TIME="0",
                              TZ="America/New_York")
    exporter.scrape()
    text = exporter.get()
    families = {f.name: f for f in text_string_to_metric_families(text)}
    assert set(values(families, "DCGM_FI_DEV_GPU_TEMP")) == {"0"}
    assert set(values(families, "DCGM_FI_DEV_POWER_USAGE")) == {"0"}
    assert 'gpu="0",modelName="Test GPU 0"} 61.23\n' in text  # milliwatts, no float noise
    assert 'gpu="1",modelName="Test GPU 1"} 0.208\n' in text  # the limit, as read
    # Epoch seconds of the sample, whatever the local zone's daylight saving.
    stamp = values(families, "libquorvel_sample_timestamp_seconds")[None]
    assert abs(stamp - time.time()) < 30


def test_process_series_are_opt_in_summed_and_capped(tmp_path, start_exporter):
    # One pid twice on GPU 0 (two MIG instances), 12 processes on GPU 1 with a cap of 10;
    # pids above any pid_max, so that no real process answers for them.
    document = scenario(gpus=[
        make_gpu(0, compute_processes=[{"pid": 4_194_407, "used_memory": 100},
                                       {"pid": 4_194_407, "used_memory": 50}]),
        make_gpu(1, compute_processes=[{"pid": 4_194_500 + i, "used_memory": 1}
                                       for i in range(12)])])
    scenario_file = write_scenario(tmp_path, document)
    plain = start_exporter(scenario_file)
    assert "libquorvel_process_gpu_memory_bytes" not in plain.scrape()
    exporter = start_exporter(scenario_file, "--process-metrics", "--max-process-series", "10")
    families = exporter.scrape()
    samples = families["libquorvel_process_gpu_memory_bytes"].samples
    assert len(samples) == 10
    assert all("command" not in sample.labels for sample in samples), "a second opt-in"
    seven = [s for s in samples if s.labels["pid"] == "4194407"]
    assert len(seven) == 1 and seven[0].value == 150
    assert values(families, "libquorvel_process_series_dropped_total") == {None: 3}
    labelled = start_exporter(scenario_file, "--process-metrics", "--process-command-label")
    assert all(sample.labels["command"] == "Unknown"
               for sample in labelled.scrape()["libquorvel_process_gpu_memory_bytes"].samples)


@pytest.mark.parametrize("arguments, complaint", [
    (["--max-age", "nan"], "argument --max-age: must be a finite number >= 0, not nan"),
    (["--max-age", "-1"], "argument --max-age: must be a finite number >= 0, not -1"),
    (["--timeout", "0"], "argument --timeout: must be a finite number > 0, not 0"),
    (["--timeout", "inf"], "argument --timeout: must be a finite number > 0, not inf"),
    (["--port", "70000"], "argument --port: must be from 0 to 65535, not 70000"),
    (["--process-command-label"], "--process-command-label needs --process-metrics"),
], ids=lambda value: value if isinstance(value, str) and value.startswith("-") else None)
def test_flags_are_checked(arguments, complaint):
    result = subprocess.run([sys.executable, "-m", "libquorvel_exporter", *arguments],
                            capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, PYTHONPATH=str(REPO / "exporter")))
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == f"libquorvel-exporter: error: {complaint}"


# --- The parts on their own -----------------------------------------------------------------

def test_the_sampler_path_keeps_absolute_entries_only():
    sys.path.insert(0, str(REPO / "exporter"))
    from libquorvel_exporter.sampling import sampler_environment

    environment = sampler_environment({"PATH": ":bin:/usr/bin::./x:/bin:", "HOME": "/root"})
    assert environment["PATH"] == "/usr/bin:/bin"
    assert environment["COLUMNS"] == "4096" and environment["HOME"] == "/root"
    assert sampler_environment({})["PATH"] == "/usr/bin:/bin"


@pytest.mark.parametrize("readings, published", [
    ([(1000, False), (1500, False)], [1000, 1500]),
    ([(1000, False), (0, False), (1200, False)], [1000, None, 1200]),   # 0: a failed reading
    ([(1000, False), (400, False), (1100, False)], [1000, 1000, 1100]),  # a glitch: held
    ([(1000, False), (30, True), (90, False)], [1000, 30, 90]),        # reloaded: a reset
])
def test_energy_never_goes_back_unless_the_gpu_was_opened_anew(readings, published):
    sys.path.insert(0, str(REPO / "exporter"))
    from libquorvel_exporter.metrics import EnergyCounters

    counters = EnergyCounters()
    assert [counters.publish({"index": 0, "energy_mj": energy, "reopened": reopened})
            for energy, reopened in readings] == published
