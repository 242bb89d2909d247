"""A Prometheus exporter for the GPUs of one node, sampled with libquorvel.

Readings carry the names, units and labels of NVIDIA's DCGM exporter. Sampling runs
in a process of its own, one NVML session per GPU, so that a lost GPU, a hung `ps`
or a failing view costs only what it touches; the HTTP side answers every scrape in
bounded time from the last good sample.
"""
