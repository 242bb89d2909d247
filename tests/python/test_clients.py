"""The NVML tools GPU users run every day, gpustat and nvitop from PyPI, run
unchanged on the simulator and show what each shipped scenario gives."""

import json

import pytest

from simulator import REPO, SIMULATOR_PATH, run_interpreter

SCENARIO_DIR = REPO / "simnvml" / "scenarios"
WITH_GPUS = sorted(path for path in SCENARIO_DIR.glob("*.json")
                   if json.loads(path.read_text())["gpus"])
COMMANDS = {
    "gpustat": ["-m", "gpustat"],
    "gpustat-json": ["-m", "gpustat", "--json"],
    "gpustat-cpuFP": ["-m", "gpustat", "-cpuFP"],
    "nvitop": ["-m", "nvitop", "-1"],
}
MIB = 1024 * 1024


def run_client(arguments, scenario_file, **env):
    # Time stands at 0, the moment every scenario's figures are given for.
    return run_interpreter(arguments, LD_LIBRARY_PATH=str(SIMULATOR_PATH.parent),
                           SIMNVML_SCENARIO=str(scenario_file), COLUMNS="200", **env)


def gpus_of(scenario_file):
    return json.loads(scenario_file.read_text())["gpus"]


def reading_at_zero(gpu, path):
    """A reading as the scenario gives it at time 0: the first keyframe, or the fixed value."""
    for frame in gpu.get("timeline", {}).get("keyframes", [])[:1]:
        value = frame
        for key in path:
            value = value.get(key, {}) if isinstance(value, dict) else {}
        if value != {}:
            return value
    value = gpu
    for key in path:
        value = value[key]
    return value


@pytest.mark.parametrize("command", COMMANDS, ids=list(COMMANDS))
@pytest.mark.parametrize("scenario_file", WITH_GPUS, ids=lambda path: path.stem)
def test_client_runs_cleanly_and_shows_every_gpu(scenario_file, command):
    result = run_client(COMMANDS[command], scenario_file)
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert "Traceback" not in output and "ERROR" not in output, output
    for index, gpu in enumerate(gpus_of(scenario_file)):
        short_name = gpu["name"].removeprefix("NVIDIA ").removeprefix("GeForce ")
        assert short_name in result.stdout
        if command == "nvitop":
            assert gpu.get("bus_id", f"00000000:{index + 1:02X}:00.0") in result.stdout
            assert f"{reading_at_zero(gpu, ['temperature'])}C" in result.stdout
        elif command != "gpustat-json":
            assert f"[{index}] {gpu['name']} | {reading_at_zero(gpu, ['temperature'])}°C" in \
                result.stdout


@pytest.mark.parametrize("scenario_file", WITH_GPUS, ids=lambda path: path.stem)
def test_gpustat_json_carries_the_scenarios_values(scenario_file):
    result = run_client(COMMANDS["gpustat-json"], scenario_file)
    assert result.returncode == 0, result.stderr
    shown = json.loads(result.stdout)["gpus"]
    expected = gpus_of(scenario_file)
    assert len(shown) == len(expected)
    for index, (gpu, reading) in enumerate(zip(expected, shown)):
        used = reading_at_zero(gpu, ["memory_used"]) if "timeline" in gpu else \
            gpu["memory"]["used"]
        assert reading["index"] == index
        assert reading["name"] == gpu["name"]
        assert reading["uuid"].startswith("GPU-") and reading["uuid"] == gpu.get("uuid",
                                                                               reading["uuid"])
        assert reading["temperature.gpu"] == reading_at_zero(gpu, ["temperature"])
        assert reading["utilization.gpu"] == reading_at_zero(gpu, ["utilization", "gpu"])
        assert reading["memory.total"] == gpu["memory"]["total"] // MIB
        assert reading["memory.used"] == used // MIB
        assert reading["power.draw"] == round(reading_at_zero(gpu, ["power_usage"]) / 1000)
        assert reading["enforced.power.limit"] == gpu["power_limit"] // 1000
        assert reading["fan.speed"] == gpu.get("fan_speed")
        assert reading["utilization.enc"] == gpu.get("encoder_utilization")
        pids = {process["pid"] for process in reading["processes"]}
        assert len(pids) == len({str(p["pid"]) for p in gpu.get("compute_processes", [])
                                 + gpu.get("graphics_processes", [])
                                 if p.get("from", 0) == 0})


def test_a_machine_without_gpus_fails_as_the_drivers_nvml_does():
    # Without NVML_INIT_FLAG_NO_GPUS, initialisation finds no GPU: gpustat says so.
    result = run_client(COMMANDS["gpustat"], SCENARIO_DIR / "no-gpus.json")
    assert result.returncode == 1
    assert "Not Found" in result.stdout + result.stderr
    assert "Traceback" not in result.stdout + result.stderr


def test_gpustat_follows_the_failing_nodes_timeline():
    failing = SCENARIO_DIR / "failing-node.json"
    lines = {}
    for seconds in ("10", "25", "45"):
        result = run_client([*COMMANDS["gpustat"], "-P"], failing, SIMNVML_TIME=seconds)
        assert result.returncode == 0, result.stdout + result.stderr
        lines[seconds] = result.stdout.splitlines()[1:]
    assert all("°C" in line and "?" not in line for line in lines["10"])
    # GPU 2 is off the bus from 20 s to 40 s; GPU 3 stops reporting its power at 30 s.
    assert lines["25"][2].startswith("[2] ((GPU is lost))")
    assert "?" not in lines["25"][3]
    assert lines["45"][2].startswith("[2] NVIDIA A100-SXM4-80GB | 60°C")
    assert "?? / 400 W" in lines["45"][3]
