"""The project as users get it: a wheel built by the standard tools, installed into a
virtual environment of its own."""

import subprocess
import sys
import zipfile

import pytest

from simulator import REPO, SANITIZED, SIMULATOR_PATH

pytestmark = pytest.mark.skipif(
    SANITIZED, reason="the wheel is built without sanitizers; the plain run covers it")


def dynamic_section(library):
    return subprocess.run(["readelf", "-d", str(library)], check=True, capture_output=True,
                          text=True).stdout


def test_wheel_installs_into_a_fresh_venv_and_finds_nvml_at_run_time(tmp_path):
    subprocess.run([sys.executable, "-m", "build", "--wheel", "--outdir", str(tmp_path / "dist"),
                    str(REPO)], check=True, capture_output=True, timeout=1200)
    (wheel,) = (tmp_path / "dist").glob("libquorvel-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        (module,) = [name for name in names if name.startswith("libquorvel.cpython-311")]
        assert "libquorvel.pyi" in names
        assert not [name for name in names if "nvidia-ml" in name], "NVML is the machine's"
        archive.extract(module, tmp_path)
    section = dynamic_section(tmp_path / module)
    assert "Shared library: [libnvidia-ml.so.1]" in section
    assert "RPATH" not in section and "RUNPATH" not in section

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q", str(wheel)],
                   check=True, capture_output=True, timeout=300)
    code = ("import libquorvel, sys\n"
            "print(libquorvel.__file__.startswith(sys.prefix))\n"
            "print(libquorvel.NvmlWrapper(-1).get_gpu_names())\n")
    result = subprocess.run([str(venv / "bin" / "python"), "-c", code], capture_output=True,
                            text=True, timeout=60, env={"LD_PRELOAD": str(SIMULATOR_PATH)})
    assert result.stdout.splitlines() == [
        "True", "['NVIDIA A100-SXM4-80GB', 'NVIDIA A100-SXM4-80GB', 'NVIDIA RTX A6000']"], \
        result.stderr
    # Without the simulator in front there is no NVML at all here.
    assert "libnvidia-ml.so.1" in subprocess.run(
        [str(venv / "bin" / "python"), "-c", "import libquorvel"], capture_output=True,
        text=True, timeout=60, env={}).stderr
