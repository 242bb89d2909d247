// Read-only views of a sampler's stored sample. Each builds a new value and never
// calls NVML.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nvml_wrapper.h"

namespace quorvel {

template <std::size_t Size>
constexpr bool keys_ascending(const std::array<std::string_view, Size>& keys) {
  for (std::size_t i = 1; i < Size; ++i) {
    if (!(keys[i - 1] < keys[i])) {
      return false;
    }
  }
  return true;
}

// A per-GPU map from key to reading. The keys are fixed per kind of reading and
// held in ascending bytewise order, so the values sit in an array in that order.
template <typename Value, typename Keys>
struct ReadingMap {
  static constexpr auto& keys = Keys::names;
  static_assert(keys_ascending(Keys::names), "reading keys must be in bytewise order");

  std::array<Value, Keys::names.size()> values{};

  const Value& at(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) {
        return values[i];
      }
    }
    throw std::out_of_range("no reading named " + std::string(key));
  }
};

struct UtilizationKeys {
  static constexpr std::array<std::string_view, 2> names{"gpu", "memory"};
};
struct MemoryKeys {
  static constexpr std::array<std::string_view, 3> names{"free", "total", "used"};
};
struct ClockKeys {
  static constexpr std::array<std::string_view, 4> names{"graphics", "memory", "sm", "video"};
};
struct PowerKeys {
  static constexpr std::array<std::string_view, 3> names{"energy", "limit", "usage"};
};
struct TemperatureKeys {
  static constexpr std::array<std::string_view, 3> names{"board", "thresh_shutdown",
                                                         "thresh_slowdown"};
};
struct FanSpeedKeys {
  static constexpr std::array<std::string_view, 1> names{"speed"};
};

using UtilizationMap = ReadingMap<std::uint32_t, UtilizationKeys>;  // percent
using MemoryMap = ReadingMap<std::uint64_t, MemoryKeys>;            // bytes
using ClockMap = ReadingMap<std::uint32_t, ClockKeys>;              // MHz
using PowerMap = ReadingMap<double, PowerKeys>;                     // joules, watts
using TemperatureMap = ReadingMap<std::uint32_t, TemperatureKeys>;  // degrees Celsius
using FanSpeedMap = ReadingMap<std::uint32_t, FanSpeedKeys>;        // percent

// command, pid, used memory in bytes (-1 when NVML's figure was unusable)
using ProcessTuple = std::tuple<std::string, std::uint32_t, std::int64_t>;

NvmlWrapper::Clock::time_point get_timestamp(const NvmlWrapper& sampler);
// "major.minor" from NVML's encoding major * 1000 + minor * 10.
std::string get_cuda_version(const NvmlWrapper& sampler);
std::string get_driver_version(const NvmlWrapper& sampler);
std::string get_nvml_version(const NvmlWrapper& sampler);
std::vector<std::string> get_gpu_names(const NvmlWrapper& sampler);
std::vector<UtilizationMap> get_utilizations(const NvmlWrapper& sampler);
std::vector<MemoryMap> get_memories(const NvmlWrapper& sampler);
std::vector<ClockMap> get_clocks(const NvmlWrapper& sampler);
std::vector<PowerMap> get_powers(const NvmlWrapper& sampler);
std::vector<TemperatureMap> get_temperatures(const NvmlWrapper& sampler);
std::vector<FanSpeedMap> get_fan_speeds(const NvmlWrapper& sampler);
std::vector<std::vector<ProcessTuple>> get_compute_procs(const NvmlWrapper& sampler);
std::vector<std::vector<ProcessTuple>> get_graphics_procs(const NvmlWrapper& sampler);

}  // namespace quorvel
