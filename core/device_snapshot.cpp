#include "device_snapshot.h"

namespace quorvel {

namespace {
constexpr bool kFatal = false;
constexpr bool kTolerated = true;
constexpr unsigned int kNameLength = 96;
}  // namespace

DeviceSnapshot sample_device(std::uint32_t index) {
  DeviceSnapshot snapshot;
  nvmlDevice_t device = nullptr;
  check_nvml_status(nvmlDeviceGetHandleByIndex_v2(index, &device), "Failed to get device handle",
                    kFatal);

  char name[kNameLength] = {};
  check_nvml_status(nvmlDeviceGetName(device, name, kNameLength), "Failed to get gpu name", kFatal);
  snapshot.name = text_from_buffer(name, kNameLength);

  check_nvml_status(nvmlDeviceGetUtilizationRates(device, &snapshot.utilization),
                    "Failed to get utilization rates", kTolerated);
  check_nvml_status(nvmlDeviceGetMemoryInfo(device, &snapshot.memory_info),
                    "Failed to get device memory info", kFatal);

  check_nvml_status(nvmlDeviceGetClockInfo(device, NVML_CLOCK_GRAPHICS, &snapshot.graphics_clock),
                    "Failed to get graphics clock info", kTolerated);
  check_nvml_status(nvmlDeviceGetClockInfo(device, NVML_CLOCK_SM, &snapshot.sm_clock),
                    "Failed to get device sm info", kTolerated);
  check_nvml_status(nvmlDeviceGetClockInfo(device, NVML_CLOCK_MEM, &snapshot.memory_clock),
                    "Failed to get device memory info", kTolerated);
  check_nvml_status(nvmlDeviceGetClockInfo(device, NVML_CLOCK_VIDEO, &snapshot.video_clock),
                    "Failed to get device video info", kTolerated);

  check_nvml_status(nvmlDeviceGetPowerUsage(device, &snapshot.power_usage),
                    "Failed to get power usage", kTolerated);
  check_nvml_status(nvmlDeviceGetPowerManagementLimit(device, &snapshot.power_limit),
                    "Failed to get power limit", kTolerated);
  unsigned long long energy = 0;
  check_nvml_status(nvmlDeviceGetTotalEnergyConsumption(device, &energy),
                    "Failed to get total energy consumption", kTolerated);
  snapshot.total_energy = energy;

  check_nvml_status(nvmlDeviceGetTemperature(device, NVML_TEMPERATURE_GPU, &snapshot.temperature),
                    "Failed to get gpu temperature", kTolerated);
  check_nvml_status(nvmlDeviceGetTemperatureThreshold(device, NVML_TEMPERATURE_THRESHOLD_SHUTDOWN,
                                                      &snapshot.shutdown_temperature),
                    "Failed to get gpu shutdown temperature", kTolerated);
  check_nvml_status(nvmlDeviceGetTemperatureThreshold(device, NVML_TEMPERATURE_THRESHOLD_SLOWDOWN,
                                                      &snapshot.slowdown_temperature),
                    "Failed to get gpu slowdown temperature", kTolerated);
  check_nvml_status(nvmlDeviceGetFanSpeed(device, &snapshot.fan_speed), "Failed to get fan speed",
                    kTolerated);

  const std::uint64_t total_memory = snapshot.memory_info.total;
  snapshot.compute_procs = read_process_list(device, nvmlDeviceGetComputeRunningProcesses_v3,
                                             "Failed to get compute running process", total_memory);
  snapshot.graphics_procs =
      read_process_list(device, nvmlDeviceGetGraphicsRunningProcesses_v3,
                        "Failed to get graphics running process", total_memory);
  return snapshot;
}

}  // namespace quorvel
