#include "scenario.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace simnvml {

namespace {

using nlohmann::json;

// Bounds that keep a hostile scenario from exhausting memory.
constexpr std::size_t kMaxGpus = 1024;
constexpr std::size_t kMaxProcesses = 65536;
constexpr std::size_t kMaxKeyframes = 4096;
constexpr std::size_t kMaxFaults = 4096;
constexpr unsigned int kPercent = 100;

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

const json& array_at(const json& value, const std::string& where, std::size_t limit,
                     const char* things) {
  if (!value.is_array()) {
    fail(where, "expected an array");
  }
  if (value.size() > limit) {
    fail(where, "more than " + std::to_string(limit) + " " + things);
  }
  return value;
}

template <typename T>
T unsigned_at(const json& value, const std::string& where,
              unsigned long long limit = std::numeric_limits<T>::max()) {
  if (!value.is_number_unsigned()) {
    fail(where, "expected a non-negative integer");
  }
  const auto number = value.get<unsigned long long>();
  if (number > limit) {
    fail(where, "above " + std::to_string(limit));
  }
  return static_cast<T>(number);
}

template <typename T>
std::optional<T> optional_unsigned(const json& object, const char* key, const std::string& where,
                                   unsigned long long limit = std::numeric_limits<T>::max()) {
  const auto found = object.find(key);
  if (found == object.end()) {
    return std::nullopt;
  }
  return unsigned_at<T>(*found, where + "." + key, limit);
}

double seconds_at(const json& value, const std::string& where) {
  if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0) {
    fail(where, "expected a finite number of seconds, not negative");
  }
  return value.get<double>();
}

std::string string_at(const json& value, const std::string& where, std::size_t buffer) {
  if (!value.is_string()) {
    fail(where, "expected a string");
  }
  auto text = value.get<std::string>();
  if (text.size() >= buffer || text.find('\0') != std::string::npos) {
    fail(where,
         "longer than NVML's " + std::to_string(buffer) + "-byte buffer allows, or has a NUL");
  }
  return text;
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

std::vector<Process> processes_at(const json& gpu, const char* key, const std::string& where,
                                  unsigned long long total_memory) {
  std::vector<Process> processes;
  const auto found = gpu.find(key);
  if (found == gpu.end()) {
    return processes;
  }
  const std::string list_where = where + "." + key;
  array_at(*found, list_where, kMaxProcesses, "processes");
  for (std::size_t i = 0; i < found->size(); ++i) {
    const std::string entry_where = list_where + "[" + std::to_string(i) + "]";
    const json& entry =
        object_at((*found)[i], entry_where, {"pid", "used_memory", "from", "until"});
    Process process;
    process.info.pid = pid_at(required(entry, "pid", entry_where), entry_where + ".pid");
    process.info.usedGpuMemory = unsigned_at<unsigned long long>(
        required(entry, "used_memory", entry_where), entry_where + ".used_memory");
    if (process.info.usedGpuMemory > total_memory &&
        process.info.usedGpuMemory != NVML_VALUE_NOT_AVAILABLE) {
      fail(entry_where + ".used_memory",
           "above the GPU's total memory (18446744073709551615 means not available)");
    }
    // Not in a MIG partition.
    process.info.gpuInstanceId = std::numeric_limits<unsigned int>::max();
    process.info.computeInstanceId = std::numeric_limits<unsigned int>::max();
    if (entry.contains("from")) {
      process.from = seconds_at(entry["from"], entry_where + ".from");
    }
    if (entry.contains("until")) {
      process.until = seconds_at(entry["until"], entry_where + ".until");
      if (process.until <= process.from) {
        fail(entry_where + ".until", "not after \"from\"");
      }
    }
    processes.push_back(process);
  }
  return processes;
}

// One reading read from a GPU object or a keyframe: "key" or "object.key".
const json* reading_in(const json& object, const std::string& path) {
  const auto dot = path.find('.');
  const auto found = object.find(path.substr(0, dot));
  if (found == object.end()) {
    return nullptr;
  }
  if (dot == std::string::npos) {
    return &*found;
  }
  const auto inner = found->find(path.substr(dot + 1));
  return inner == found->end() ? nullptr : &*inner;
}

// The readings that keyframes may set, and where each one goes.
struct TrackSlot {
  std::string path;
  unsigned long long limit;
  std::optional<Track>* track;
};

std::vector<TrackSlot> track_slots(Gpu& gpu) {
  const unsigned long long max32 = std::numeric_limits<unsigned int>::max();
  return {{"utilization.gpu", kPercent, &gpu.utilization_gpu},
          {"utilization.memory", kPercent, &gpu.utilization_memory},
          {"clocks.graphics", max32, &gpu.clocks[NVML_CLOCK_GRAPHICS]},
          {"clocks.sm", max32, &gpu.clocks[NVML_CLOCK_SM]},
          {"clocks.memory", max32, &gpu.clocks[NVML_CLOCK_MEM]},
          {"clocks.video", max32, &gpu.clocks[NVML_CLOCK_VIDEO]},
          {"power_usage", max32, &gpu.power_usage},
          {"temperature", max32, &gpu.temperature},
          {"fan_speed", kPercent, &gpu.fan_speed},
          {"memory_used", gpu.memory.free + gpu.memory.used, &gpu.memory_used}};
}

// Keyframes turn each reading they name into a track through their points.
void timeline_at(const json& value, const std::string& where, Gpu& gpu) {
  const json& timeline = object_at(value, where, {"keyframes", "repeat_every"});
  const json& keyframes = array_at(required(timeline, "keyframes", where), where + ".keyframes",
                                   kMaxKeyframes, "keyframes");
  double period = 0;
  if (timeline.contains("repeat_every")) {
    period = seconds_at(timeline["repeat_every"], where + ".repeat_every");
    if (period <= 0) {
      fail(where + ".repeat_every", "must be above 0");
    }
  }
  std::vector<std::pair<double, const json*>> frames;
  for (std::size_t i = 0; i < keyframes.size(); ++i) {
    const std::string frame_where = where + ".keyframes[" + std::to_string(i) + "]";
    const json& frame = object_at(
        keyframes[i], frame_where,
        {"at", "utilization", "clocks", "power_usage", "temperature", "fan_speed", "memory_used"});
    const double at = seconds_at(required(frame, "at", frame_where), frame_where + ".at");
    if (frames.empty() ? at != 0 : at <= frames.back().first) {
      fail(frame_where + ".at",
           frames.empty() ? "the first keyframe must be at 0" : "not after the keyframe before");
    }
    if (period > 0 && at >= period) {
      fail(frame_where + ".at", "not before repeat_every");
    }
    object_at(frame.value("utilization", json::object()), frame_where + ".utilization",
              {"gpu", "memory"});
    object_at(frame.value("clocks", json::object()), frame_where + ".clocks",
              {"graphics", "sm", "memory", "video"});
    frames.emplace_back(at, &frame);
  }
  for (const TrackSlot& slot : track_slots(gpu)) {
    std::vector<std::pair<double, double>> points;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (const json* reading = reading_in(*frames[i].second, slot.path)) {
        const std::string reading_where =
            where + ".keyframes[" + std::to_string(i) + "]." + slot.path;
        points.emplace_back(frames[i].first,
                            unsigned_at<unsigned long long>(*reading, reading_where, slot.limit));
      }
    }
    if (!points.empty()) {
      if (points.front().first != 0) {
        fail(where, slot.path + " must be given in the keyframe at 0 when any keyframe has it");
      }
      *slot.track = points.size() == 1 ? Track(points[0].second) : Track(points, period);
    }
  }
}

void memory_at(const json& object, const std::string& where, Gpu& gpu) {
  const std::string memory_where = where + ".memory";
  const json& memory =
      object_at(required(object, "memory", where), memory_where, {"total", "free", "used"});
  gpu.memory.total = unsigned_at<unsigned long long>(required(memory, "total", memory_where),
                                                     memory_where + ".total");
  gpu.memory.free = unsigned_at<unsigned long long>(required(memory, "free", memory_where),
                                                    memory_where + ".free", gpu.memory.total);
  gpu.memory.used =
      unsigned_at<unsigned long long>(required(memory, "used", memory_where),
                                      memory_where + ".used", gpu.memory.total - gpu.memory.free);
}

// domain:bus:device.function, each part hexadecimal, as in "00000000:3B:00.0".
std::array<unsigned int, 4> pci_address_at(const std::string& text, const std::string& where) {
  std::array<unsigned int, 4> parts{};
  const char* cursor = text.c_str();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    char* end = nullptr;
    const unsigned long part = std::strtoul(cursor, &end, 16);
    const char separator = i < 2 ? ':' : (i == 2 ? '.' : '\0');
    if (end == cursor || *end != separator || part > std::numeric_limits<unsigned int>::max()) {
      fail(where, "expected domain:bus:device.function in hexadecimal");
    }
    parts[i] = static_cast<unsigned int>(part);
    cursor = end + 1;
  }
  return parts;
}

// The four clocks of `key`, by nvmlClockType_t; each left out is not supported.
std::array<std::optional<unsigned int>, 4> clocks_at(const json& object, const char* key,
                                                     const std::string& where) {
  std::array<std::optional<unsigned int>, 4> clocks;
  const auto found = object.find(key);
  if (found == object.end()) {
    return clocks;
  }
  const std::string clocks_where = where + "." + key;
  object_at(*found, clocks_where, {"graphics", "sm", "memory", "video"});
  clocks[NVML_CLOCK_GRAPHICS] = optional_unsigned<unsigned int>(*found, "graphics", clocks_where);
  clocks[NVML_CLOCK_SM] = optional_unsigned<unsigned int>(*found, "sm", clocks_where);
  clocks[NVML_CLOCK_MEM] = optional_unsigned<unsigned int>(*found, "memory", clocks_where);
  clocks[NVML_CLOCK_VIDEO] = optional_unsigned<unsigned int>(*found, "video", clocks_where);
  return clocks;
}

std::optional<Track> track_of(std::optional<unsigned int> value) {
  return value ? std::optional<Track>(Track(*value)) : std::nullopt;
}

Gpu gpu_at(const json& value, const std::string& where, std::size_t index) {
  const json& object = object_at(value, where,
                                 {"name",
                                  "uuid",
                                  "serial",
                                  "bus_id",
                                  "pci_device_id",
                                  "minor_number",
                                  "memory",
                                  "utilization",
                                  "clocks",
                                  "max_clocks",
                                  "power_usage",
                                  "power_limit",
                                  "enforced_power_limit",
                                  "total_energy",
                                  "temperature",
                                  "shutdown_temperature",
                                  "slowdown_temperature",
                                  "fan_speed",
                                  "encoder_utilization",
                                  "decoder_utilization",
                                  "performance_state",
                                  "persistence_mode",
                                  "display_active",
                                  "display_mode",
                                  "compute_mode",
                                  "mig_mode",
                                  "ecc_errors",
                                  "bar1_memory",
                                  "pcie",
                                  "cuda_compute_capability",
                                  "compute_processes",
                                  "graphics_processes",
                                  "timeline"});
  Gpu gpu;
  gpu.name =
      string_at(required(object, "name", where), where + ".name", NVML_DEVICE_NAME_V2_BUFFER_SIZE);
  // Left out, the identifiers are derived from the index: stable across runs.
  char derived[NVML_DEVICE_UUID_BUFFER_SIZE];
  static_cast<void>(
      std::snprintf(derived, sizeof derived, "GPU-51a7c0de-0000-4000-8000-%012zx", index));
  gpu.uuid = object.contains("uuid")
                 ? string_at(object["uuid"], where + ".uuid", NVML_DEVICE_UUID_BUFFER_SIZE)
                 : derived;
  static_cast<void>(
      std::snprintf(derived, sizeof derived, "00000000:%02zX:00.0", (index + 1) % 256));
  gpu.bus_id = object.contains("bus_id") ? string_at(object["bus_id"], where + ".bus_id",
                                                     NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE)
                                         : derived;
  gpu.pci_address = pci_address_at(gpu.bus_id, where + ".bus_id");
  if (object.contains("serial")) {
    gpu.serial = string_at(object["serial"], where + ".serial", NVML_DEVICE_SERIAL_BUFFER_SIZE);
  }
  gpu.pci_device_id =
      optional_unsigned<unsigned int>(object, "pci_device_id", where).value_or(0x233010DEU);
  gpu.minor_number = optional_unsigned<unsigned int>(object, "minor_number", where)
                         .value_or(static_cast<unsigned int>(index));
  memory_at(object, where, gpu);

  if (const auto utilization = object.find("utilization"); utilization != object.end()) {
    const std::string util_where = where + ".utilization";
    object_at(*utilization, util_where, {"gpu", "memory"});
    gpu.utilization_gpu = Track(unsigned_at<unsigned int>(required(*utilization, "gpu", util_where),
                                                          util_where + ".gpu", kPercent));
    gpu.utilization_memory = Track(unsigned_at<unsigned int>(
        required(*utilization, "memory", util_where), util_where + ".memory", kPercent));
  }
  const auto clocks = clocks_at(object, "clocks", where);
  for (std::size_t type = 0; type < clocks.size(); ++type) {
    gpu.clocks[type] = track_of(clocks[type]);
  }
  gpu.max_clocks = clocks_at(object, "max_clocks", where);

  gpu.power_usage = track_of(optional_unsigned<unsigned int>(object, "power_usage", where));
  gpu.power_limit = optional_unsigned<unsigned int>(object, "power_limit", where);
  gpu.enforced_power_limit = optional_unsigned<unsigned int>(object, "enforced_power_limit", where);
  if (!gpu.enforced_power_limit) {
    gpu.enforced_power_limit = gpu.power_limit;  // the limit in force, as on most machines
  }
  gpu.total_energy = optional_unsigned<unsigned long long>(object, "total_energy", where);
  gpu.temperature = track_of(optional_unsigned<unsigned int>(object, "temperature", where));
  gpu.thresholds[NVML_TEMPERATURE_THRESHOLD_SHUTDOWN] =
      optional_unsigned<unsigned int>(object, "shutdown_temperature", where);
  gpu.thresholds[NVML_TEMPERATURE_THRESHOLD_SLOWDOWN] =
      optional_unsigned<unsigned int>(object, "slowdown_temperature", where);
  gpu.fan_speed = track_of(optional_unsigned<unsigned int>(object, "fan_speed", where, kPercent));
  gpu.encoder_utilization =
      optional_unsigned<unsigned int>(object, "encoder_utilization", where, kPercent);
  gpu.decoder_utilization =
      optional_unsigned<unsigned int>(object, "decoder_utilization", where, kPercent);
  gpu.performance_state = optional_unsigned<unsigned int>(object, "performance_state", where, 15);
  gpu.persistence_mode = optional_unsigned<unsigned int>(object, "persistence_mode", where, 1);
  gpu.display_active = optional_unsigned<unsigned int>(object, "display_active", where, 1);
  gpu.display_mode = optional_unsigned<unsigned int>(object, "display_mode", where, 1);
  gpu.compute_mode = optional_unsigned<unsigned int>(object, "compute_mode", where, 3);
  gpu.mig_mode = optional_unsigned<unsigned int>(object, "mig_mode", where, 1);

  if (const auto ecc = object.find("ecc_errors"); ecc != object.end()) {
    const std::string ecc_where = where + ".ecc_errors";
    object_at(*ecc, ecc_where,
              {"corrected_volatile", "corrected_aggregate", "uncorrected_volatile",
               "uncorrected_aggregate"});
    gpu.ecc_errors = std::array<unsigned long long, 4>{
        optional_unsigned<unsigned long long>(*ecc, "corrected_volatile", ecc_where).value_or(0),
        optional_unsigned<unsigned long long>(*ecc, "corrected_aggregate", ecc_where).value_or(0),
        optional_unsigned<unsigned long long>(*ecc, "uncorrected_volatile", ecc_where).value_or(0),
        optional_unsigned<unsigned long long>(*ecc, "uncorrected_aggregate", ecc_where)
            .value_or(0)};
  }
  if (const auto bar1 = object.find("bar1_memory"); bar1 != object.end()) {
    const std::string bar1_where = where + ".bar1_memory";
    object_at(*bar1, bar1_where, {"total", "free", "used"});
    nvmlBAR1Memory_t memory{};
    memory.bar1Total = unsigned_at<unsigned long long>(required(*bar1, "total", bar1_where),
                                                       bar1_where + ".total");
    memory.bar1Free = unsigned_at<unsigned long long>(required(*bar1, "free", bar1_where),
                                                      bar1_where + ".free", memory.bar1Total);
    memory.bar1Used =
        unsigned_at<unsigned long long>(required(*bar1, "used", bar1_where), bar1_where + ".used",
                                        memory.bar1Total - memory.bar1Free);
    gpu.bar1_memory = memory;
  }
  if (const auto pcie = object.find("pcie"); pcie != object.end()) {
    const std::string pcie_where = where + ".pcie";
    object_at(*pcie, pcie_where, {"tx_kbps", "rx_kbps", "link_generation", "link_width"});
    const auto tx = optional_unsigned<unsigned int>(*pcie, "tx_kbps", pcie_where);
    const auto rx = optional_unsigned<unsigned int>(*pcie, "rx_kbps", pcie_where);
    if (tx.has_value() != rx.has_value()) {
      fail(pcie_where, "tx_kbps and rx_kbps go together");
    }
    if (tx) {
      gpu.pcie_throughput = std::array<unsigned int, 2>{*tx, *rx};
    }
    gpu.pcie_link_generation =
        optional_unsigned<unsigned int>(*pcie, "link_generation", pcie_where);
    gpu.pcie_link_width = optional_unsigned<unsigned int>(*pcie, "link_width", pcie_where);
  }
  if (const auto capability = object.find("cuda_compute_capability"); capability != object.end()) {
    const std::string capability_where = where + ".cuda_compute_capability";
    if (!capability->is_array() || capability->size() != 2) {
      fail(capability_where, "expected [major, minor]");
    }
    gpu.cuda_compute_capability =
        std::array<int, 2>{unsigned_at<int>((*capability)[0], capability_where + "[0]"),
                           unsigned_at<int>((*capability)[1], capability_where + "[1]")};
  }
  gpu.compute_processes = processes_at(object, "compute_processes", where, gpu.memory.total);
  gpu.graphics_processes = processes_at(object, "graphics_processes", where, gpu.memory.total);
  if (const auto timeline = object.find("timeline"); timeline != object.end()) {
    timeline_at(*timeline, where + ".timeline", gpu);
  }
  return gpu;
}

TimedFault fault_at(const json& value, const std::string& where, std::size_t gpu_count) {
  const json& object = object_at(value, where, {"operation", "gpu", "from", "until", "status"});
  TimedFault fault;
  if (object.contains("operation")) {
    fault.operation = string_at(object["operation"], where + ".operation", 128);
  }
  if (object.contains("gpu")) {
    if (gpu_count == 0) {
      fail(where + ".gpu", "no GPU to name");
    }
    fault.gpu = unsigned_at<unsigned int>(object["gpu"], where + ".gpu", gpu_count - 1);
  }
  if (object.contains("from")) {
    fault.from = seconds_at(object["from"], where + ".from");
  }
  if (object.contains("until")) {
    fault.until = seconds_at(object["until"], where + ".until");
    if (fault.until <= fault.from) {
      fail(where + ".until", "not after \"from\"");
    }
  }
  const json& status = required(object, "status", where);
  if (!status.is_number_integer() || status.get<long long>() <= 0 ||
      status.get<long long>() > std::numeric_limits<int>::max()) {
    fail(where + ".status", "expected an NVML error status (a positive integer)");
  }
  fault.status = static_cast<nvmlReturn_t>(status.get<int>());
  return fault;
}

// An object, or an array with the element being read, on the parser's way down.
struct Container {
  bool array = false;
  std::size_t index = 0;  // in an array: the element being read
  std::string key;        // in an object: the key being read
  std::set<std::string> keys;
};

// JSON lets a key repeat and the parser keeps the last: a scenario must not, so that
// a field written twice ("gpus" twice, say) is an error rather than half of it lost.
json parse_without_repeated_keys(const std::string& json_text) {
  std::vector<Container> path;
  const auto element_read = [&path] {
    if (!path.empty() && path.back().array) {
      ++path.back().index;
    }
  };
  return json::parse(json_text, [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        path.emplace_back().array = event == json::parse_event_t::array_start;
        break;
      case json::parse_event_t::key:
        if (!path.back().keys.insert(parsed.get_ref<const std::string&>()).second) {
          std::string where = "scenario";
          for (std::size_t i = 0; i + 1 < path.size(); ++i) {
            where += path[i].array ? "[" + std::to_string(path[i].index) + "]" : "." + path[i].key;
          }
          fail(where, "key \"" + parsed.get_ref<const std::string&>() + "\" given twice");
        }
        path.back().key = parsed.get_ref<const std::string&>();
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        path.pop_back();
        element_read();
        break;
      case json::parse_event_t::value:
        element_read();
        break;
    }
    return true;
  });
}

// The energy counter grows with the power for as long as simulated time runs: it must
// not wrap before kLastSecond, even at the highest power the timeline reaches.
void check_energy_fits(const Gpu& gpu, const std::string& where) {
  if (!gpu.total_energy || !gpu.power_usage) {
    return;
  }
  const auto highest = static_cast<unsigned long long>(gpu.power_usage->highest());
  const unsigned long long growth = highest * static_cast<unsigned long long>(kLastSecond);
  const unsigned long long limit = std::numeric_limits<unsigned long long>::max() - growth;
  if (*gpu.total_energy > limit) {
    fail(where + ".total_energy", "above " + std::to_string(limit) + ": at " +
                                      std::to_string(highest) + " mW it would wrap within " +
                                      std::to_string(static_cast<unsigned long long>(kLastSecond)) +
                                      " s of simulated time");
  }
}

}  // namespace

Scenario parse_scenario(const std::string& json_text) {
  json document;
  try {
    document = parse_without_repeated_keys(json_text);
  } catch (const json::exception& error) {
    throw ScenarioError(std::string("not valid JSON: ") + error.what());
  }
  const json& root = object_at(
      document, "scenario", {"cuda_version", "driver_version", "nvml_version", "gpus", "faults"});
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
      string_at(required(root, "driver_version", "scenario"), "scenario.driver_version",
                NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE);
  scenario.nvml_version =
      string_at(required(root, "nvml_version", "scenario"), "scenario.nvml_version",
                NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE);

  const json& gpus =
      array_at(required(root, "gpus", "scenario"), "scenario.gpus", kMaxGpus, "GPUs");
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    const std::string where = "scenario.gpus[" + std::to_string(i) + "]";
    scenario.gpus.push_back(gpu_at(gpus[i], where, i));
    check_energy_fits(scenario.gpus.back(), where);
  }
  if (root.contains("faults")) {
    const json& faults = array_at(root["faults"], "scenario.faults", kMaxFaults, "faults");
    for (std::size_t i = 0; i < faults.size(); ++i) {
      scenario.faults.push_back(
          fault_at(faults[i], "scenario.faults[" + std::to_string(i) + "]", gpus.size()));
    }
  }
  return scenario;
}

}  // namespace simnvml
