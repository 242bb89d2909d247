"""The demo, run as a user runs it, on the simulator's built-in GPUs."""

import sys

from simulator import REPO, SIMULATOR_PATH, run_interpreter, run_python

DEMO = REPO / "examples" / "gpu_table.py"


def run_demo(*arguments):
    return run_interpreter([str(DEMO), *arguments], preload=[SIMULATOR_PATH], COLUMNS="4096")


def test_prints_every_gpu_and_real_processes():
    result = run_demo()
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("Sampled ") and "Driver 535.154.05" in lines[0]
    assert "CUDA 12.2" in lines[0]
    gpu_rows = [line for line in lines if "NVIDIA" in line]
    assert [row.split()[0] for row in gpu_rows] == ["0", "1", "2"]
    assert "312 W / 400 W" in gpu_rows[0]
    # The built-in scenario runs the demo itself on GPU 0 and its parent on GPU 2.
    own = [line for line in lines if line.split()[:2] == ["0", "compute"]]
    assert len(own) == 1 and sys.executable in own[0]
    assert any(line.split()[:2] == ["2", "graphics"] for line in lines)


def test_one_gpu_refreshed_a_given_number_of_times():
    result = run_demo("--gpu", "2", "--interval", "0.01", "--count", "3")
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("Sampled ") == 3
    assert result.stdout.count("NVIDIA RTX A6000") == 3
    assert "A100" not in result.stdout


def test_reports_nvml_failure_and_exits_nonzero():
    driver_not_loaded = 9
    result = run_python(
        "import ctypes, runpy, sys\n"
        "sim = ctypes.CDLL('libnvidia-ml.so.1')\n"
        f"sim.simnvml_inject_fault(b'nvmlInitWithFlags', -1, -1, 0, {driver_not_loaded})\n"
        f"sys.argv = [{str(DEMO)!r}]\n"
        f"runpy.run_path({str(DEMO)!r}, run_name='__main__')\n",
        preload=[SIMULATOR_PATH])
    assert result.returncode == 1
    assert result.stderr == "gpu_table: Failed to initialize nvml: Driver Not Loaded\n"
