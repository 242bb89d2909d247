#include "scenario.h"

#include <unistd.h>

#include <algorithm>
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

std::array<unsigned int, 4> pci_address_at(const std::string& text, const std::string& where) {
  const auto address = pci_address_of(text);
  if (!address) {
    fail(where, "expected domain:bus:device.function in hexadecimal");
  }
  return *address;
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

// What a GPU of a given name has, for the board and health keys a scenario leaves out.
struct Profile {
  bool consumer = false;       // GeForce and TITAN: no serial, ECC, accounting or peers
  bool sxm = false;            // an SXM module: NVLink, no fan
  bool hbm = false;            // stacked memory with a sensor of its own
  bool row_remapping = false;  // Ampere and later repair rows; earlier boards retire pages
  nvmlBrandType_t brand = NVML_BRAND_NVIDIA;
  unsigned int pcie_generation = 4;
  unsigned int nvlink_links = 0;
  unsigned int nvlink_version = 0;
};

bool names(const std::string& name, std::initializer_list<const char*> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](const char* part) { return name.find(part) != std::string::npos; });
}

Profile profile_of(const std::string& name) {
  Profile profile;
  profile.consumer = names(name, {"GeForce", "TITAN"});
  // SXM modules say so, except the HBM3 boards, whose PCIe and NVL cards say so instead.
  profile.sxm = names(name, {"SXM"}) || (names(name, {"HBM3"}) && !names(name, {"PCIe", "NVL"}));
  profile.hbm = names(name, {"A100", "A800", "A30", "H100", "H200", "H800", "H20", "B100", "B200",
                             "V100", "P100", "HBM"});
  const bool pre_ampere = names(name, {"V100", "P100", "P40", "P4", "T4", "Quadro", "Tesla"});
  profile.row_remapping = !profile.consumer && !pre_ampere;
  if (names(name, {"GeForce"})) {
    profile.brand = NVML_BRAND_GEFORCE;
  } else if (names(name, {"TITAN"})) {
    profile.brand = NVML_BRAND_TITAN;
  } else if (names(name, {"Quadro"})) {
    profile.brand = NVML_BRAND_QUADRO;
  } else if (names(name, {"RTX"})) {
    profile.brand = NVML_BRAND_NVIDIA_RTX;
  } else if (names(name, {"Tesla"})) {
    profile.brand = NVML_BRAND_TESLA;
  }
  if (names(name, {"H100", "H200", "H800", "H20", "B100", "B200", "RTX 50"})) {
    profile.pcie_generation = 5;
  } else if (pre_ampere) {
    profile.pcie_generation = 3;
  }
  if (profile.sxm) {
    profile.nvlink_links = names(name, {"V100"}) ? 6 : names(name, {"A100", "A800"}) ? 12 : 18;
    profile.nvlink_version = names(name, {"V100"})                   ? 2
                             : names(name, {"A100", "A800"})         ? 3
                             : names(name, {"B100", "B200", "B300"}) ? 5
                                                                     : 4;
  }
  return profile;
}

// A board or health key: left out, what this GPU usually has; null, not supported.
template <typename T, typename Parse>
std::optional<T> board_value(const json& object, const char* key, const std::string& where,
                             std::optional<T> usual, Parse parse) {
  const auto found = object.find(key);
  if (found == object.end()) {
    return usual;
  }
  if (found->is_null()) {
    return std::nullopt;
  }
  return parse(*found, where + "." + key);
}

template <typename T>
std::optional<T> board_unsigned(const json& object, const char* key, const std::string& where,
                                std::optional<T> usual,
                                unsigned long long limit = std::numeric_limits<T>::max()) {
  return board_value<T>(object, key, where, usual,
                        [limit](const json& value, const std::string& at) {
                          return unsigned_at<T>(value, at, limit);
                        });
}

std::optional<std::string> board_text(const json& object, const char* key, const std::string& where,
                                      std::optional<std::string> usual, std::size_t buffer) {
  return board_value<std::string>(
      object, key, where, std::move(usual),
      [buffer](const json& value, const std::string& at) { return string_at(value, at, buffer); });
}

template <typename T>
std::vector<T> unsigned_list(const json& value, const std::string& where, std::size_t limit,
                             unsigned long long largest = std::numeric_limits<T>::max()) {
  array_at(value, where, limit, "entries");
  std::vector<T> list;
  for (std::size_t i = 0; i < value.size(); ++i) {
    list.push_back(unsigned_at<T>(value[i], where + "[" + std::to_string(i) + "]", largest));
  }
  return list;
}

// The graphics clocks a board can be set to: its top clock down to 210 MHz in 15-MHz steps.
std::vector<unsigned int> graphics_steps(unsigned int top) {
  constexpr unsigned int kLowest = 210;
  constexpr unsigned int kStep = 15;
  std::vector<unsigned int> steps;
  for (unsigned int clock = top; clock >= kLowest && clock <= top; clock -= kStep) {
    steps.push_back(clock);
  }
  return steps;
}

std::optional<unsigned int> top_clock(const Gpu& gpu, nvmlClockType_t type) {
  if (gpu.max_clocks[type]) {
    return gpu.max_clocks[type];
  }
  if (gpu.clocks[type]) {
    return static_cast<unsigned int>(gpu.clocks[type]->first());
  }
  return std::nullopt;
}

constexpr std::size_t kMaxListed = 4096;
constexpr unsigned long long kKnownEventTypes = 0x1FFFF;

// Brand, VBIOS, board, infoROM, operation mode, bridges, accounting, peers, affinity.
void identity_at(const json& object, const std::string& where, const Profile& usual, Gpu& gpu) {
  const bool pro = !usual.consumer;
  gpu.brand = board_value<nvmlBrandType_t>(
      object, "brand", where, usual.brand, [](const json& value, const std::string& at) {
        return static_cast<nvmlBrandType_t>(
            unsigned_at<unsigned int>(value, at, NVML_BRAND_TITAN_RTX));
      });
  gpu.vbios_version = board_text(object, "vbios_version", where,
                                 std::string(usual.consumer ? "95.02.18.80.5F" : "92.00.45.00.06"),
                                 NVML_DEVICE_VBIOS_VERSION_BUFFER_SIZE);
  gpu.board_id = board_unsigned<unsigned int>(object, "board_id", where,
                                              gpu.pci_address[1] << 8U | gpu.pci_address[2]);
  gpu.multi_gpu_board = board_unsigned<unsigned int>(object, "multi_gpu_board", where, 0U, 1);

  std::array<std::optional<std::string>, 4> inforom_usual{
      std::string("2.1"), pro ? std::optional<std::string>("6.16") : std::nullopt, std::nullopt,
      std::nullopt};
  std::optional<std::string> image_usual(usual.consumer ? "G002.0000.00.03" : "G500.0200.00.03");
  const json inforom = object.value("inforom", json::object());
  if (inforom.is_null()) {
    image_usual.reset();
    inforom_usual.fill(std::nullopt);
  } else {
    const std::string inforom_where = where + ".inforom";
    object_at(inforom, inforom_where, {"image", "oem", "ecc", "power", "den"});
    const std::array<const char*, 4> objects{"oem", "ecc", "power", "den"};
    for (std::size_t i = 0; i < objects.size(); ++i) {
      gpu.inforom_versions[i] = board_text(inforom, objects[i], inforom_where, inforom_usual[i],
                                           NVML_DEVICE_INFOROM_VERSION_BUFFER_SIZE);
    }
    image_usual = board_text(inforom, "image", inforom_where, image_usual,
                             NVML_DEVICE_INFOROM_VERSION_BUFFER_SIZE);
  }
  gpu.inforom_image = image_usual;
  gpu.gpu_operation_mode = board_unsigned<unsigned int>(object, "gpu_operation_mode", where,
                                                        std::nullopt, NVML_GOM_LOW_DP);
  gpu.bridge_chips = board_value<std::vector<nvmlBridgeChipInfo_t>>(
      object, "bridge_chips", where, std::nullopt, [](const json& value, const std::string& at) {
        array_at(value, at, NVML_MAX_PHYSICAL_BRIDGE, "bridges");
        std::vector<nvmlBridgeChipInfo_t> chips;
        for (std::size_t i = 0; i < value.size(); ++i) {
          const std::string chip_where = at + "[" + std::to_string(i) + "]";
          const json& chip = object_at(value[i], chip_where, {"type", "fw_version"});
          chips.push_back(nvmlBridgeChipInfo_t{
              static_cast<nvmlBridgeChipType_t>(unsigned_at<unsigned int>(
                  required(chip, "type", chip_where), chip_where + ".type", NVML_BRIDGE_CHIP_BRO4)),
              optional_unsigned<unsigned int>(chip, "fw_version", chip_where).value_or(0)});
        }
        return chips;
      });
  gpu.conf_compute_memory = board_value<nvmlConfComputeMemSizeInfo_t>(
      object, "conf_compute_memory", where, std::nullopt,
      [](const json& value, const std::string& at) {
        object_at(value, at, {"protected_kib", "unprotected_kib"});
        return nvmlConfComputeMemSizeInfo_t{
            unsigned_at<unsigned long long>(required(value, "protected_kib", at),
                                            at + ".protected_kib"),
            unsigned_at<unsigned long long>(required(value, "unprotected_kib", at),
                                            at + ".unprotected_kib")};
      });
  gpu.accounting_mode = board_unsigned<unsigned int>(object, "accounting_mode", where,
                                                     pro ? std::optional(0U) : std::nullopt, 1);
  gpu.accounting_buffer_size = board_unsigned<unsigned int>(
      object, "accounting_buffer_size", where, pro ? std::optional(4000U) : std::nullopt);
  gpu.p2p_status = board_unsigned<unsigned int>(
      object, "p2p_status", where,
      static_cast<unsigned int>(pro ? NVML_P2P_STATUS_OK : NVML_P2P_STATUS_GPU_NOT_SUPPORTED),
      NVML_P2P_STATUS_UNKNOWN);
  // Every CPU of this machine and the first memory node, so that clients pinning
  // themselves to the GPU's CPUs keep running.
  std::vector<unsigned int> cpus(
      static_cast<std::size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))));
  for (std::size_t cpu = 0; cpu < cpus.size(); ++cpu) {
    cpus[cpu] = static_cast<unsigned int>(cpu);
  }
  const auto cpu_list = [](const json& value, const std::string& at) {
    return unsigned_list<unsigned int>(value, at, kMaxListed, kMaxListed - 1);
  };
  gpu.cpu_affinity =
      board_value<std::vector<unsigned int>>(object, "cpu_affinity", where, cpus, cpu_list);
  gpu.memory_affinity = board_value<std::vector<unsigned int>>(
      object, "memory_affinity", where, std::vector<unsigned int>{0}, cpu_list);
}

// The PCIe link's maxima and replays, the clocks a board can run at, power limits.
void limits_at(const json& object, const std::string& where, const Profile& usual, Gpu& gpu) {
  const bool pro = !usual.consumer;
  const json pcie = object.value("pcie", json::object());
  const std::string pcie_where = where + ".pcie";
  gpu.max_pcie_link_generation = board_unsigned<unsigned int>(
      pcie, "max_link_generation", pcie_where,
      std::max(usual.pcie_generation, gpu.pcie_link_generation.value_or(0)));
  gpu.max_pcie_link_width = board_unsigned<unsigned int>(
      pcie, "max_link_width", pcie_where, std::max(16U, gpu.pcie_link_width.value_or(0)));
  gpu.pcie_replay_counter = board_unsigned<unsigned int>(pcie, "replay_counter", pcie_where, 0U);

  const std::optional<unsigned int> top_graphics = top_clock(gpu, NVML_CLOCK_GRAPHICS);
  const std::optional<unsigned int> top_memory = top_clock(gpu, NVML_CLOCK_MEM);
  std::optional<std::vector<unsigned int>> memory_steps;
  std::optional<std::vector<unsigned int>> graphics_usual;
  if (top_memory && top_graphics) {
    memory_steps = std::vector<unsigned int>{*top_memory};
    graphics_usual = graphics_steps(*top_graphics);
  }
  const json supported = object.value("supported_clocks", json::object());
  if (supported.is_null()) {
    memory_steps.reset();
    graphics_usual.reset();
  } else {
    const std::string supported_where = where + ".supported_clocks";
    object_at(supported, supported_where, {"memory", "graphics"});
    const auto clock_list = [](const json& value, const std::string& at) {
      return unsigned_list<unsigned int>(value, at, kMaxListed);
    };
    gpu.supported_memory_clocks = board_value<std::vector<unsigned int>>(
        supported, "memory", supported_where, memory_steps, clock_list);
    gpu.supported_graphics_clocks = board_value<std::vector<unsigned int>>(
        supported, "graphics", supported_where, graphics_usual, clock_list);
  }
  // Data-centre boards run at their application clocks, by default their top clocks.
  std::array<std::optional<unsigned int>, 4> top_clocks{};
  if (pro) {
    for (std::size_t type = 0; type < top_clocks.size(); ++type) {
      top_clocks[type] = top_clock(gpu, static_cast<nvmlClockType_t>(type));
    }
  }
  gpu.applications_clocks = object.contains("applications_clocks")
                                ? clocks_at(object, "applications_clocks", where)
                                : top_clocks;
  gpu.default_applications_clocks = object.contains("default_applications_clocks")
                                        ? clocks_at(object, "default_applications_clocks", where)
                                        : gpu.applications_clocks;
  gpu.auto_boost = board_value<std::array<unsigned int, 2>>(
      object, "auto_boosted_clocks", where, std::nullopt,
      [](const json& value, const std::string& at) {
        object_at(value, at, {"enabled", "default"});
        const auto enabled =
            unsigned_at<unsigned int>(required(value, "enabled", at), at + ".enabled", 1);
        return std::array<unsigned int, 2>{
            enabled, optional_unsigned<unsigned int>(value, "default", at, 1).value_or(enabled)};
      });

  const std::optional<unsigned int> limit = gpu.power_limit;
  gpu.power_management_mode = board_unsigned<unsigned int>(
      object, "power_management_mode", where, limit ? std::optional(1U) : std::nullopt, 1);
  gpu.default_power_limit =
      board_unsigned<unsigned int>(object, "default_power_limit", where, limit);
  std::optional<std::array<unsigned int, 2>> constraints;
  if (gpu.default_power_limit) {
    constexpr unsigned int kWatt = 1000;
    constraints = std::array<unsigned int, 2>{*gpu.default_power_limit / 4 / kWatt * kWatt,
                                              *gpu.default_power_limit};
  }
  gpu.power_limit_constraints = board_value<std::array<unsigned int, 2>>(
      object, "power_limit_constraints", where, constraints,
      [](const json& value, const std::string& at) {
        object_at(value, at, {"min", "max"});
        const auto max = unsigned_at<unsigned int>(required(value, "max", at), at + ".max");
        return std::array<unsigned int, 2>{
            unsigned_at<unsigned int>(required(value, "min", at), at + ".min", max), max};
      });
}

// Clock event reasons and violation times, ECC, retired pages, remapped rows, the
// memory's temperature.
void health_at(const json& object, const std::string& where, const Profile& usual, Gpu& gpu) {
  const bool pro = !usual.consumer;
  const unsigned long long reasons_usual =
      usual.consumer ? 0x1EFULL : 0xFFULL;  // a display limits only boards that drive one
  gpu.supported_clocks_event_reasons = board_unsigned<unsigned long long>(
      object, "supported_clocks_event_reasons", where, reasons_usual, nvmlClocksEventReasonAll);
  const bool idle = gpu.utilization_gpu && gpu.utilization_gpu->first() == 0;
  gpu.clocks_event_reasons = board_unsigned<unsigned long long>(
      object, "clocks_event_reasons", where,
      gpu.supported_clocks_event_reasons ? std::optional(idle ? 1ULL : 0ULL) : std::nullopt,
      nvmlClocksEventReasonAll);
  if (gpu.clocks_event_reasons &&
      (*gpu.clocks_event_reasons & ~gpu.supported_clocks_event_reasons.value_or(0)) != 0) {
    fail(where + ".clocks_event_reasons", "has a reason the GPU does not support");
  }

  const std::array<std::pair<const char*, nvmlPerfPolicyType_t>, 8> policies{{
      {"power", NVML_PERF_POLICY_POWER},
      {"thermal", NVML_PERF_POLICY_THERMAL},
      {"sync_boost", NVML_PERF_POLICY_SYNC_BOOST},
      {"board_limit", NVML_PERF_POLICY_BOARD_LIMIT},
      {"low_utilization", NVML_PERF_POLICY_LOW_UTILIZATION},
      {"reliability", NVML_PERF_POLICY_RELIABILITY},
      {"total_app_clocks", NVML_PERF_POLICY_TOTAL_APP_CLOCKS},
      {"total_base_clocks", NVML_PERF_POLICY_TOTAL_BASE_CLOCKS},
  }};
  const json violations = object.value("violation_ns", json::object());
  if (!violations.is_null()) {
    const std::string violation_where = where + ".violation_ns";
    object_at(violations, violation_where,
              {"power", "thermal", "sync_boost", "board_limit", "low_utilization", "reliability",
               "total_app_clocks", "total_base_clocks"});
    for (const auto& [key, policy] : policies) {
      const bool usual_policy =
          pro || policy == NVML_PERF_POLICY_POWER || policy == NVML_PERF_POLICY_THERMAL;
      gpu.violation_ns[policy] = board_unsigned<unsigned long long>(
          violations, key, violation_where, usual_policy ? std::optional(0ULL) : std::nullopt);
    }
  }

  gpu.ecc_mode = board_unsigned<unsigned int>(object, "ecc_mode", where,
                                              pro ? std::optional(1U) : std::nullopt, 1);
  const bool ecc = gpu.ecc_mode.has_value();
  gpu.retired_pages = board_value<RetiredPages>(
      object, "retired_pages", where,
      ecc && !usual.row_remapping ? std::optional(RetiredPages{}) : std::nullopt,
      [](const json& value, const std::string& at) {
        object_at(value, at, {"single_bit", "double_bit", "pending"});
        RetiredPages pages;
        const auto addresses = [&](const char* key) {
          return value.contains(key)
                     ? unsigned_list<unsigned long long>(value[key], at + "." + key, kMaxListed)
                     : std::vector<unsigned long long>{};
        };
        pages.single_bit = addresses("single_bit");
        pages.double_bit = addresses("double_bit");
        pages.pending = optional_unsigned<unsigned int>(value, "pending", at, 1).value_or(0) == 1;
        return pages;
      });
  gpu.remapped_rows = board_value<RemappedRows>(
      object, "remapped_rows", where,
      ecc && usual.row_remapping ? std::optional(RemappedRows{}) : std::nullopt,
      [](const json& value, const std::string& at) {
        object_at(value, at, {"correctable", "uncorrectable", "pending", "failure"});
        return RemappedRows{
            optional_unsigned<unsigned int>(value, "correctable", at).value_or(0),
            optional_unsigned<unsigned int>(value, "uncorrectable", at).value_or(0),
            optional_unsigned<unsigned int>(value, "pending", at, 1).value_or(0) == 1,
            optional_unsigned<unsigned int>(value, "failure", at, 1).value_or(0) == 1};
      });
  constexpr unsigned int kMemoryAboveCore = 6;  // degrees: HBM runs warmer than the die
  gpu.memory_temperature = board_unsigned<unsigned int>(
      object, "memory_temperature", where,
      usual.hbm && gpu.temperature
          ? std::optional(static_cast<unsigned int>(gpu.temperature->first()) + kMemoryAboveCore)
          : std::nullopt);
}

// Events and their XIDs, NVLink, and how long each call takes.
void events_links_at(const json& object, const std::string& where, const Profile& usual, Gpu& gpu) {
  unsigned long long events =
      nvmlEventTypePState | nvmlEventTypeXidCriticalError | nvmlEventTypeClock;
  if (gpu.ecc_mode) {
    events |= nvmlEventTypeSingleBitEccError | nvmlEventTypeDoubleBitEccError;
  }
  gpu.event_types =
      board_unsigned<unsigned long long>(object, "event_types", where, events, kKnownEventTypes);
  if (const auto xids = object.find("xids"); xids != object.end()) {
    const std::string xids_where = where + ".xids";
    array_at(*xids, xids_where, kMaxListed, "XIDs");
    for (std::size_t i = 0; i < xids->size(); ++i) {
      const std::string xid_where = xids_where + "[" + std::to_string(i) + "]";
      const json& xid = object_at((*xids)[i], xid_where, {"at", "xid"});
      gpu.xids.push_back(Xid{
          seconds_at(required(xid, "at", xid_where), xid_where + ".at"),
          unsigned_at<unsigned long long>(required(xid, "xid", xid_where), xid_where + ".xid")});
    }
    std::stable_sort(gpu.xids.begin(), gpu.xids.end(),
                     [](const Xid& a, const Xid& b) { return a.at < b.at; });
  }

  std::optional<NvLink> nvlink_usual;
  if (usual.nvlink_links > 0) {
    constexpr unsigned long long kKibPerPercent = 2000;  // per link, at full load 195 MiB/s
    const auto busy =
        static_cast<unsigned long long>(gpu.utilization_gpu ? gpu.utilization_gpu->first() : 0);
    nvlink_usual = NvLink{usual.nvlink_links, usual.nvlink_version,
                          std::vector<bool>(usual.nvlink_links, true), busy * kKibPerPercent,
                          busy * kKibPerPercent};
  }
  gpu.nvlink = board_value<NvLink>(
      object, "nvlink", where, nvlink_usual, [&](const json& value, const std::string& at) {
        object_at(value, at, {"links", "version", "down", "tx_kib_per_s", "rx_kib_per_s"});
        NvLink link;
        link.links = unsigned_at<unsigned int>(required(value, "links", at), at + ".links",
                                               NVML_NVLINK_MAX_LINKS);
        link.version = optional_unsigned<unsigned int>(value, "version", at)
                           .value_or(std::max(usual.nvlink_version, 3U));
        link.active.assign(link.links, true);
        if (value.contains("down") && link.links == 0 && !value["down"].empty()) {
          fail(at + ".down", "names a link of a board without links");
        }
        if (value.contains("down")) {
          for (const unsigned int down :
               unsigned_list<unsigned int>(value["down"], at + ".down", NVML_NVLINK_MAX_LINKS,
                                           link.links == 0 ? 0 : link.links - 1)) {
            link.active[down] = false;
          }
        }
        link.tx_kib_per_s =
            optional_unsigned<unsigned long long>(value, "tx_kib_per_s", at).value_or(0);
        link.rx_kib_per_s =
            optional_unsigned<unsigned long long>(value, "rx_kib_per_s", at).value_or(0);
        return link;
      });
  constexpr unsigned int kMaxLatencyMs = 60000;
  gpu.call_latency_ms =
      optional_unsigned<unsigned int>(object, "call_latency_ms", where, kMaxLatencyMs).value_or(0);
}

void board_at(const json& object, const std::string& where, Gpu& gpu) {
  const Profile usual = profile_of(gpu.name);
  identity_at(object, where, usual, gpu);
  limits_at(object, where, usual, gpu);
  health_at(object, where, usual, gpu);
  events_links_at(object, where, usual, gpu);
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
                                  "mps_processes",
                                  "timeline",
                                  "brand",
                                  "vbios_version",
                                  "board_id",
                                  "multi_gpu_board",
                                  "inforom",
                                  "gpu_operation_mode",
                                  "bridge_chips",
                                  "conf_compute_memory",
                                  "accounting_mode",
                                  "accounting_buffer_size",
                                  "p2p_status",
                                  "cpu_affinity",
                                  "memory_affinity",
                                  "supported_clocks",
                                  "applications_clocks",
                                  "default_applications_clocks",
                                  "auto_boosted_clocks",
                                  "power_management_mode",
                                  "default_power_limit",
                                  "power_limit_constraints",
                                  "clocks_event_reasons",
                                  "supported_clocks_event_reasons",
                                  "violation_ns",
                                  "ecc_mode",
                                  "retired_pages",
                                  "remapped_rows",
                                  "memory_temperature",
                                  "event_types",
                                  "xids",
                                  "nvlink",
                                  "call_latency_ms"});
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
  // Left out, the limit in force is the power limit, as on most machines; null, the
  // driver does not tell it.
  gpu.enforced_power_limit =
      board_unsigned<unsigned int>(object, "enforced_power_limit", where, gpu.power_limit);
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
    object_at(*pcie, pcie_where,
              {"tx_kbps", "rx_kbps", "link_generation", "link_width", "max_link_generation",
               "max_link_width", "replay_counter"});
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
  gpu.mps_processes = processes_at(object, "mps_processes", where, gpu.memory.total);
  if (const auto timeline = object.find("timeline"); timeline != object.end()) {
    timeline_at(*timeline, where + ".timeline", gpu);
  }
  board_at(object, where, gpu);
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

std::optional<std::array<unsigned int, 4>> pci_address_of(const std::string& text) {
  std::array<unsigned int, 4> parts{};
  const char* cursor = text.c_str();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    char* end = nullptr;
    const unsigned long part = std::strtoul(cursor, &end, 16);
    const char separator = i < 2 ? ':' : (i == 2 ? '.' : '\0');
    if (end == cursor || *end != separator || part > std::numeric_limits<unsigned int>::max()) {
      return std::nullopt;
    }
    parts[i] = static_cast<unsigned int>(part);
    cursor = end + 1;
  }
  return parts;
}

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
