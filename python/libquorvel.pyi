"""Python binding of libquorvel"""

import datetime
from typing import Dict, List, Tuple

class NvmlWrapper:
    def __init__(self, arg0: int, /) -> None: ...
    def query(self, arg0: bool, /) -> None:
        """query GPU infos"""
    def get_cuda_version(self) -> str:
        """get cuda version"""
    def get_driver_version(self) -> str:
        """get driver version"""
    def get_nvml_version(self) -> str:
        """get nvml version"""
    def get_timestamp(self) -> datetime.datetime:
        """get timestamp"""
    def get_gpu_names(self) -> List[str]:
        """get gpu names"""
    def get_utilizations(self) -> List[Dict[str, int]]:
        """get utilization info"""
    def get_memories(self) -> List[Dict[str, int]]:
        """get memory info"""
    def get_clocks(self) -> List[Dict[str, int]]:
        """get clock info"""
    def get_powers(self) -> List[Dict[str, float]]:
        """get power info"""
    def get_temperatures(self) -> List[Dict[str, int]]:
        """get temperature info"""
    def get_fan_speeds(self) -> List[Dict[str, int]]:
        """get fan speed info"""
    def get_compute_procs(self) -> List[List[Tuple[str, int, int]]]:
        """get compute procs info"""
    def get_graphics_procs(self) -> List[List[Tuple[str, int, int]]]:
        """get graphics procs info"""
