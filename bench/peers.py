"""One full sample of the same simulated 8-GPU machine, with 0 and with 4 processes
per GPU, by libquorvel and by the tools users pick today, in one run:

- libquorvel: query(False) and the thirteen views;
- gpustat: new_query();
- nvitop: a snapshot of every device and of its processes.

Each runs in this process against the same simulated NVML. The processes are real
(this process), so each tool names them its own way: libquorvel runs `ps` per
process, gpustat and nvitop read /proc through psutil.

    make bench-peers           # or: python bench/peers.py, with the simulator in front
"""

import json
import os

import gpustat
from nvitop import Device, GpuProcess

import libquorvel
# From the main bench: its simulator set-up (time stands still), the views and the timer.
from run import VIEWS, seconds_per_call, speed_text, use_scenario


def use_machine(pids_per_gpu):
    """The shipped 8-GPU server, GPU i running the compute processes pids_per_gpu[i]."""
    with open(os.path.join(os.path.dirname(__file__), "..", "simnvml", "scenarios",
                           "server-8gpu.json")) as file:
        scenario = json.load(file)
    for gpu, pids in zip(scenario["gpus"], pids_per_gpu):
        gpu["compute_processes"] = [{"pid": pid, "used_memory": 1 << 30} for pid in pids]
        gpu["graphics_processes"] = []
    use_scenario(scenario)


def libquorvel_sample(sampler):
    sampler.query(False)
    return [getattr(sampler, view)() for view in VIEWS]


def nvitop_sample():
    devices = Device.all()
    snapshots = [device.as_snapshot() for device in devices]
    processes = [process for device in devices for process in device.processes().values()]
    return snapshots, GpuProcess.take_snapshots(processes, failsafe=True)


def main():
    print("one full sample of 8 simulated GPUs; no row has a target\n")
    print(f"{'processes per GPU':>18} {'libquorvel':>12} {'gpustat':>12} {'libquorvel is':>17} "
          f"{'nvitop':>12} {'libquorvel is':>17}")
    for processes in (0, 4):
        use_machine([["self"] * processes] * 8)
        sampler = libquorvel.NvmlWrapper(-1)
        ours = seconds_per_call(lambda s=sampler: libquorvel_sample(s))
        theirs_gpustat = seconds_per_call(gpustat.new_query)
        theirs_nvitop = seconds_per_call(nvitop_sample)
        sampler = None
        print(f"{processes:>18} {ours * 1e3:9.3f} ms {theirs_gpustat * 1e3:9.3f} ms "
              f"{speed_text(ours, theirs_gpustat):>17} {theirs_nvitop * 1e3:9.3f} ms "
              f"{speed_text(ours, theirs_nvitop):>17} no target", flush=True)


if __name__ == "__main__":
    main()
