// Clocks and power beyond the readings: the clocks a board can be set to, its
// application clocks and boost, power management and its limits, and the older
// name of the performance state.
#include <algorithm>

#include "state.h"

namespace simnvml {
namespace {

template <typename Reading>
nvmlReturn_t reading_call(Op op, nvmlDevice_t device, Reading reading) {
  return device_call(op, device, kAny, [&](const Gpu& gpu, unsigned int) { return reading(gpu); });
}

// NVML's two-step contract for a list of clocks: too small an array gets
// INSUFFICIENT_SIZE and the count it needs.
nvmlReturn_t copy_clocks(const std::optional<std::vector<unsigned int>>& clocks,
                         unsigned int* count, unsigned int* clocksMHz) {
  if (count == nullptr) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  if (!clocks) {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  const auto needed = static_cast<unsigned int>(clocks->size());
  if (*count < needed || clocksMHz == nullptr) {
    *count = needed;
    return NVML_ERROR_INSUFFICIENT_SIZE;
  }
  std::copy(clocks->begin(), clocks->end(), clocksMHz);
  *count = needed;
  return NVML_SUCCESS;
}

nvmlReturn_t application_clock(Op op, nvmlDevice_t device, nvmlClockType_t type,
                               std::array<std::optional<unsigned int>, 4> Gpu::*clocks,
                               unsigned int* clockMHz) {
  return device_call(op, device, static_cast<int>(type), [&](const Gpu& gpu, unsigned int) {
    if (static_cast<unsigned int>(type) >= (gpu.*clocks).size()) {
      return NVML_ERROR_INVALID_ARGUMENT;
    }
    return copy_reading((gpu.*clocks)[type], clockMHz);
  });
}

}  // namespace
}  // namespace simnvml

using simnvml::Gpu;
using simnvml::Op;

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetPowerState(nvmlDevice_t device, nvmlPstates_t* pState) {
  return simnvml::reading_call(Op::nvmlDeviceGetPowerState, device, [&](const Gpu& gpu) {
    return simnvml::copy_reading(gpu.performance_state, pState);
  });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetSupportedMemoryClocks(nvmlDevice_t device,
                                                               unsigned int* count,
                                                               unsigned int* clocksMHz) {
  return simnvml::reading_call(Op::nvmlDeviceGetSupportedMemoryClocks, device, [&](const Gpu& gpu) {
    return simnvml::copy_clocks(gpu.supported_memory_clocks, count, clocksMHz);
  });
}

// The same graphics clocks at every memory clock the board supports.
SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetSupportedGraphicsClocks(nvmlDevice_t device,
                                                                 unsigned int memoryClockMHz,
                                                                 unsigned int* count,
                                                                 unsigned int* clocksMHz) {
  return simnvml::reading_call(
      Op::nvmlDeviceGetSupportedGraphicsClocks, device, [&](const Gpu& gpu) {
        const auto& memory = gpu.supported_memory_clocks;
        if (memory && std::find(memory->begin(), memory->end(), memoryClockMHz) == memory->end()) {
          return NVML_ERROR_INVALID_ARGUMENT;
        }
        return simnvml::copy_clocks(gpu.supported_graphics_clocks, count, clocksMHz);
      });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetApplicationsClock(nvmlDevice_t device,
                                                           nvmlClockType_t clockType,
                                                           unsigned int* clockMHz) {
  return simnvml::application_clock(Op::nvmlDeviceGetApplicationsClock, device, clockType,
                                    &Gpu::applications_clocks, clockMHz);
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetDefaultApplicationsClock(nvmlDevice_t device,
                                                                  nvmlClockType_t clockType,
                                                                  unsigned int* clockMHz) {
  return simnvml::application_clock(Op::nvmlDeviceGetDefaultApplicationsClock, device, clockType,
                                    &Gpu::default_applications_clocks, clockMHz);
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetAutoBoostedClocksEnabled(
    nvmlDevice_t device, nvmlEnableState_t* isEnabled, nvmlEnableState_t* defaultIsEnabled) {
  return simnvml::reading_call(
      Op::nvmlDeviceGetAutoBoostedClocksEnabled, device, [&](const Gpu& gpu) {
        if (isEnabled == nullptr || defaultIsEnabled == nullptr) {
          return NVML_ERROR_INVALID_ARGUMENT;
        }
        if (!gpu.auto_boost) {
          return NVML_ERROR_NOT_SUPPORTED;
        }
        *isEnabled = static_cast<nvmlEnableState_t>((*gpu.auto_boost)[0]);
        *defaultIsEnabled = static_cast<nvmlEnableState_t>((*gpu.auto_boost)[1]);
        return NVML_SUCCESS;
      });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetPowerManagementMode(nvmlDevice_t device,
                                                             nvmlEnableState_t* mode) {
  return simnvml::reading_call(Op::nvmlDeviceGetPowerManagementMode, device, [&](const Gpu& gpu) {
    return simnvml::copy_reading(gpu.power_management_mode, mode);
  });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetPowerManagementDefaultLimit(nvmlDevice_t device,
                                                                     unsigned int* defaultLimit) {
  return simnvml::reading_call(
      Op::nvmlDeviceGetPowerManagementDefaultLimit, device,
      [&](const Gpu& gpu) { return simnvml::copy_reading(gpu.default_power_limit, defaultLimit); });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetPowerManagementLimitConstraints(nvmlDevice_t device,
                                                                         unsigned int* minLimit,
                                                                         unsigned int* maxLimit) {
  return simnvml::reading_call(Op::nvmlDeviceGetPowerManagementLimitConstraints, device,
                               [&](const Gpu& gpu) {
                                 if (minLimit == nullptr || maxLimit == nullptr) {
                                   return NVML_ERROR_INVALID_ARGUMENT;
                                 }
                                 if (!gpu.power_limit_constraints) {
                                   return NVML_ERROR_NOT_SUPPORTED;
                                 }
                                 *minLimit = (*gpu.power_limit_constraints)[0];
                                 *maxLimit = (*gpu.power_limit_constraints)[1];
                                 return NVML_SUCCESS;
                               });
}
