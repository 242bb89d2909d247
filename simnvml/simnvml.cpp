// The simulated NVML: every operation libquorvel uses, answered from a scenario,
// with faults that tests can inject per operation, GPU and call. Readings are held
// ready in the scenario, so a call costs a handle check and a copy: the figures of
// clients measured against the simulator are the clients' own.
#include "simnvml.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "nvml_interface.h"
#include "scenario.h"

#define SIMNVML_EXPORT __attribute__((visibility("default")))

#define SIMNVML_OPERATIONS(X)                \
  X(nvmlInitWithFlags)                       \
  X(nvmlInit_v2)                             \
  X(nvmlShutdown)                            \
  X(nvmlSystemGetCudaDriverVersion)          \
  X(nvmlSystemGetDriverVersion)              \
  X(nvmlSystemGetNVMLVersion)                \
  X(nvmlDeviceGetCount_v2)                   \
  X(nvmlDeviceGetHandleByIndex_v2)           \
  X(nvmlDeviceGetName)                       \
  X(nvmlDeviceGetUtilizationRates)           \
  X(nvmlDeviceGetMemoryInfo)                 \
  X(nvmlDeviceGetClockInfo)                  \
  X(nvmlDeviceGetPowerUsage)                 \
  X(nvmlDeviceGetPowerManagementLimit)       \
  X(nvmlDeviceGetTotalEnergyConsumption)     \
  X(nvmlDeviceGetTemperature)                \
  X(nvmlDeviceGetTemperatureThreshold)       \
  X(nvmlDeviceGetFanSpeed)                   \
  X(nvmlDeviceGetComputeRunningProcesses_v3) \
  X(nvmlDeviceGetGraphicsRunningProcesses_v3)

namespace simnvml {
namespace {

enum class Op : std::size_t {
#define SIMNVML_ENUMERATOR(name) name,
  SIMNVML_OPERATIONS(SIMNVML_ENUMERATOR)
#undef SIMNVML_ENUMERATOR
      kCount
};

constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::kCount);

constexpr std::array<const char*, kOpCount> kOpNames = {
#define SIMNVML_OP_NAME(name) #name,
    SIMNVML_OPERATIONS(SIMNVML_OP_NAME)
#undef SIMNVML_OP_NAME
};

constexpr int kAny = -1;
constexpr unsigned int kNoGpu = ~0U;

struct Fault {
  Op op;
  int gpu;
  int argument;
  unsigned int nth;
  nvmlReturn_t status;
  unsigned int matched;
};

struct State {
  Scenario scenario;
  bool pinned = false;  // set through simnvml_set_scenario: survives re-initialisation
  std::atomic<int> init_count{0};
  std::mutex lifecycle;  // initialisation, shutdown and control calls
  std::vector<Fault> faults;
  std::array<bool, kOpCount> faulted{};  // lets calls skip the fault list
  std::array<std::atomic<unsigned long long>, kOpCount> calls{};
  std::array<unsigned int, kOpCount> last_count{};
  std::string last_error;
};

State g;

std::size_t slot(Op op) { return static_cast<std::size_t>(op); }

std::size_t op_named(const char* name) {
  std::size_t i = 0;
  while (i < kOpCount && (name == nullptr || std::strcmp(kOpNames[i], name) != 0)) {
    ++i;
  }
  return i;
}

// A load and a store rather than a locked increment: counting must not cost more
// than the call it counts. Calls made at the same moment from several threads may
// be counted once.
void count_call(Op op) {
  std::atomic<unsigned long long>& calls = g.calls[slot(op)];
  calls.store(calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

nvmlReturn_t injected(Op op, unsigned int gpu, int argument) {
  if (!g.faulted[slot(op)]) {
    return NVML_SUCCESS;
  }
  nvmlReturn_t result = NVML_SUCCESS;
  for (Fault& fault : g.faults) {
    const bool gpu_matches = fault.gpu == kAny || static_cast<unsigned int>(fault.gpu) == gpu;
    const bool argument_matches = fault.argument == kAny || fault.argument == argument;
    if (fault.op != op || !gpu_matches || !argument_matches) {
      continue;
    }
    ++fault.matched;
    if (result == NVML_SUCCESS && (fault.nth == 0 || fault.matched == fault.nth)) {
      result = fault.status;
    }
  }
  return result;
}

// Callers hold the lifecycle lock.
void clear_faults() {
  g.faults.clear();
  g.faulted.fill(false);
}

void report_scenario_error(const std::string& source, const std::string& what) {
  g.last_error = "simnvml: scenario " + source + ": " + what;
  static_cast<void>(std::fprintf(stderr, "%s\n", g.last_error.c_str()));
}

// The scenario named by SIMNVML_SCENARIO, or the built-in one. On failure the
// current scenario stays and the reason goes to stderr.
bool load_configured_scenario() {
  // Runs under the lifecycle lock: no other thread here.
  const char* path = std::getenv("SIMNVML_SCENARIO");  // NOLINT(concurrency-mt-unsafe)
  try {
    if (path == nullptr || *path == '\0') {
      g.scenario = default_scenario();
      return true;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      report_scenario_error(path, std::string("cannot open: ") +
                                      std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
      return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
      report_scenario_error(path, "cannot read");
      return false;
    }
    g.scenario = parse_scenario(text.str());
    return true;
  } catch (const std::exception& error) {
    report_scenario_error(path != nullptr ? path : "(built-in)", error.what());
    return false;
  }
}

nvmlReturn_t initialise(Op op, unsigned int flags) {
  count_call(op);
  if (const nvmlReturn_t fault = injected(op, kNoGpu, kAny)) {
    return fault;
  }
  if ((flags & ~(NVML_INIT_FLAG_NO_GPUS | NVML_INIT_FLAG_NO_ATTACH)) != 0) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  const std::lock_guard<std::mutex> lock(g.lifecycle);
  if (g.init_count.load() == 0 && !g.pinned && !load_configured_scenario()) {
    return NVML_ERROR_UNKNOWN;
  }
  if (g.scenario.gpus.empty() && (flags & NVML_INIT_FLAG_NO_GPUS) == 0) {
    return NVML_ERROR_NOT_FOUND;
  }
  g.init_count.fetch_add(1);
  return NVML_SUCCESS;
}

bool initialised() { return g.init_count.load(std::memory_order_relaxed) > 0; }

nvmlDevice_t handle_of(std::size_t index) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): handles are opaque.
  return reinterpret_cast<nvmlDevice_t>(&g.scenario.gpus[index]);
}

// The GPU behind a handle, or nullptr for one that is not a current GPU's.
const Gpu* resolve(nvmlDevice_t device, unsigned int* index) {
  const std::vector<Gpu>& gpus = g.scenario.gpus;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): handles are opaque.
  const auto address = reinterpret_cast<std::uintptr_t>(device);
  const auto base = reinterpret_cast<std::uintptr_t>(gpus.data());  // NOLINT
  if (gpus.empty() || address < base || (address - base) % sizeof(Gpu) != 0 ||
      (address - base) / sizeof(Gpu) >= gpus.size()) {
    return nullptr;
  }
  *index = static_cast<unsigned int>((address - base) / sizeof(Gpu));
  return &gpus[*index];
}

// A call that names no device handle: `gpu` is the index it names, if any, for faults.
template <typename Body>
nvmlReturn_t system_call(Op op, Body body, unsigned int gpu = kNoGpu) {
  count_call(op);
  if (!initialised()) {
    return NVML_ERROR_UNINITIALIZED;
  }
  if (const nvmlReturn_t fault = injected(op, gpu, kAny)) {
    return fault;
  }
  return body();
}

template <typename Body>
nvmlReturn_t device_call(Op op, nvmlDevice_t device, int argument, Body body) {
  count_call(op);
  if (!initialised()) {
    return NVML_ERROR_UNINITIALIZED;
  }
  unsigned int index = 0;
  const Gpu* gpu = resolve(device, &index);
  if (gpu == nullptr) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  if (const nvmlReturn_t fault = injected(op, index, argument)) {
    return fault;
  }
  return body(*gpu);
}

nvmlReturn_t copy_text(const std::string& text, char* buffer, unsigned int length) {
  if (buffer == nullptr) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  if (text.size() >= length) {
    return NVML_ERROR_INSUFFICIENT_SIZE;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return NVML_SUCCESS;
}

// A reading the scenario left out is one this GPU does not support.
template <typename T>
nvmlReturn_t copy_reading(const std::optional<T>& reading, T* out) {
  if (out == nullptr) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  if (!reading) {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  *out = *reading;
  return NVML_SUCCESS;
}

nvmlReturn_t copy_processes(Op op, const std::vector<nvmlProcessInfo_t>& processes,
                            unsigned int* count, nvmlProcessInfo_t* infos) {
  if (count == nullptr) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  g.last_count[slot(op)] = *count;
  const auto needed = static_cast<unsigned int>(processes.size());
  if (*count < needed) {
    *count = needed;
    return NVML_ERROR_INSUFFICIENT_SIZE;
  }
  if (needed > 0 && infos == nullptr) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  std::copy(processes.begin(), processes.end(), infos);
  *count = needed;
  return NVML_SUCCESS;
}

}  // namespace
}  // namespace simnvml

using simnvml::Op;

extern "C" {

SIMNVML_EXPORT nvmlReturn_t nvmlInitWithFlags(unsigned int flags) {
  return simnvml::initialise(Op::nvmlInitWithFlags, flags);
}

SIMNVML_EXPORT nvmlReturn_t nvmlInit_v2(void) { return simnvml::initialise(Op::nvmlInit_v2, 0); }

SIMNVML_EXPORT nvmlReturn_t nvmlShutdown(void) {
  using simnvml::g;
  simnvml::count_call(Op::nvmlShutdown);
  if (const nvmlReturn_t fault =
          simnvml::injected(Op::nvmlShutdown, simnvml::kNoGpu, simnvml::kAny)) {
    return fault;
  }
  const std::lock_guard<std::mutex> lock(g.lifecycle);
  if (g.init_count.load() == 0) {
    return NVML_ERROR_UNINITIALIZED;
  }
  g.init_count.fetch_sub(1);
  return NVML_SUCCESS;
}

SIMNVML_EXPORT const char* nvmlErrorString(nvmlReturn_t result) {
  switch (result) {
    case NVML_SUCCESS:
      return "Success";
    case NVML_ERROR_UNINITIALIZED:
      return "Uninitialized";
    case NVML_ERROR_INVALID_ARGUMENT:
      return "Invalid Argument";
    case NVML_ERROR_NOT_SUPPORTED:
      return "Not Supported";
    case NVML_ERROR_NO_PERMISSION:
      return "Insufficient Permissions";
    case NVML_ERROR_ALREADY_INITIALIZED:
      return "Already Initialized";
    case NVML_ERROR_NOT_FOUND:
      return "Not Found";
    case NVML_ERROR_INSUFFICIENT_SIZE:
      return "Insufficient Size";
    case NVML_ERROR_INSUFFICIENT_POWER:
      return "Insufficient External Power";
    case NVML_ERROR_DRIVER_NOT_LOADED:
      return "Driver Not Loaded";
    case NVML_ERROR_TIMEOUT:
      return "Timeout";
    case NVML_ERROR_IRQ_ISSUE:
      return "Interrupt Request Issue";
    case NVML_ERROR_LIBRARY_NOT_FOUND:
      return "NVML Shared Library Not Found";
    case NVML_ERROR_FUNCTION_NOT_FOUND:
      return "Function Not Found";
    case NVML_ERROR_CORRUPTED_INFOROM:
      return "Corrupted infoROM";
    case NVML_ERROR_GPU_IS_LOST:
      return "GPU is lost";
    case NVML_ERROR_RESET_REQUIRED:
      return "GPU requires reset";
    case NVML_ERROR_OPERATING_SYSTEM:
      return "The operating system has blocked the request";
    case NVML_ERROR_LIB_RM_VERSION_MISMATCH:
      return "RM has detected an NVML/RM version mismatch";
    case NVML_ERROR_IN_USE:
      return "In use by another client";
    case NVML_ERROR_MEMORY:
      return "Insufficient Memory";
    case NVML_ERROR_NO_DATA:
      return "No data";
    case NVML_ERROR_UNKNOWN:
      return "Unknown Error";
  }
  return "Unknown Error";
}

SIMNVML_EXPORT nvmlReturn_t nvmlSystemGetCudaDriverVersion(int* cudaDriverVersion) {
  return simnvml::system_call(Op::nvmlSystemGetCudaDriverVersion, [&] {
    return simnvml::copy_reading(std::optional<int>(simnvml::g.scenario.cuda_version),
                                 cudaDriverVersion);
  });
}

SIMNVML_EXPORT nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned int length) {
  return simnvml::system_call(Op::nvmlSystemGetDriverVersion, [&] {
    return simnvml::copy_text(simnvml::g.scenario.driver_version, version, length);
  });
}

SIMNVML_EXPORT nvmlReturn_t nvmlSystemGetNVMLVersion(char* version, unsigned int length) {
  return simnvml::system_call(Op::nvmlSystemGetNVMLVersion, [&] {
    return simnvml::copy_text(simnvml::g.scenario.nvml_version, version, length);
  });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
  return simnvml::system_call(Op::nvmlDeviceGetCount_v2, [&] {
    if (deviceCount == nullptr) {
      return NVML_ERROR_INVALID_ARGUMENT;
    }
    *deviceCount = static_cast<unsigned int>(simnvml::g.scenario.gpus.size());
    return NVML_SUCCESS;
  });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index,
                                                          nvmlDevice_t* device) {
  return simnvml::system_call(
      Op::nvmlDeviceGetHandleByIndex_v2,
      [&] {
        if (device == nullptr || index >= simnvml::g.scenario.gpus.size()) {
          return NVML_ERROR_INVALID_ARGUMENT;
        }
        *device = simnvml::handle_of(index);
        return NVML_SUCCESS;
      },
      index);
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name,
                                              unsigned int length) {
  return simnvml::device_call(
      Op::nvmlDeviceGetName, device, simnvml::kAny,
      [&](const simnvml::Gpu& gpu) { return simnvml::copy_text(gpu.name, name, length); });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device,
                                                          nvmlUtilization_t* utilization) {
  return simnvml::device_call(
      Op::nvmlDeviceGetUtilizationRates, device, simnvml::kAny,
      [&](const simnvml::Gpu& gpu) { return simnvml::copy_reading(gpu.utilization, utilization); });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
  return simnvml::device_call(Op::nvmlDeviceGetMemoryInfo, device, simnvml::kAny,
                              [&](const simnvml::Gpu& gpu) {
                                return simnvml::copy_reading(std::optional(gpu.memory), memory);
                              });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                                   unsigned int* clock) {
  return simnvml::device_call(Op::nvmlDeviceGetClockInfo, device, static_cast<int>(type),
                              [&](const simnvml::Gpu& gpu) {
                                if (static_cast<unsigned int>(type) >= gpu.clocks.size()) {
                                  return NVML_ERROR_INVALID_ARGUMENT;
                                }
                                return simnvml::copy_reading(gpu.clocks[type], clock);
                              });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* power) {
  return simnvml::device_call(
      Op::nvmlDeviceGetPowerUsage, device, simnvml::kAny,
      [&](const simnvml::Gpu& gpu) { return simnvml::copy_reading(gpu.power_usage, power); });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetPowerManagementLimit(nvmlDevice_t device,
                                                              unsigned int* limit) {
  return simnvml::device_call(
      Op::nvmlDeviceGetPowerManagementLimit, device, simnvml::kAny,
      [&](const simnvml::Gpu& gpu) { return simnvml::copy_reading(gpu.power_limit, limit); });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetTotalEnergyConsumption(nvmlDevice_t device,
                                                                unsigned long long* energy) {
  return simnvml::device_call(
      Op::nvmlDeviceGetTotalEnergyConsumption, device, simnvml::kAny,
      [&](const simnvml::Gpu& gpu) { return simnvml::copy_reading(gpu.total_energy, energy); });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device,
                                                     nvmlTemperatureSensors_t sensorType,
                                                     unsigned int* temp) {
  return simnvml::device_call(Op::nvmlDeviceGetTemperature, device, static_cast<int>(sensorType),
                              [&](const simnvml::Gpu& gpu) {
                                if (sensorType != NVML_TEMPERATURE_GPU) {
                                  return NVML_ERROR_INVALID_ARGUMENT;
                                }
                                return simnvml::copy_reading(gpu.temperature, temp);
                              });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetTemperatureThreshold(
    nvmlDevice_t device, nvmlTemperatureThresholds_t thresholdType, unsigned int* temp) {
  return simnvml::device_call(
      Op::nvmlDeviceGetTemperatureThreshold, device, static_cast<int>(thresholdType),
      [&](const simnvml::Gpu& gpu) {
        // Thresholds beyond shutdown and slowdown exist, but are not simulated.
        if (static_cast<unsigned int>(thresholdType) >= gpu.thresholds.size()) {
          return NVML_ERROR_NOT_SUPPORTED;
        }
        return simnvml::copy_reading(gpu.thresholds[thresholdType], temp);
      });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int* speed) {
  return simnvml::device_call(
      Op::nvmlDeviceGetFanSpeed, device, simnvml::kAny,
      [&](const simnvml::Gpu& gpu) { return simnvml::copy_reading(gpu.fan_speed, speed); });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t device,
                                                                    unsigned int* infoCount,
                                                                    nvmlProcessInfo_t* infos) {
  constexpr Op op = Op::nvmlDeviceGetComputeRunningProcesses_v3;
  return simnvml::device_call(op, device, simnvml::kAny, [&](const simnvml::Gpu& gpu) {
    return simnvml::copy_processes(op, gpu.compute_processes, infoCount, infos);
  });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetGraphicsRunningProcesses_v3(nvmlDevice_t device,
                                                                     unsigned int* infoCount,
                                                                     nvmlProcessInfo_t* infos) {
  constexpr Op op = Op::nvmlDeviceGetGraphicsRunningProcesses_v3;
  return simnvml::device_call(op, device, simnvml::kAny, [&](const simnvml::Gpu& gpu) {
    return simnvml::copy_processes(op, gpu.graphics_processes, infoCount, infos);
  });
}

// Control interface.

SIMNVML_EXPORT int simnvml_set_scenario(const char* json) {
  using simnvml::g;
  const std::lock_guard<std::mutex> lock(g.lifecycle);
  if (json == nullptr) {
    g.last_error = "simnvml: scenario (control): no document";
    return -1;
  }
  try {
    g.scenario = simnvml::parse_scenario(json);
    g.pinned = true;
    return 0;
  } catch (const std::exception& error) {
    g.last_error = std::string("simnvml: scenario (control): ") + error.what();
    return -1;
  }
}

SIMNVML_EXPORT int simnvml_set_processes(unsigned int gpu, int list, const unsigned int* pids,
                                         const unsigned long long* used_memory,
                                         unsigned int count) {
  using simnvml::g;
  const std::lock_guard<std::mutex> lock(g.lifecycle);
  if (gpu >= g.scenario.gpus.size() ||
      (list != SIMNVML_COMPUTE_LIST && list != SIMNVML_GRAPHICS_LIST) ||
      (count > 0 && (pids == nullptr || used_memory == nullptr))) {
    g.last_error = "simnvml: set_processes: no such GPU or list, or no arrays";
    return -1;
  }
  std::vector<nvmlProcessInfo_t> processes(count);
  for (unsigned int i = 0; i < count; ++i) {
    processes[i] = nvmlProcessInfo_t{pids[i], used_memory[i], ~0U, ~0U};
  }
  simnvml::Gpu& target = g.scenario.gpus[gpu];
  (list == SIMNVML_COMPUTE_LIST ? target.compute_processes : target.graphics_processes) =
      std::move(processes);
  return 0;
}

SIMNVML_EXPORT int simnvml_inject_fault(const char* operation, int gpu, int argument,
                                        unsigned int nth, int status) {
  using simnvml::g;
  const std::lock_guard<std::mutex> lock(g.lifecycle);
  const std::size_t op = simnvml::op_named(operation);
  if (op == simnvml::kOpCount) {
    g.last_error =
        std::string("simnvml: no operation named ") + (operation != nullptr ? operation : "(null)");
    return -1;
  }
  g.faults.push_back(simnvml::Fault{static_cast<Op>(op), gpu < 0 ? simnvml::kAny : gpu,
                                    argument < 0 ? simnvml::kAny : argument, nth,
                                    static_cast<nvmlReturn_t>(status), 0});
  g.faulted[op] = true;
  return 0;
}

SIMNVML_EXPORT void simnvml_clear_faults(void) {
  using simnvml::g;
  const std::lock_guard<std::mutex> lock(g.lifecycle);
  simnvml::clear_faults();
}

SIMNVML_EXPORT unsigned long long simnvml_call_count(const char* operation) {
  const std::size_t op = simnvml::op_named(operation);
  return op == simnvml::kOpCount ? ~0ULL : simnvml::g.calls[op].load();
}

SIMNVML_EXPORT unsigned int simnvml_last_count_argument(const char* operation) {
  const std::size_t op = simnvml::op_named(operation);
  return op == simnvml::kOpCount ? ~0U : simnvml::g.last_count[op];
}

SIMNVML_EXPORT int simnvml_init_count(void) { return simnvml::g.init_count.load(); }

SIMNVML_EXPORT void simnvml_reset(void) {
  using simnvml::g;
  const std::lock_guard<std::mutex> lock(g.lifecycle);
  simnvml::clear_faults();
  for (auto& calls : g.calls) {
    calls.store(0);
  }
  g.last_count.fill(0);
  g.pinned = false;
  if (g.init_count.load() > 0) {
    simnvml::load_configured_scenario();
  }
}

SIMNVML_EXPORT const char* simnvml_last_error(void) { return simnvml::g.last_error.c_str(); }

}  // extern "C"
