// Preloaded into a test interpreter as its libnvidia-ml.so.1: an NVML with only the
// functions NvmlWrapper links, as an old or partial driver might be. One GPU with
// fixed readings and no processes.
#include <cstring>

#include "nvml_interface.h"

namespace {
// The address of this counter doubles as the device handle, so it needs static storage.
int initialised = 0;  // counted as NVML counts, never checked
// Any non-null handle: there is one GPU.
auto* const kDevice = reinterpret_cast<nvmlDevice_t>(&initialised);

// The length includes the terminator: "470.0" has five characters and needs a buffer of six. A
// shorter one gets the error and is left untouched.
nvmlReturn_t copy_text(const char* text, char* buffer, unsigned int length) {
  if (std::strlen(text) >= length) {
    return NVML_ERROR_INSUFFICIENT_SIZE;
  }
  // The extra byte copies the terminator.
  std::memcpy(buffer, text, std::strlen(text) + 1);
  return NVML_SUCCESS;
}

// Serves the readings that are a plain unsigned int; wider types and structs are written directly.
nvmlReturn_t value(unsigned int* out, unsigned int reading) {
  *out = reading;
  return NVML_SUCCESS;
}

// Overwrites the capacity the caller passed in. Success with a count of 0 tells it that there is
// nothing to fetch.
nvmlReturn_t no_processes(unsigned int* count) {
  *count = 0;
  return NVML_SUCCESS;
}
}  // namespace

extern "C" {
nvmlReturn_t nvmlInitWithFlags(unsigned int /*flags*/) {
  ++initialised;
  return NVML_SUCCESS;
}
nvmlReturn_t nvmlShutdown() {
  --initialised;
  return NVML_SUCCESS;
}
// A literal, so the pointer stays valid without any ownership passing to the caller.
const char* nvmlErrorString(nvmlReturn_t /*result*/) { return "Partial NVML error"; }
// 11040 reads as CUDA 11.4: 11040 / 1000 is 11, and the remaining 40 / 10 is 4.
nvmlReturn_t nvmlSystemGetCudaDriverVersion(int* cudaDriverVersion) {
  *cudaDriverVersion = 11040;
  return NVML_SUCCESS;
}
nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned int length) {
  return copy_text("470.0", version, length);
}
nvmlReturn_t nvmlSystemGetNVMLVersion(char* version, unsigned int length) {
  return copy_text("11.470.0", version, length);
}
// Must agree with the index check in the next function, which accepts index 0 alone.
nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) { return value(deviceCount, 1); }
// The handle is written for any index, so only the return value tells a caller whether the GPU
// exists.
nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
  *device = kDevice;
  return index == 0 ? NVML_SUCCESS : NVML_ERROR_INVALID_ARGUMENT;
}
nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t /*device*/, char* name, unsigned int length) {
  return copy_text("Partial GPU", name, length);
}
nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t /*device*/,
                                           nvmlUtilization_t* utilization) {
  *utilization = {7, 8};
  return NVML_SUCCESS;
}
// The fields are total, free and used in that order, and 600 + 400 makes up the 1000.
nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t /*device*/, nvmlMemory_t* memory) {
  *memory = {1000, 600, 400};
  return NVML_SUCCESS;
}
// Adding the clock type gives each clock its own figure: graphics 1000, SM 1001, memory 1002 and
// video 1003.
nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t /*device*/, nvmlClockType_t type,
                                    unsigned int* clock) {
  return value(clock, 1000 + static_cast<unsigned int>(type));
}
// In milliwatts, so this is 50 W against the 70 W limit below.
nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t /*device*/, unsigned int* power) {
  return value(power, 50000);
}
nvmlReturn_t nvmlDeviceGetPowerManagementLimit(nvmlDevice_t /*device*/, unsigned int* limit) {
  return value(limit, 70000);
}
// Energy is an unsigned long long, which value() cannot write.
nvmlReturn_t nvmlDeviceGetTotalEnergyConsumption(nvmlDevice_t /*device*/,
                                                 unsigned long long* energy) {
  *energy = 123456;
  return NVML_SUCCESS;
}
nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t /*device*/,
                                      nvmlTemperatureSensors_t /*sensorType*/, unsigned int* temp) {
  return value(temp, 45);
}
// Any threshold other than shutdown reads 90, which keeps slowdown below shutdown.
nvmlReturn_t nvmlDeviceGetTemperatureThreshold(nvmlDevice_t /*device*/,
                                               nvmlTemperatureThresholds_t thresholdType,
                                               unsigned int* temp) {
  return value(temp, thresholdType == NVML_TEMPERATURE_THRESHOLD_SHUTDOWN ? 95 : 90);
}
nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t /*device*/, unsigned int* speed) {
  return value(speed, 30);
}
// The info array is never touched, so its size and contents do not matter.
nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t /*device*/,
                                                     unsigned int* infoCount,
                                                     nvmlProcessInfo_t* /*infos*/) {
  return no_processes(infoCount);
}
nvmlReturn_t nvmlDeviceGetGraphicsRunningProcesses_v3(nvmlDevice_t /*device*/,
                                                      unsigned int* infoCount,
                                                      nvmlProcessInfo_t* /*infos*/) {
  return no_processes(infoCount);
}
}  // extern "C"
