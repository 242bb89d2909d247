#include "scenario.h"

#include <unistd.h>

#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>

namespace simnvml {

namespace {

using nlohmann::json;

// Bounds that keep a hostile scenario from exhausting memory.
constexpr std::size_t kMaxGpus = 1024;
constexpr std::size_t kMaxProcesses = 65536;

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ScenarioError(where + ": " + what);
}

const json& object_at(const json& value, const std::string& where,
                      std::initializer_list<const char*> allowed) {
  if (!value.is_object()) {
    fail(where, "expected an object");
  }
  for (const auto& item : value.items()) {
    bool known = false;
    for (const char* key : allowed) {
      known = known || item.key() == key;
    }
    if (!known) {
      fail(where, "unknown key \"" + item.key() + "\"");
    }
  }
  return value;
}

template <typename T>
T unsigned_at(const json& value, const std::string& where) {
  if (!value.is_number_unsigned()) {
    fail(where, "expected a non-negative integer");
  }
  const auto number = value.get<unsigned long long>();
  if (number > std::numeric_limits<T>::max()) {
    fail(where, "out of range");
  }
  return static_cast<T>(number);
}

template <typename T>
std::optional<T> optional_unsigned(const json& object, const char* key, const std::string& where) {
  const auto found = object.find(key);
  if (found == object.end()) {
    return std::nullopt;
  }
  return unsigned_at<T>(*found, where + "." + key);
}

std::string string_at(const json& value, const std::string& where) {
  if (!value.is_string()) {
    fail(where, "expected a string");
  }
  return value.get<std::string>();
}

const json& required(const json& object, const char* key, const std::string& where) {
  const auto found = object.find(key);
  if (found == object.end()) {
    fail(where, std::string("missing \"") + key + "\"");
  }
  return *found;
}

// A pid is a number, or "self" / "parent" for the process that loaded the
// simulator and its parent, so scenarios can name processes that really exist.
unsigned int pid_at(const json& value, const std::string& where) {
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    if (text == "self") {
      return static_cast<unsigned int>(getpid());
    }
    if (text == "parent") {
      return static_cast<unsigned int>(getppid());
    }
    fail(where, R"(expected a number, "self" or "parent")");
  }
  return unsigned_at<unsigned int>(value, where);
}

std::vector<nvmlProcessInfo_t> processes_at(const json& gpu, const char* key,
                                            const std::string& where) {
  std::vector<nvmlProcessInfo_t> processes;
  const auto found = gpu.find(key);
  if (found == gpu.end()) {
    return processes;
  }
  const std::string list_where = where + "." + key;
  if (!found->is_array()) {
    fail(list_where, "expected an array");
  }
  if (found->size() > kMaxProcesses) {
    fail(list_where, "more than " + std::to_string(kMaxProcesses) + " processes");
  }
  for (std::size_t i = 0; i < found->size(); ++i) {
    const std::string entry_where = list_where + "[" + std::to_string(i) + "]";
    const json& entry = object_at((*found)[i], entry_where, {"pid", "used_memory"});
    nvmlProcessInfo_t info{};
    info.pid = pid_at(required(entry, "pid", entry_where), entry_where + ".pid");
    info.usedGpuMemory = unsigned_at<unsigned long long>(
        required(entry, "used_memory", entry_where), entry_where + ".used_memory");
    // Not in a MIG partition.
    info.gpuInstanceId = std::numeric_limits<unsigned int>::max();
    info.computeInstanceId = std::numeric_limits<unsigned int>::max();
    processes.push_back(info);
  }
  return processes;
}

Gpu gpu_at(const json& value, const std::string& where) {
  const json& object =
      object_at(value, where,
                {"name", "memory", "utilization", "clocks", "power_usage", "power_limit",
                 "total_energy", "temperature", "shutdown_temperature", "slowdown_temperature",
                 "fan_speed", "compute_processes", "graphics_processes"});
  Gpu gpu;
  gpu.name = string_at(required(object, "name", where), where + ".name");

  const std::string memory_where = where + ".memory";
  const json& memory =
      object_at(required(object, "memory", where), memory_where, {"total", "free", "used"});
  gpu.memory.total = unsigned_at<unsigned long long>(required(memory, "total", memory_where),
                                                     memory_where + ".total");
  gpu.memory.free = unsigned_at<unsigned long long>(required(memory, "free", memory_where),
                                                    memory_where + ".free");
  gpu.memory.used = unsigned_at<unsigned long long>(required(memory, "used", memory_where),
                                                    memory_where + ".used");

  const auto utilization = object.find("utilization");
  if (utilization != object.end()) {
    const std::string util_where = where + ".utilization";
    object_at(*utilization, util_where, {"gpu", "memory"});
    gpu.utilization = nvmlUtilization_t{
        unsigned_at<unsigned int>(required(*utilization, "gpu", util_where), util_where + ".gpu"),
        unsigned_at<unsigned int>(required(*utilization, "memory", util_where),
                                  util_where + ".memory")};
  }

  const auto clocks = object.find("clocks");
  if (clocks != object.end()) {
    const std::string clocks_where = where + ".clocks";
    object_at(*clocks, clocks_where, {"graphics", "sm", "memory", "video"});
    gpu.clocks[NVML_CLOCK_GRAPHICS] =
        optional_unsigned<unsigned int>(*clocks, "graphics", clocks_where);
    gpu.clocks[NVML_CLOCK_SM] = optional_unsigned<unsigned int>(*clocks, "sm", clocks_where);
    gpu.clocks[NVML_CLOCK_MEM] = optional_unsigned<unsigned int>(*clocks, "memory", clocks_where);
    gpu.clocks[NVML_CLOCK_VIDEO] = optional_unsigned<unsigned int>(*clocks, "video", clocks_where);
  }

  gpu.power_usage = optional_unsigned<unsigned int>(object, "power_usage", where);
  gpu.power_limit = optional_unsigned<unsigned int>(object, "power_limit", where);
  gpu.total_energy = optional_unsigned<unsigned long long>(object, "total_energy", where);
  gpu.temperature = optional_unsigned<unsigned int>(object, "temperature", where);
  gpu.thresholds[NVML_TEMPERATURE_THRESHOLD_SHUTDOWN] =
      optional_unsigned<unsigned int>(object, "shutdown_temperature", where);
  gpu.thresholds[NVML_TEMPERATURE_THRESHOLD_SLOWDOWN] =
      optional_unsigned<unsigned int>(object, "slowdown_temperature", where);
  gpu.fan_speed = optional_unsigned<unsigned int>(object, "fan_speed", where);
  gpu.compute_processes = processes_at(object, "compute_processes", where);
  gpu.graphics_processes = processes_at(object, "graphics_processes", where);
  return gpu;
}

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
      "graphics_processes": [{"pid": "parent", "used_memory": 2147483648}]
    }
  ]
})json";

}  // namespace

Scenario parse_scenario(const std::string& json_text) {
  json document;
  try {
    document = json::parse(json_text);
  } catch (const json::exception& error) {
    throw ScenarioError(std::string("not valid JSON: ") + error.what());
  }
  const json& root =
      object_at(document, "scenario", {"cuda_version", "driver_version", "nvml_version", "gpus"});
  Scenario scenario;
  const json& cuda = required(root, "cuda_version", "scenario");
  const bool fits_int =
      cuda.is_number_unsigned()
          ? cuda.get<unsigned long long>() <= std::numeric_limits<int>::max()
          : cuda.is_number_integer() && cuda.get<long long>() >= std::numeric_limits<int>::min();
  if (!fits_int) {
    fail("scenario.cuda_version", "expected a 32-bit integer");
  }
  scenario.cuda_version = static_cast<int>(cuda.get<long long>());
  scenario.driver_version =
      string_at(required(root, "driver_version", "scenario"), "scenario.driver_version");
  scenario.nvml_version =
      string_at(required(root, "nvml_version", "scenario"), "scenario.nvml_version");

  const json& gpus = required(root, "gpus", "scenario");
  if (!gpus.is_array()) {
    fail("scenario.gpus", "expected an array");
  }
  if (gpus.size() > kMaxGpus) {
    fail("scenario.gpus", "more than " + std::to_string(kMaxGpus) + " GPUs");
  }
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    scenario.gpus.push_back(gpu_at(gpus[i], "scenario.gpus[" + std::to_string(i) + "]"));
  }
  return scenario;
}

Scenario default_scenario() { return parse_scenario(kDefaultScenario); }

}  // namespace simnvml
