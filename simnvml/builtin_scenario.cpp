// The scenario the simulator answers from when none is named.
#include "scenario.h"

namespace simnvml {

namespace {

// The RTX A6000's process has one memory figure, whichever list names it.
constexpr const char* kDefaultScenario = R"json({
  "cuda_version": 12020,
  "driver_version": "535.154.05",
  "nvml_version": "12.535.154.05",
  "gpus": [
    {
      "name": "NVIDIA A100-SXM4-80GB",
      "memory": {"total": 85899345920, "free": 64424509440, "used": 21474836480},
      "utilization": {"gpu": 87, "memory": 41},
      "clocks": {"graphics": 1410, "sm": 1410, "memory": 1593, "video": 1275},
      "power_usage": 312450, "power_limit": 400000, "total_energy": 982451653,
      "temperature": 61, "shutdown_temperature": 92, "slowdown_temperature": 89,
      "compute_processes": [{"pid": "self", "used_memory": 21474836480}],
      "graphics_processes": []
    },
    {
      "name": "NVIDIA A100-SXM4-80GB",
      "memory": {"total": 85899345920, "free": 85046800384, "used": 852545536},
      "utilization": {"gpu": 0, "memory": 0},
      "clocks": {"graphics": 210, "sm": 210, "memory": 1593, "video": 795},
      "power_usage": 61230, "power_limit": 400000, "total_energy": 40960123,
      "temperature": 34, "shutdown_temperature": 92, "slowdown_temperature": 89
    },
    {
      "name": "NVIDIA RTX A6000",
      "memory": {"total": 51527024640, "free": 42936631296, "used": 8590393344},
      "utilization": {"gpu": 23, "memory": 9},
      "clocks": {"graphics": 1800, "sm": 1800, "memory": 8001, "video": 1650},
      "power_usage": 118070, "power_limit": 300000, "total_energy": 5123456789,
      "temperature": 52, "shutdown_temperature": 98, "slowdown_temperature": 95,
      "fan_speed": 38,
      "compute_processes": [{"pid": "parent", "used_memory": 6442450944}],
      "graphics_processes": [{"pid": "parent", "used_memory": 6442450944}]
    }
  ]
})json";

}  // namespace

Scenario default_scenario() { return parse_scenario(kDefaultScenario); }

}  // namespace simnvml
