// The sampler: owns one NVML initialisation and the last sample it took.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "device_snapshot.h"

namespace quorvel {

class NvmlWrapper {
 public:
  using Clock = std::chrono::system_clock;

  // Initialises NVML and takes a first sample, versions included. An index from 0
  // to count - 1 samples that GPU alone; anything else (-1 by convention) samples
  // every GPU. Throws std::runtime_error "<context>: <NVML's text>" on failure.
  explicit NvmlWrapper(std::int64_t requested_index);
  // Shuts NVML down; a failing shutdown is swallowed, the object is released anyway.
  ~NvmlWrapper();

  NvmlWrapper(const NvmlWrapper&) = delete;
  NvmlWrapper& operator=(const NvmlWrapper&) = delete;
  NvmlWrapper(NvmlWrapper&&) = delete;
  NvmlWrapper& operator=(NvmlWrapper&&) = delete;

  // Replaces the stored sample. On failure the versions read so far, the new
  // timestamp and the GPUs sampled before the failing one stay visible.
  void query(bool refresh_versions);

  std::int32_t cuda_version() const noexcept { return cuda_version_; }
  const std::string& driver_version() const noexcept { return driver_version_; }
  const std::string& nvml_version() const noexcept { return nvml_version_; }
  Clock::time_point timestamp() const noexcept { return timestamp_; }
  const std::vector<DeviceSnapshot>& devices() const noexcept { return devices_; }

 private:
  void read_versions();

  std::int64_t device_index_ = -1;
  std::uint32_t device_count_ = 0;
  std::int32_t cuda_version_ = 0;
  std::string driver_version_;
  std::string nvml_version_;
  Clock::time_point timestamp_;
  std::vector<DeviceSnapshot> devices_;
};

}  // namespace quorvel
