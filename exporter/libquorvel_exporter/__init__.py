"""A Prometheus exporter for the GPUs of one node, sampled with libquorvel's Monitor.

Readings carry the names, units and labels of NVIDIA's DCGM exporter. Collection runs
in the background, in a process of its own so that a driver call that hangs costs
only that process; scrapes are answered at once from the latest collection.
"""
