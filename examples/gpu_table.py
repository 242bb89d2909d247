"""Prints the state of every GPU and its processes, once or every few seconds.

    python examples/gpu_table.py                            # all GPUs, once
    python examples/gpu_table.py --gpu 0                    # GPU 0 only
    python examples/gpu_table.py --interval 2               # refresh every 2 s until Ctrl-C
    python examples/gpu_table.py --interval 1 --count 10    # ten samples, a second apart

The tables fit the terminal (80 columns and up): narrower terminals get fewer
columns, never wrapped lines. Uses nothing but libquorvel's public API.
"""

import argparse
import math
import shutil
import sys
import time

from libquorvel import NvmlWrapper

MIB = 1024 * 1024
MIN_WIDTH = 80


def positive_seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError(f"must be a number of seconds above 0, not {text}")
    return value


def at_least_one(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {text}")
    return value


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gpu", type=int, default=-1,
                        help="index of the one GPU to show (default: all)")
    parser.add_argument("--interval", type=positive_seconds,
                        help="seconds between samples (default: one sample)")
    parser.add_argument("--count", type=at_least_one,
                        help="stop after this many samples (needs --interval; default: no limit)")
    args = parser.parse_args(argv)
    if args.count is not None and args.interval is None:
        parser.error("--count needs --interval")
    return args


class Style:
    """Bars in block characters where the output can show them, '#' where it cannot."""

    def __init__(self, stream):
        encoding = (getattr(stream, "encoding", None) or "ascii").lower()
        self.full, self.empty = ("█", "░") if "utf" in encoding else ("#", "-")

    def bar(self, percent, width):
        filled = round(max(0, min(100, percent)) * width / 100)
        return self.full * filled + self.empty * (width - filled)


# A column: heading, width, alignment, how to fill it from one GPU, and its rank:
# when the terminal is too narrow, the highest rank goes first.
def gpu_columns(style, wide):
    bar = 10 if wide else 0
    with_bar = bar + 1 if bar else 0  # the bar and its blank

    def barred(percent, text):
        return f"{style.bar(percent, bar)} {text}" if bar else text

    def percent(value):
        return barred(value, f"{value:3d}%")

    def memory(reading):
        used, total = reading["used"] // MIB, reading["total"] // MIB
        return barred(100 * used / total if total else 0, f"{used:>6} / {total:>6} MiB")

    columns = [
        ("GPU", 3, ">", lambda g: g["index"], 0),
        ("Name", 20, "<", lambda g: g["name"].removeprefix("NVIDIA "), 0),
        ("GPU busy", 4 + with_bar, ">", lambda g: percent(g["util"]["gpu"]), 0),
        ("Mem busy", 4 + with_bar, ">", lambda g: percent(g["util"]["memory"]), 3),
        ("Memory used / total", 19 + with_bar, ">", lambda g: memory(g["memory"]), 0),
        ("Power / limit", 13, ">",
         lambda g: f"{g['power']['usage']:.0f} / {g['power']['limit']:.0f} W", 1),
        ("Temp", 5, ">", lambda g: f"{g['temp']['board']} C", 0),
        ("Slow/shut", 9, ">",
         lambda g: f"{g['temp']['thresh_slowdown']}/{g['temp']['thresh_shutdown']} C", 4),
        ("Fan", 4, ">", lambda g: f"{g['fan']['speed']}%", 2),
        ("Clocks gr/sm/mem/vid MHz", 24, ">",
         lambda g: "/".join(str(g["clocks"][k]) for k in ("graphics", "sm", "memory", "video")), 5),
        ("Energy", 11, ">", lambda g: f"{g['power']['energy'] / 1000:.1f} kJ", 6),
    ]
    # Every heading shows whole.
    return [(h, max(w, len(h)), a, f, r) for h, w, a, f, r in columns]


def fit(columns, width):
    """Drops columns by rank, then narrows the name, until a row fits `width`."""
    columns = list(columns)

    def row_width(cols):
        return sum(w for _, w, _, _, _ in cols) + 2 * (len(cols) - 1)

    while row_width(columns) > width and any(rank for *_, rank in columns):
        worst = max(range(len(columns)), key=lambda i: columns[i][4])
        del columns[worst]
    spare = width - row_width(columns)
    if spare < 0:
        columns = [(h, max(10, w + spare) if h == "Name" else w, a, f, r)
                   for h, w, a, f, r in columns]
    return columns


def cell(text, width, align):
    text = str(text)
    if len(text) > width:
        text = text[:width - 1] + "~"
    return f"{text:{align}{width}}"


def render_row(columns, cells, width):
    line = "  ".join(cell(text, w, a) for (_, w, a, _, _), text in zip(columns, cells))
    return line.rstrip()[:width]


def gpu_lines(sampler, labels, style, width):
    gpus = [dict(index=index, name=name, util=util, memory=memory, clocks=clocks, power=power,
                 temp=temp, fan=fan)
            for index, name, util, memory, clocks, power, temp, fan in zip(
                labels, sampler.get_gpu_names(), sampler.get_utilizations(),
                sampler.get_memories(), sampler.get_clocks(), sampler.get_powers(),
                sampler.get_temperatures(), sampler.get_fan_speeds())]
    columns = fit(gpu_columns(style, wide=width >= 120), width)
    lines = [render_row(columns, [heading for heading, *_ in columns], width)]
    lines += [render_row(columns, [read(gpu) for _, _, _, read, _ in columns], width)
              for gpu in gpus]
    return lines if gpus else [*lines, "  (no GPU)"]


def process_lines(sampler, labels, width):
    rows = []
    for kind, per_gpu in (("compute", sampler.get_compute_procs()),
                          ("graphics", sampler.get_graphics_procs())):
        for label, processes in zip(labels, per_gpu):
            for command, pid, used in processes:
                memory = "N/A" if used < 0 else f"{used // MIB} MiB"
                rows.append((label, kind, pid, memory, command.rstrip("\n")))
    fixed = [("GPU", 3, ">"), ("Type", 8, "<"), ("PID", 8, ">"), ("GPU memory", 11, ">")]
    command_width = max(10, width - sum(w for _, w, _ in fixed) - 2 * len(fixed))
    columns = [(h, w, a, None, 0) for h, w, a in [*fixed, ("Command", command_width, "<")]]
    lines = [render_row(columns, [heading for heading, *_ in columns], width)]
    lines += [render_row(columns, row, width) for row in sorted(rows, key=lambda r: r[:2])]
    return lines if rows else [*lines, "  (no process)"]


def render(sampler, labels, style, width):
    stamp = sampler.get_timestamp().isoformat(sep=" ", timespec="seconds")
    header = (f"{stamp}  Driver {sampler.get_driver_version()}  "
              f"CUDA {sampler.get_cuda_version()}  NVML {sampler.get_nvml_version()}")
    return "\n".join([header[:width], "", *gpu_lines(sampler, labels, style, width), "",
                      *process_lines(sampler, labels, width)])


def open_sampler(requested):
    """The sampler, the real index of each GPU it samples, and a note when the
    requested GPU is not there and every GPU is shown instead."""
    every = NvmlWrapper(-1)
    count = len(every.get_gpu_names())
    if 0 <= requested < count:
        return NvmlWrapper(requested), [requested], None
    note = None
    if requested != -1:
        note = f"gpu_table: there is no GPU {requested} (GPUs: {count}); showing every GPU"
    return every, list(range(count)), note


def main(argv=None):
    args = parse_arguments(argv)
    try:
        sampler, labels, note = open_sampler(args.gpu)
    except RuntimeError as error:
        print(f"gpu_table: {error}", file=sys.stderr)
        return 1
    if note:
        print(note, file=sys.stderr)

    style = Style(sys.stdout)
    in_place = sys.stdout.isatty() and args.interval is not None
    samples = 1
    try:
        while True:
            width = max(MIN_WIDTH, shutil.get_terminal_size().columns)
            frame = render(sampler, labels, style, width)
            # In a terminal the frame is redrawn where it stands; piped, frames follow
            # one another with a blank line between them.
            print("\033[H\033[J" + frame if in_place else frame, flush=True)
            if args.interval is None or (args.count and samples >= args.count):
                return 0
            time.sleep(args.interval)
            try:
                sampler.query(False)
            except RuntimeError as error:
                print(f"gpu_table: {error} (showing what was sampled)", file=sys.stderr)
            samples += 1
            if not in_place:
                print()
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
