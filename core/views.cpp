#include "views.h"

namespace quorvel {

namespace {

constexpr double kMilli = 0.001;

template <typename Result, typename Convert>
std::vector<Result> per_device(const NvmlWrapper& sampler, Convert convert) {
  std::vector<Result> result;
  result.reserve(sampler.devices().size());
  for (const DeviceSnapshot& device : sampler.devices()) {
    result.push_back(convert(device));
  }
  return result;
}

std::vector<ProcessTuple> to_tuples(const std::vector<ProcessEntry>& entries) {
  std::vector<ProcessTuple> tuples;
  tuples.reserve(entries.size());
  for (const ProcessEntry& entry : entries) {
    // The same 64 bits read as signed: the all-ones marker becomes -1.
    tuples.emplace_back(entry.command, entry.pid, static_cast<std::int64_t>(entry.used_memory));
  }
  return tuples;
}

}  // namespace

NvmlWrapper::Clock::time_point get_timestamp(const NvmlWrapper& sampler) {
  return sampler.timestamp();
}

std::string get_cuda_version(const NvmlWrapper& sampler) {
  // Signed arithmetic throughout: truncation toward zero, and a negative value keeps its sign.
  const std::int32_t version = sampler.cuda_version();
  return std::to_string(version / 1000) + "." + std::to_string((version % 1000) / 10);
}

std::string get_driver_version(const NvmlWrapper& sampler) { return sampler.driver_version(); }

std::string get_nvml_version(const NvmlWrapper& sampler) { return sampler.nvml_version(); }

std::vector<std::string> get_gpu_names(const NvmlWrapper& sampler) {
  return per_device<std::string>(sampler, [](const DeviceSnapshot& d) { return d.name; });
}

// Each map below lists its values in the order of its keys.

std::vector<UtilizationMap> get_utilizations(const NvmlWrapper& sampler) {
  return per_device<UtilizationMap>(sampler, [](const DeviceSnapshot& d) {
    return UtilizationMap{{d.utilization.gpu, d.utilization.memory}};
  });
}

std::vector<MemoryMap> get_memories(const NvmlWrapper& sampler) {
  return per_device<MemoryMap>(sampler, [](const DeviceSnapshot& d) {
    return MemoryMap{{d.memory_info.free, d.memory_info.total, d.memory_info.used}};
  });
}

std::vector<ClockMap> get_clocks(const NvmlWrapper& sampler) {
  return per_device<ClockMap>(sampler, [](const DeviceSnapshot& d) {
    return ClockMap{{d.graphics_clock, d.memory_clock, d.sm_clock, d.video_clock}};
  });
}

std::vector<PowerMap> get_powers(const NvmlWrapper& sampler) {
  // Multiplied by 0.001 rather than divided by 1000: the doubles differ for many
  // inputs, and callers compare against the product. Energy converts as unsigned.
  return per_device<PowerMap>(sampler, [](const DeviceSnapshot& d) {
    return PowerMap{{static_cast<double>(d.total_energy) * kMilli,
                     static_cast<double>(d.power_limit) * kMilli,
                     static_cast<double>(d.power_usage) * kMilli}};
  });
}

std::vector<TemperatureMap> get_temperatures(const NvmlWrapper& sampler) {
  return per_device<TemperatureMap>(sampler, [](const DeviceSnapshot& d) {
    return TemperatureMap{{d.temperature, d.shutdown_temperature, d.slowdown_temperature}};
  });
}

std::vector<FanSpeedMap> get_fan_speeds(const NvmlWrapper& sampler) {
  return per_device<FanSpeedMap>(
      sampler, [](const DeviceSnapshot& d) { return FanSpeedMap{{d.fan_speed}}; });
}

std::vector<std::vector<ProcessTuple>> get_compute_procs(const NvmlWrapper& sampler) {
  return per_device<std::vector<ProcessTuple>>(
      sampler, [](const DeviceSnapshot& d) { return to_tuples(d.compute_procs); });
}

std::vector<std::vector<ProcessTuple>> get_graphics_procs(const NvmlWrapper& sampler) {
  return per_device<std::vector<ProcessTuple>>(
      sampler, [](const DeviceSnapshot& d) { return to_tuples(d.graphics_procs); });
}

}  // namespace quorvel
