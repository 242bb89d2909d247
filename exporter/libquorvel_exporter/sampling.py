"""The HTTP side's view of the sampling process: one sample at a time, shared by
every scrape that waits for it, abandoned after `timeout` seconds together with
its process, which the next sample replaces."""

import asyncio
import json
import logging
import math
import os
import signal
import sys
import time

LOG = logging.getLogger("libquorvel_exporter")
REPLY_LIMIT = 64 * 1024 * 1024  # a snapshot of hundreds of processes is well below


def sampler_environment(environment):
    """The sampling process's environment. `ps` and the shell are looked up through
    PATH, where an empty or relative entry means the current directory: only
    absolute entries stay. COLUMNS keeps `ps` from cutting command lines at a width."""
    safe = dict(environment)
    entries = [entry for entry in environment.get("PATH", "").split(":")
               if entry.startswith("/")]
    safe["PATH"] = ":".join(entries) or "/usr/bin:/bin"
    safe["COLUMNS"] = "4096"
    safe["PYTHONUNBUFFERED"] = "1"
    return safe


class Status:
    def __init__(self, fresh, age, errors):
        self.fresh = fresh
        self.age = age
        self.errors = errors


class Sampler:
    def __init__(self, timeout, max_age, rediscover):
        self.timeout = timeout
        self.max_age = max_age
        self.rediscover = rediscover
        self.process = None
        self.stderr_reader = None  # held: the loop keeps only weak references to tasks
        self.in_flight = None
        self.last = None  # the last good snapshot
        self.last_at = -math.inf  # its time.monotonic()
        self.errors = 0

    async def current(self):
        """The snapshot to serve and its status; waits at most `timeout` for a new one.
        It is fresh when taken for this scrape, or younger than max_age."""
        asked_at = time.monotonic()
        if self.last is None or asked_at - self.last_at > self.max_age:
            if self.in_flight is None:
                self.in_flight = asyncio.ensure_future(self._sample())
            try:
                await asyncio.shield(self.in_flight)
            except Exception:  # noqa: BLE001 (logged where it happened; the last sample stands)
                pass
        if self.last is None:
            return None, Status(False, math.nan, self.errors)
        age = time.monotonic() - self.last_at
        fresh = self.last_at >= asked_at or age <= self.max_age
        return self.last, Status(fresh, age, self.errors)

    async def _sample(self):
        try:
            snapshot = await self._ask()
            if snapshot["count"] is None:
                raise RuntimeError(f"no GPU could be counted: {snapshot['error']}")
            self.last, self.last_at = snapshot, time.monotonic()
            return snapshot
        except Exception as error:
            self.errors += 1
            LOG.warning("GPU sample failed: %s", error)
            raise
        finally:
            self.in_flight = None

    async def _ask(self):
        if self.process is None or self.process.returncode is not None:
            await self._start()
        try:
            self.process.stdin.write(b"sample\n")
            await self.process.stdin.drain()
            line = await asyncio.wait_for(self.process.stdout.readline(), self.timeout)
        except TimeoutError:
            await self._stop()
            raise RuntimeError(f"no sample within {self.timeout:g} s; sampler replaced") from None
        except (ConnectionError, OSError) as error:
            await self._stop()
            raise RuntimeError(f"sampler failed: {error}") from None
        if not line:
            await self._stop()
            raise RuntimeError("sampler exited")
        return json.loads(line)

    async def _start(self):
        self.process = await asyncio.create_subprocess_exec(
            sys.executable, "-m", "libquorvel_exporter.worker", str(self.rediscover),
            stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE, start_new_session=True, limit=REPLY_LIMIT,
            env=sampler_environment(os.environ))
        self.stderr_reader = asyncio.ensure_future(self._log_stderr(self.process))

    async def _stop(self):
        """Ends the sampling process and whatever it started (a hung `ps`, its shell)."""
        process, self.process = self.process, None
        if process is None:
            return
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            await asyncio.wait_for(process.wait(), 5)
        except TimeoutError:
            LOG.warning("sampler %d does not exit (stuck in the kernel?)", process.pid)

    @staticmethod
    async def _log_stderr(process):
        # What the sampler or a `ps` writes to stderr goes to the log, marked.
        async for line in process.stderr:
            LOG.warning("sampler: %s", line.decode(errors="replace").rstrip())

    async def close(self):
        await self._stop()
