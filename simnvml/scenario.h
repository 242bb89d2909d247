// What the simulated NVML reports: the system versions and, per GPU, every reading
// and both process lists. Readings left out of a scenario report "not supported".
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nvml_interface.h"

namespace simnvml {

struct Gpu {
  std::string name;
  nvmlMemory_t memory{};
  std::optional<nvmlUtilization_t> utilization;
  std::array<std::optional<unsigned int>, 4> clocks;  // by nvmlClockType_t
  std::optional<unsigned int> power_usage;            // milliwatts
  std::optional<unsigned int> power_limit;
  std::optional<unsigned long long> total_energy;         // millijoules
  std::optional<unsigned int> temperature;                // degrees Celsius
  std::array<std::optional<unsigned int>, 2> thresholds;  // by nvmlTemperatureThresholds_t
  std::optional<unsigned int> fan_speed;                  // percent
  std::vector<nvmlProcessInfo_t> compute_processes;
  std::vector<nvmlProcessInfo_t> graphics_processes;
};

struct Scenario {
  int cuda_version = 0;
  std::string driver_version;
  std::string nvml_version;
  std::vector<Gpu> gpus;
};

struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses a scenario document; throws ScenarioError naming the offending field.
Scenario parse_scenario(const std::string& json_text);

// The scenario used when none is named: a few realistic GPUs, one of them running
// this process and its parent so that command lines are real.
Scenario default_scenario();

}  // namespace simnvml
