"""Prints the state of every GPU and its processes, once or every few seconds.

    python examples/gpu_table.py                 # all GPUs, once
    python examples/gpu_table.py --gpu 0         # GPU 0 only
    python examples/gpu_table.py --interval 2    # refresh every 2 s until Ctrl-C

Uses nothing but libquorvel's public API.
"""

import argparse
import sys
import time

from libquorvel import NvmlWrapper

MIB = 1024 * 1024
GPU_COLUMNS = [
    # heading, width, alignment
    ("GPU", 3, ">"), ("Name", 24, "<"), ("Util", 5, ">"), ("Mem", 5, ">"),
    ("Memory used / total", 21, ">"), ("Clocks gr/sm/mem/vid MHz", 24, ">"),
    ("Power / limit", 15, ">"), ("Energy", 11, ">"), ("Temp (slow/shut)", 17, ">"),
    ("Fan", 4, ">"),
]
PROCESS_COLUMNS = [
    ("GPU", 3, ">"), ("Type", 8, "<"), ("PID", 8, ">"), ("GPU memory", 11, ">"),
    ("Command", 0, "<"),
]


def row(columns, cells):
    return "  ".join(f"{cell:{align}{width}}" for (_, width, align), cell in zip(columns, cells))


def heading(columns):
    return row(columns, [title for title, _, _ in columns]).rstrip()


def gpu_rows(sampler, first_index):
    rows = zip(sampler.get_gpu_names(), sampler.get_utilizations(), sampler.get_memories(),
               sampler.get_clocks(), sampler.get_powers(), sampler.get_temperatures(),
               sampler.get_fan_speeds())
    for offset, (name, util, memory, clocks, power, temp, fan) in enumerate(rows):
        yield row(GPU_COLUMNS, [
            first_index + offset,
            name[:24],
            f"{util['gpu']}%",
            f"{util['memory']}%",
            f"{memory['used'] // MIB} / {memory['total'] // MIB} MiB",
            f"{clocks['graphics']}/{clocks['sm']}/{clocks['memory']}/{clocks['video']}",
            f"{power['usage']:.0f} W / {power['limit']:.0f} W",
            f"{power['energy'] / 1000:.1f} kJ",
            f"{temp['board']} C ({temp['thresh_slowdown']}/{temp['thresh_shutdown']})",
            f"{fan['speed']}%",
        ])


def process_rows(sampler, first_index):
    kinds = (("compute", sampler.get_compute_procs()), ("graphics", sampler.get_graphics_procs()))
    rows = []
    for kind, per_gpu in kinds:
        for offset, processes in enumerate(per_gpu):
            for command, pid, used in processes:
                memory = "N/A" if used < 0 else f"{used // MIB} MiB"
                rows.append((first_index + offset, kind, pid, memory, command.rstrip("\n")))
    return [row(PROCESS_COLUMNS, cells) for cells in sorted(rows, key=lambda r: (r[0], r[1]))]


def render(sampler, first_index):
    stamp = sampler.get_timestamp().isoformat(sep=" ", timespec="milliseconds")
    lines = [
        f"Sampled {stamp}   Driver {sampler.get_driver_version()}   "
        f"CUDA {sampler.get_cuda_version()}   NVML {sampler.get_nvml_version()}",
        "",
        heading(GPU_COLUMNS),
        *gpu_rows(sampler, first_index),
    ]
    if not sampler.get_gpu_names():
        lines.append("  (no GPU)")
    processes = process_rows(sampler, first_index)
    lines += ["", heading(PROCESS_COLUMNS), *(processes or ["  (no process)"])]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gpu", type=int, default=-1,
                        help="index of the one GPU to show (default: all)")
    parser.add_argument("--interval", type=float, default=0,
                        help="seconds between refreshes (default: print once)")
    parser.add_argument("--count", type=int, default=0,
                        help="stop after this many samples (default: no limit with --interval)")
    args = parser.parse_args(argv)

    try:
        sampler = NvmlWrapper(args.gpu)
    except RuntimeError as error:
        print(f"gpu_table: {error}", file=sys.stderr)
        return 1
    # The constructor falls back to all GPUs for an index it does not have.
    single = len(sampler.get_gpu_names()) == 1 and args.gpu >= 0
    first_index = args.gpu if single else 0

    samples = 1
    interactive = sys.stdout.isatty()
    try:
        while True:
            if interactive and args.interval:
                print("\033[H\033[2J", end="")
            print(render(sampler, first_index), flush=True)
            if not args.interval or (args.count and samples >= args.count):
                return 0
            time.sleep(args.interval)
            try:
                sampler.query(False)
            except RuntimeError as error:
                print(f"gpu_table: {error} (showing what was sampled)", file=sys.stderr)
            samples += 1
            print()
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
