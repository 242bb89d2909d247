"""The module among the tools its users work with: type checkers, other NVML
clients, and the simulator installed for their own tests."""

import ast
import ctypes
import json
import subprocess
import sys

import pytest

import libquorvel
from simulator import BUILD, REPO, SIMULATOR_PATH, interpreter, run_interpreter, run_python

STUB = REPO / "python" / "libquorvel.pyi"
SCENARIOS = sorted((REPO / "simnvml" / "scenarios").glob("*.json"))


# --- Type stub -----------------------------------------------------------------------------

def test_stub_names_what_the_module_has():
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "libquorvel", "--allowlist",
         str(REPO / "python" / "stubtest-allowlist.txt")],
        env=interpreter([], preload=[SIMULATOR_PATH], MYPYPATH=str(STUB.parent))[1],
        capture_output=True, text=True, timeout=300, check=False)
    assert result.returncode == 0, result.stdout + result.stderr


def stub_methods():
    tree = ast.parse(STUB.read_text())
    (cls,) = [node for node in tree.body
              if isinstance(node, ast.ClassDef) and node.name == "NvmlWrapper"]
    return [node for node in cls.body if isinstance(node, ast.FunctionDef)]


@pytest.mark.parametrize("method", stub_methods(), ids=lambda method: method.name)
def test_stub_signature_matches_the_runtime_one(method):
    # pybind11 functions carry their signature only in __doc__; compare with that.
    parameters = [*method.args.posonlyargs, *method.args.args]
    assert parameters[0].arg == "self"
    assert not method.args.args[1:] and not method.args.kwonlyargs, "positional only"
    arguments = ["self: libquorvel.NvmlWrapper"] + [
        f"{arg.arg}: {ast.unparse(arg.annotation)}" for arg in parameters[1:]]
    rendered = f"{method.name}({', '.join(arguments)}) -> {ast.unparse(method.returns)}"
    runtime = getattr(libquorvel.NvmlWrapper, method.name).__doc__
    assert runtime.splitlines()[0] == rendered
    assert ast.get_docstring(method) == (runtime.split("\n\n", 1)[1].strip()
                                         if "\n\n" in runtime else None)


# --- Scenario files and other NVML clients ---------------------------------------------------

@pytest.mark.parametrize("scenario_file", SCENARIOS, ids=lambda path: path.stem)
def test_demo_runs_on_every_shipped_scenario(scenario_file):
    scenario = json.loads(scenario_file.read_text())
    result = run_interpreter([str(REPO / "examples" / "gpu_table.py")], preload=[SIMULATOR_PATH],
                             SIMNVML_SCENARIO=str(scenario_file))
    assert result.returncode == 0, result.stderr
    names = [gpu["name"].removeprefix("NVIDIA ") for gpu in scenario["gpus"]]
    assert sum(name in line for line in result.stdout.splitlines() for name in set(names)) == \
        len(names)
    if not names:
        assert "(no GPU)" in result.stdout


READ_WITH_PYNVML = """
import json, os, pynvml as nv
nv.nvmlInitWithFlags(nv.NVML_INIT_FLAG_NO_GPUS)
gpus = []
for index in range(nv.nvmlDeviceGetCount()):
    h = nv.nvmlDeviceGetHandleByIndex(index)
    memory, util = nv.nvmlDeviceGetMemoryInfo(h), nv.nvmlDeviceGetUtilizationRates(h)
    try:
        fan = nv.nvmlDeviceGetFanSpeed(h)
    except nv.NVMLError_NotSupported:
        fan = None
    processes = lambda listing: [{"pid": p.pid, "used_memory": p.usedGpuMemory} for p in listing]
    gpus.append({
        "name": nv.nvmlDeviceGetName(h),
        "memory": {"total": memory.total, "free": memory.free, "used": memory.used},
        "utilization": {"gpu": util.gpu, "memory": util.memory},
        "clocks": dict(zip(["graphics", "sm", "memory", "video"],
                           [nv.nvmlDeviceGetClockInfo(h, c) for c in range(4)])),
        "power_usage": nv.nvmlDeviceGetPowerUsage(h),
        "power_limit": nv.nvmlDeviceGetPowerManagementLimit(h),
        "total_energy": nv.nvmlDeviceGetTotalEnergyConsumption(h),
        "temperature": nv.nvmlDeviceGetTemperature(h, 0),
        "shutdown_temperature": nv.nvmlDeviceGetTemperatureThreshold(h, 0),
        "slowdown_temperature": nv.nvmlDeviceGetTemperatureThreshold(h, 1),
        "fan_speed": fan,
        "compute_processes": processes(nv.nvmlDeviceGetComputeRunningProcesses(h)),
        "graphics_processes": processes(nv.nvmlDeviceGetGraphicsRunningProcesses(h)),
    })
print(os.getpid(), os.getppid(), json.dumps({"cuda_version": nv.nvmlSystemGetCudaDriverVersion(),
                  "driver_version": nv.nvmlSystemGetDriverVersion(),
                  "nvml_version": nv.nvmlSystemGetNVMLVersion(), "gpus": gpus}))
nv.nvmlShutdown()
"""


READ_KEYS = ["name", "memory", "utilization", "clocks", "power_usage", "power_limit",
             "total_energy", "temperature", "shutdown_temperature", "slowdown_temperature",
             "fan_speed", "compute_processes", "graphics_processes"]
# Scenarios whose figures stand still: the others move with time (see test_clients).
STATIC_SCENARIOS = [path for path in SCENARIOS
                    if not any("timeline" in gpu for gpu in json.loads(path.read_text())["gpus"])
                    and "faults" not in json.loads(path.read_text())]


def expected_from(scenario_file, pid, parent):
    scenario = json.loads(scenario_file.read_text())
    for index, gpu in enumerate(scenario["gpus"]):
        gpu.setdefault("fan_speed", None)
        for listing in ("compute_processes", "graphics_processes"):
            gpu[listing] = [dict(p, pid={"self": pid, "parent": parent}.get(p["pid"], p["pid"]))
                            for p in gpu.get(listing, [])]
        scenario["gpus"][index] = {key: gpu[key] for key in READ_KEYS}
    return scenario


def read_with_pynvml(scenario_file, **env):
    result = run_python(READ_WITH_PYNVML, SIMNVML_SCENARIO=str(scenario_file), **env)
    assert result.returncode == 0, result.stderr
    pid, parent, document = result.stdout.split(" ", 2)
    return json.loads(document), expected_from(scenario_file, int(pid), int(parent))


@pytest.mark.parametrize("scenario_file", STATIC_SCENARIOS, ids=lambda path: path.stem)
def test_nvidias_python_binding_reads_the_scenario_unchanged(scenario_file):
    read, expected = read_with_pynvml(scenario_file, LD_LIBRARY_PATH=str(SIMULATOR_PATH.parent))
    assert read == expected


INITIALISE_WITH_PYNVML = """
import pynvml as nv
try:
    nv.nvmlInit()
except nv.NVMLError as error:
    print(error.value)
"""
# "gpus" twice: a parser that keeps the last would see no GPU at all.
GPUS_TWICE = ('{"cuda_version": 12020, "driver_version": "535.154.05", "nvml_version": "1", '
              '"gpus": [{"name": "A", "memory": {"total": 8, "free": 8, "used": 0}}], "gpus": []}')


# What the simulator reads at initialisation, refused in one line that names it.
@pytest.mark.parametrize("variable, value, line", [
    ("SIMNVML_TIME", "1e300",
     "SIMNVML_TIME=1e300: expected seconds from 0 to 2147483648"),
    ("SIMNVML_TIME", "-5", "SIMNVML_TIME=-5: expected seconds from 0 to 2147483648"),
    ("SIMNVML_START", "-1e300",
     "SIMNVML_START=-1e300: expected a Unix time from 0 to 4294967295"),
    ("SIMNVML_START", "2026-12-15T12:00",
     "SIMNVML_START=2026-12-15T12:00: expected a Unix time from 0 to 4294967295"),
    ("SIMNVML_SCENARIO", GPUS_TWICE,
     "scenario {path}: scenario: key \"gpus\" given twice"),
], ids=["time-huge", "time-negative", "start-huge", "start-malformed", "key-twice"])
def test_nvml_client_initialising_is_refused_in_one_line(tmp_path, variable, value, line):
    if variable == "SIMNVML_SCENARIO":  # the value is the file's content
        path = tmp_path / "scenario.json"
        path.write_text(value)
        value, line = str(path), line.format(path=path)
    result = run_python(INITIALISE_WITH_PYNVML, LD_LIBRARY_PATH=str(SIMULATOR_PATH.parent),
                        **{variable: value})
    assert (result.stdout, result.stderr) == ("999\n", f"simnvml: {line}\n")


def test_installed_simulator_serves_any_nvml_client(tmp_path):
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(tmp_path), "--component",
                    "simulator"], check=True, capture_output=True)
    library_dir = tmp_path / "lib" / "libquorvel-simnvml"
    assert (library_dir / "libnvidia-ml.so.1").exists()
    assert not (tmp_path / "lib" / "libnvidia-ml.so.1").exists(), "off the default path"
    installed = tmp_path / "share" / "libquorvel-simnvml" / "scenarios"
    assert sorted(path.name for path in installed.glob("*.json")) == \
        [path.name for path in SCENARIOS]
    read, expected = read_with_pynvml(installed / "server-8gpu.json",
                                      LD_LIBRARY_PATH=str(library_dir))
    assert read == expected and len(read["gpus"]) == 8


def test_simulator_exports_only_nvml_and_its_controls_and_unloads():
    symbols = subprocess.run(["readelf", "--dyn-syms", "--wide", str(SIMULATOR_PATH)],
                             check=True, capture_output=True, text=True).stdout.splitlines()
    defined = [fields for fields in map(str.split, symbols)
               if len(fields) >= 8 and fields[0][:-1].isdigit() and fields[6] != "UND"]
    names = {fields[7].split("@")[0] for fields in defined if fields[3] != "SECTION"}
    assert "nvmlDeviceGetUUID" in names and "simnvml_advance_ms" in names
    assert {name for name in names if not name.startswith(("nvml", "simnvml_"))} == set()
    assert not [fields for fields in defined if fields[4] == "UNIQUE"]
    # Nothing keeps dlclose from unloading it.
    result = run_python(
        "import _ctypes, ctypes\n"
        f"handle = ctypes.CDLL({str(SIMULATOR_PATH)!r})._handle\n"
        "_ctypes.dlclose(handle)\n"
        "print('libnvidia-ml' in open('/proc/self/maps').read())\n")
    assert result.stdout == "False\n", result.stderr


# --- Every function a driver's NVML exports ------------------------------------------------

FUNCTION_LIST = REPO / "simnvml" / "nvml_functions.tsv"


def listed_functions():
    rows = [line.split("\t") for line in FUNCTION_LIST.read_text().splitlines()
            if not line.startswith("#")]
    return [name for name, _, _ in rows]


def test_function_list_matches_nvidias_header():
    result = subprocess.run([sys.executable, str(REPO / "scripts" / "nvml_functions.py")],
                            capture_output=True, text=True, timeout=120, check=False)
    assert result.returncode == 0, result.stderr
    declared, listed = result.stdout.splitlines(), FUNCTION_LIST.read_text().splitlines()
    assert declared == listed, (
        "regenerate with scripts/nvml_functions.py: "
        f"new or changed {sorted(set(declared) - set(listed))}, "
        f"gone or changed {sorted(set(listed) - set(declared))}")


def test_every_listed_function_resolves_and_the_private_table_does_not():
    library = ctypes.CDLL(str(SIMULATOR_PATH))
    missing = [name for name in listed_functions() if not hasattr(library, name)]
    assert missing == []
    # nvidia-smi's private way in: no public declaration, so nothing to answer it with.
    assert "nvmlInternalGetExportTable" not in listed_functions()
    assert not hasattr(library, "nvmlInternalGetExportTable")
