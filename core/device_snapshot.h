// The readings of one GPU taken by one sampling pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nvml_interface.h"
#include "processes.h"

namespace quorvel {

// Every number keeps NVML's unit and is 0 when its reading failed and was tolerated.
struct DeviceSnapshot {
  std::string name;
  nvmlUtilization_t utilization{};   // percent
  nvmlMemory_t memory_info{};        // bytes
  std::uint32_t graphics_clock = 0;  // MHz
  std::uint32_t sm_clock = 0;
  std::uint32_t memory_clock = 0;
  std::uint32_t video_clock = 0;
  std::uint32_t power_usage = 0;  // milliwatts
  std::uint32_t power_limit = 0;
  std::uint64_t total_energy = 0;  // millijoules
  std::uint32_t temperature = 0;   // degrees Celsius
  std::uint32_t shutdown_temperature = 0;
  std::uint32_t slowdown_temperature = 0;
  std::uint32_t fan_speed = 0;  // percent
  std::vector<ProcessEntry> compute_procs;
  std::vector<ProcessEntry> graphics_procs;
};

// Samples GPU `index` of an initialised NVML. The handle, name, memory and the
// second process-list calls are fatal; every other reading is tolerated.
DeviceSnapshot sample_device(std::uint32_t index);

}  // namespace quorvel
