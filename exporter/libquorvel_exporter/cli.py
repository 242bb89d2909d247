"""libquorvel-exporter: serves this node's GPUs to Prometheus.

    libquorvel-exporter                                 # 127.0.0.1:9400
    libquorvel-exporter --host 0.0.0.0 --hostname "$NODE_NAME" --process-metrics
"""

import argparse
import asyncio
import logging
import math
import signal
import socket
import sys

from libquorvel_exporter.metrics import EnergyCounters, ProcessLimits
from libquorvel_exporter.sampling import Sampler
from libquorvel_exporter.server import MetricsServer


def seconds(minimum, inclusive):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
        if not math.isfinite(value) or value < minimum or (value == minimum and not inclusive):
            bound = f">= {minimum:g}" if inclusive else f"> {minimum:g}"
            raise argparse.ArgumentTypeError(f"must be a finite number {bound}, not {text}")
        return value

    return parse


def count(minimum, maximum):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if not minimum <= value <= maximum:
            raise argparse.ArgumentTypeError(f"must be from {minimum} to {maximum}, not {text}")
        return value

    return parse


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="libquorvel-exporter", description=__doc__.splitlines()[0],
        formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=count(0, 65535), default=9400, help="port to listen on")
    parser.add_argument("--hostname", default=socket.gethostname(),
                        help="the Hostname label (in Kubernetes: the node's name)")
    parser.add_argument("--timeout", type=seconds(0, False), default=5.0,
                        help="seconds a sample may take before it is abandoned")
    parser.add_argument("--max-age", type=seconds(0, True), default=0.0,
                        help="serve a sample younger than this instead of taking a new one")
    parser.add_argument("--rediscover", type=seconds(0, False), default=60.0,
                        help="seconds between recounts of the GPUs")
    parser.add_argument("--process-metrics", action="store_true",
                        help="publish libquorvel_process_gpu_memory_bytes per process")
    parser.add_argument("--process-command-label", action="store_true",
                        help="with --process-metrics, label processes with their command line "
                             "(arguments may hold secrets)")
    parser.add_argument("--max-process-series", type=count(0, 100000), default=100,
                        help="at most this many process series per scrape")
    parser.add_argument("--max-connections", type=count(1, 100000), default=1024,
                        help="open connections at most; more are closed at once")
    parser.add_argument("--request-timeout", type=seconds(0, False), default=10.0,
                        help="seconds a client has to send its request and read the reply")
    args = parser.parse_args(argv)
    if args.process_command_label and not args.process_metrics:
        parser.error("--process-command-label needs --process-metrics")
    return args


class State:
    """What lives across scrapes besides the sampler."""

    def __init__(self, args):
        self.hostname = args.hostname
        self.energy = EnergyCounters()
        self.processes = ProcessLimits(args.process_metrics, args.process_command_label,
                                       args.max_process_series)


async def run(args):
    sampler = Sampler(args.timeout, args.max_age, args.rediscover)
    server = MetricsServer(sampler, State(args), args.max_connections, args.request_timeout)
    serving = asyncio.ensure_future(server.serve(args.host, args.port))
    # A service manager's SIGTERM ends the sampling process too.
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, serving.cancel)
    try:
        await serving
    except asyncio.CancelledError:
        pass
    finally:
        await sampler.close()


def main(argv=None):
    args = parse_arguments(argv)
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(levelname)s %(message)s")
    try:
        asyncio.run(run(args))
    except KeyboardInterrupt:
        pass
    except OSError as error:
        logging.error("cannot serve on %s:%d: %s", args.host, args.port, error)
        return 1
    return 0
