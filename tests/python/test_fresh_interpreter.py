"""What needs an interpreter of its own: loading, the version check, the clock."""

import calendar

import pytest

from simulator import PRELOAD_DIR, SIMULATOR_PATH, run_python

FAKE_VERSION = PRELOAD_DIR / "libfake_python_version.so"
FAKE_CLOCK = PRELOAD_DIR / "libfake_clock.so"


def test_import_without_nvml_is_the_loaders_import_error():
    result = run_python("import libquorvel\n")
    assert result.returncode != 0
    assert "ImportError: libnvidia-ml.so.1: cannot open shared object file" in result.stderr


def test_import_calls_no_nvml_function():
    result = run_python(
        "import ctypes, libquorvel\n"
        "sim = ctypes.CDLL('libnvidia-ml.so.1')\n"
        "sim.simnvml_call_count.restype = ctypes.c_ulonglong\n"
        "print(sim.simnvml_call_count(b'nvmlInitWithFlags'), sim.simnvml_init_count())\n",
        preload=[SIMULATOR_PATH])
    assert result.stdout == "0 0\n", result.stderr


@pytest.mark.parametrize("version", [
    "3.10.4 (main, Jan  1 2026, 00:00:00) [GCC 12.2.0]",
    "3.12.1 (main, Jan  1 2026, 00:00:00) [GCC 12.2.0]",
    "3.110.0 (hypothetical)",
    "3.1",
])
def test_other_interpreter_versions_are_refused(version):
    result = run_python("import libquorvel\n", preload=[SIMULATOR_PATH, FAKE_VERSION],
                        QUORVEL_TEST_PYTHON_VERSION=version)
    assert result.returncode != 0
    assert result.stderr.rstrip().endswith(
        "ImportError: Python version mismatch: module was compiled for Python 3.11, but the "
        f"interpreter version is incompatible: {version}."), result.stderr


@pytest.mark.parametrize("version", ["3.11.9 (main, Jan  1 2026) [GCC 12.2.0]", "3.11+"])
def test_any_3_11_release_is_accepted(version):
    result = run_python("import libquorvel; print(libquorvel.NvmlWrapper.__name__)\n",
                        preload=[SIMULATOR_PATH, FAKE_VERSION],
                        QUORVEL_TEST_PYTHON_VERSION=version)
    assert result.stdout == "NvmlWrapper\n", result.stderr


# 2026-03-14 12:34:56.789123999 UTC
INSTANT_NS = calendar.timegm((2026, 3, 14, 12, 34, 56)) * 10**9 + 789_123_999


@pytest.mark.parametrize("zone, expected", [
    ("UTC0", "2026-03-14T12:34:56.789123 None"),
    ("IST-5:30", "2026-03-14T18:04:56.789123 None"),  # microseconds cut, never rounded
])
def test_timestamp_is_naive_local_time_in_the_zone_in_force(zone, expected):
    result = run_python(
        "import libquorvel\n"
        "stamp = libquorvel.NvmlWrapper(-1).get_timestamp()\n"
        "print(stamp.isoformat(), stamp.tzinfo)\n",
        preload=[SIMULATOR_PATH, FAKE_CLOCK], TZ=zone, QUORVEL_TEST_REALTIME_NS=str(INSTANT_NS))
    assert result.stdout == expected + "\n", result.stderr


METHODS = [("query", "True"), *[(name, "") for name in (
    "get_cuda_version", "get_driver_version", "get_nvml_version", "get_timestamp",
    "get_gpu_names", "get_utilizations", "get_memories", "get_clocks", "get_powers",
    "get_temperatures", "get_fan_speeds", "get_compute_procs", "get_graphics_procs")]]


@pytest.mark.parametrize("method, argument", METHODS, ids=[name for name, _ in METHODS])
def test_instance_whose_init_never_ran_refuses_every_method(method, argument):
    # Before the mend the views read uninitialised memory and query crashed.
    result = run_python(
        "import libquorvel\n"
        "bare = libquorvel.NvmlWrapper.__new__(libquorvel.NvmlWrapper)\n"
        "try:\n"
        f"    bare.{method}({argument})\n"
        "except TypeError as error:\n"
        "    print(error)\n"
        "bare.__init__(-1)\n"
        "print(len(bare.get_gpu_names()))\n",
        preload=[SIMULATOR_PATH])
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("libquorvel.NvmlWrapper instance is not initialized: its __init__() "
                             "was never called\n3\n")
