// The simulated NVML's board, health, topology, NVLink and event calls: each gives
// the scenario's value, "not supported" for a GPU without the feature, the fault a
// test injects, and NVML's record layout.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "simulator_fixture.h"

namespace quorvel::testing {
namespace {

std::string joined(const std::vector<unsigned long long>& values) {
  std::string text;
  for (const unsigned long long value : values) {
    text += (text.empty() ? "" : " ") + std::to_string(value);
  }
  return text;
}

// A call on one GPU: its status, and what it read as text.
using Reader = std::function<nvmlReturn_t(nvmlDevice_t, std::string*)>;

template <typename T>
Reader one(nvmlReturn_t (*call)(nvmlDevice_t, T*)) {
  return [call](nvmlDevice_t device, std::string* text) {
    T value{};
    const nvmlReturn_t status = call(device, &value);
    *text = std::to_string(static_cast<unsigned long long>(value));
    return status;
  };
}

template <typename T>
Reader two(nvmlReturn_t (*call)(nvmlDevice_t, T*, T*)) {
  return [call](nvmlDevice_t device, std::string* text) {
    T first{};
    T second{};
    const nvmlReturn_t status = call(device, &first, &second);
    *text =
        joined({static_cast<unsigned long long>(first), static_cast<unsigned long long>(second)});
    return status;
  };
}

Reader text_of(nvmlReturn_t (*call)(nvmlDevice_t, char*, unsigned int)) {
  return [call](nvmlDevice_t device, std::string* text) {
    char buffer[NVML_DEVICE_VBIOS_VERSION_BUFFER_SIZE] = {};
    const nvmlReturn_t status = call(device, buffer, sizeof buffer);
    *text = buffer;
    return status;
  };
}

// One field through nvmlDeviceGetFieldValues: the call's status, else the field's.
Reader field(unsigned int id, unsigned int scope = 0) {
  return [id, scope](nvmlDevice_t device, std::string* text) {
    nvmlFieldValue_t value{};
    value.fieldId = id;
    value.scopeId = scope;
    const nvmlReturn_t status = nvmlDeviceGetFieldValues(device, 1, &value);
    *text =
        std::to_string(value.valueType == NVML_VALUE_TYPE_UNSIGNED_LONG_LONG ? value.value.ullVal
                                                                             : value.value.uiVal);
    return status != NVML_SUCCESS ? status : value.nvmlReturn;
  };
}

template <typename T>
Reader list(const std::function<nvmlReturn_t(nvmlDevice_t, unsigned int*, T*)>& call) {
  return [call](nvmlDevice_t device, std::string* text) {
    unsigned int count = 0;
    const nvmlReturn_t sizing = call(device, &count, nullptr);
    if (sizing != NVML_ERROR_INSUFFICIENT_SIZE && sizing != NVML_SUCCESS) {
      return sizing;
    }
    std::vector<T> values(count);
    const nvmlReturn_t status = call(device, &count, values.data());
    *text = joined(std::vector<unsigned long long>(values.begin(), values.begin() + count));
    return status;
  };
}

Reader affinity(
    const std::function<nvmlReturn_t(nvmlDevice_t, unsigned int, unsigned long*)>& call) {
  return [call](nvmlDevice_t device, std::string* text) {
    unsigned long words[2] = {};
    const nvmlReturn_t status = call(device, 2, words);
    *text = joined({words[0], words[1]});
    return status;
  };
}

struct EntryPointCase {
  const char* name;
  const char* operation;   // the exported name a fault is injected into
  nlohmann::json given;    // merged into the GPU that has the feature
  nlohmann::json lacking;  // merged into the GPU that lacks it
  Reader read;
  std::string expected;
};

void PrintTo(const EntryPointCase& c, std::ostream* os) { *os << c.name; }

class EntryPoint : public SimulatorTest, public ::testing::WithParamInterface<EntryPointCase> {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    nlohmann::json scenario = test_scenario(2);
    scenario["gpus"][0]["name"] = "NVIDIA A100-SXM4-80GB";
    scenario["gpus"][0].update(GetParam().given);
    if (!GetParam().lacking.is_null()) {
      scenario["gpus"][1].update(GetParam().lacking);
    }
    use_scenario(scenario);
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
    ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &given_), NVML_SUCCESS);
    ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(1, &lacking_), NVML_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
    SimulatorTest::TearDown();
  }
  nvmlDevice_t given_ = nullptr;
  nvmlDevice_t lacking_ = nullptr;
};

TEST_P(EntryPoint, GivesTheScenarioValueNotSupportedWithoutItAndInjectedFaults) {
  const EntryPointCase& c = GetParam();
  std::string text;
  EXPECT_EQ(c.read(given_, &text), NVML_SUCCESS);
  EXPECT_EQ(text, c.expected);
  EXPECT_EQ(c.read(lacking_, &text), NVML_ERROR_NOT_SUPPORTED);

  fail(c.operation, NVML_ERROR_GPU_IS_LOST, 0);
  EXPECT_EQ(c.read(given_, &text), NVML_ERROR_GPU_IS_LOST);
  EXPECT_EQ(c.read(lacking_, &text), NVML_ERROR_NOT_SUPPORTED) << "the fault is GPU 0's alone";
  EXPECT_GE(simnvml_call_count(c.operation), 2U);
  const auto stale = reinterpret_cast<nvmlDevice_t>(  // NOLINT: one GPU past the last
      reinterpret_cast<char*>(lacking_) + (reinterpret_cast<char*>(lacking_) -  // NOLINT
                                           reinterpret_cast<char*>(given_)));   // NOLINT
  EXPECT_EQ(c.read(stale, &text), NVML_ERROR_INVALID_ARGUMENT);
}

const nlohmann::json kNull = nullptr;

INSTANTIATE_TEST_SUITE_P(
    Board, EntryPoint,
    ::testing::Values(
        EntryPointCase{"brand",
                       "nvmlDeviceGetBrand",
                       {{"brand", 2}},
                       {{"brand", kNull}},
                       one(nvmlDeviceGetBrand),
                       "2"},
        EntryPointCase{"vbios",
                       "nvmlDeviceGetVbiosVersion",
                       {{"vbios_version", "86.00.4D.00.04"}},
                       {{"vbios_version", kNull}},
                       text_of(nvmlDeviceGetVbiosVersion),
                       "86.00.4D.00.04"},
        EntryPointCase{"board_id",
                       "nvmlDeviceGetBoardId",
                       {{"board_id", 4660}},
                       {{"board_id", kNull}},
                       one(nvmlDeviceGetBoardId),
                       "4660"},
        EntryPointCase{"multi_gpu_board",
                       "nvmlDeviceGetMultiGpuBoard",
                       {{"multi_gpu_board", 1}},
                       {{"multi_gpu_board", kNull}},
                       one(nvmlDeviceGetMultiGpuBoard),
                       "1"},
        EntryPointCase{"inforom_image",
                       "nvmlDeviceGetInforomImageVersion",
                       {{"inforom", {{"image", "G503.0201.00.04"}}}},
                       {{"inforom", kNull}},
                       text_of(nvmlDeviceGetInforomImageVersion),
                       "G503.0201.00.04"},
        EntryPointCase{"inforom_ecc",
                       "nvmlDeviceGetInforomVersion",
                       {{"inforom", {{"ecc", "7.0"}}}},
                       {{"inforom", {{"ecc", kNull}}}},
                       [](nvmlDevice_t device, std::string* text) {
                         char buffer[NVML_DEVICE_INFOROM_VERSION_BUFFER_SIZE] = {};
                         const nvmlReturn_t status = nvmlDeviceGetInforomVersion(
                             device, NVML_INFOROM_ECC, buffer, sizeof buffer);
                         *text = buffer;
                         return status;
                       },
                       "7.0"},
        EntryPointCase{"operation_mode",
                       "nvmlDeviceGetGpuOperationMode",
                       {{"gpu_operation_mode", 1}},
                       {},
                       two(nvmlDeviceGetGpuOperationMode),
                       "1 1"},
        EntryPointCase{"bridge_chips",
                       "nvmlDeviceGetBridgeChipInfo",
                       {{"bridge_chips", {{{"type", 1}, {"fw_version", 258}}}}},
                       {},
                       [](nvmlDevice_t device, std::string* text) {
                         nvmlBridgeChipHierarchy_t bridges{};
                         const nvmlReturn_t status = nvmlDeviceGetBridgeChipInfo(device, &bridges);
                         *text = joined(
                             {bridges.bridgeCount,
                              static_cast<unsigned long long>(bridges.bridgeChipInfo[0].type),
                              bridges.bridgeChipInfo[0].fwVersion});
                         return status;
                       },
                       "1 1 258"},
        EntryPointCase{"conf_compute_memory",
                       "nvmlDeviceGetConfComputeMemSizeInfo",
                       {{"conf_compute_memory", {{"protected_kib", 1}, {"unprotected_kib", 2}}}},
                       {},
                       [](nvmlDevice_t device, std::string* text) {
                         nvmlConfComputeMemSizeInfo_t memory{};
                         const nvmlReturn_t status =
                             nvmlDeviceGetConfComputeMemSizeInfo(device, &memory);
                         *text = joined({memory.protectedMemSizeKib, memory.unprotectedMemSizeKib});
                         return status;
                       },
                       "1 2"},
        EntryPointCase{"accounting_mode",
                       "nvmlDeviceGetAccountingMode",
                       {{"accounting_mode", 1}},
                       {{"accounting_mode", kNull}},
                       one(nvmlDeviceGetAccountingMode),
                       "1"},
        EntryPointCase{"accounting_buffer",
                       "nvmlDeviceGetAccountingBufferSize",
                       {{"accounting_buffer_size", 2000}},
                       {{"accounting_buffer_size", kNull}},
                       one(nvmlDeviceGetAccountingBufferSize),
                       "2000"},
        EntryPointCase{"cpu_affinity",
                       "nvmlDeviceGetCpuAffinity",
                       {{"cpu_affinity", {1, 3, 64}}},
                       {{"cpu_affinity", kNull}},
                       affinity(nvmlDeviceGetCpuAffinity),
                       "10 1"},
        EntryPointCase{"cpu_affinity_socket",
                       "nvmlDeviceGetCpuAffinityWithinScope",
                       {{"cpu_affinity", {0, 65}}},
                       {{"cpu_affinity", kNull}},
                       affinity([](nvmlDevice_t device, unsigned int size, unsigned long* set) {
                         return nvmlDeviceGetCpuAffinityWithinScope(device, size, set,
                                                                    NVML_AFFINITY_SCOPE_SOCKET);
                       }),
                       "1 2"},
        EntryPointCase{"memory_affinity",
                       "nvmlDeviceGetMemoryAffinity",
                       {{"memory_affinity", {1}}},
                       {{"memory_affinity", kNull}},
                       affinity([](nvmlDevice_t device, unsigned int size, unsigned long* set) {
                         return nvmlDeviceGetMemoryAffinity(device, size, set,
                                                            NVML_AFFINITY_SCOPE_NODE);
                       }),
                       "2 0"}));

INSTANTIATE_TEST_SUITE_P(
    PcieClocksPower, EntryPoint,
    ::testing::Values(
        EntryPointCase{"max_link_generation",
                       "nvmlDeviceGetMaxPcieLinkGeneration",
                       {{"pcie", {{"max_link_generation", 5}}}},
                       {{"pcie", {{"max_link_generation", kNull}}}},
                       one(nvmlDeviceGetMaxPcieLinkGeneration),
                       "5"},
        EntryPointCase{"max_link_width",
                       "nvmlDeviceGetMaxPcieLinkWidth",
                       {{"pcie", {{"max_link_width", 8}}}},
                       {{"pcie", {{"max_link_width", kNull}}}},
                       one(nvmlDeviceGetMaxPcieLinkWidth),
                       "8"},
        EntryPointCase{"replay_counter",
                       "nvmlDeviceGetPcieReplayCounter",
                       {{"pcie", {{"replay_counter", 17}}}},
                       {{"pcie", {{"replay_counter", kNull}}}},
                       one(nvmlDeviceGetPcieReplayCounter),
                       "17"},
        EntryPointCase{"replay_counter_field",
                       "nvmlDeviceGetFieldValues",
                       {{"pcie", {{"replay_counter", 17}}}},
                       {{"pcie", {{"replay_counter", kNull}}}},
                       field(NVML_FI_DEV_PCIE_REPLAY_COUNTER),
                       "17"},
        EntryPointCase{"power_state",
                       "nvmlDeviceGetPowerState",
                       {{"performance_state", 2}},
                       {},
                       one(nvmlDeviceGetPowerState),
                       "2"},
        EntryPointCase{"supported_memory_clocks",
                       "nvmlDeviceGetSupportedMemoryClocks",
                       {{"supported_clocks", {{"memory", {1593, 1215}}}}},
                       {{"supported_clocks", kNull}},
                       list<unsigned int>(nvmlDeviceGetSupportedMemoryClocks),
                       "1593 1215"},
        EntryPointCase{
            "supported_graphics_clocks",
            "nvmlDeviceGetSupportedGraphicsClocks",
            {{"supported_clocks", {{"memory", {1593}}, {"graphics", {1410, 1395}}}}},
            {{"supported_clocks", kNull}},
            list<unsigned int>([](nvmlDevice_t device, unsigned int* count, unsigned int* clocks) {
              return nvmlDeviceGetSupportedGraphicsClocks(device, 1593, count, clocks);
            }),
            "1410 1395"},
        EntryPointCase{"applications_clock",
                       "nvmlDeviceGetApplicationsClock",
                       {{"applications_clocks", {{"graphics", 1095}}}},
                       {{"applications_clocks", nlohmann::json::object()}},
                       [](nvmlDevice_t device, std::string* text) {
                         unsigned int clock = 0;
                         const nvmlReturn_t status =
                             nvmlDeviceGetApplicationsClock(device, NVML_CLOCK_GRAPHICS, &clock);
                         *text = std::to_string(clock);
                         return status;
                       },
                       "1095"},
        EntryPointCase{"default_applications_clock",
                       "nvmlDeviceGetDefaultApplicationsClock",
                       {{"default_applications_clocks", {{"memory", 1593}}}},
                       {{"default_applications_clocks", nlohmann::json::object()}},
                       [](nvmlDevice_t device, std::string* text) {
                         unsigned int clock = 0;
                         const nvmlReturn_t status =
                             nvmlDeviceGetDefaultApplicationsClock(device, NVML_CLOCK_MEM, &clock);
                         *text = std::to_string(clock);
                         return status;
                       },
                       "1593"},
        EntryPointCase{"auto_boost",
                       "nvmlDeviceGetAutoBoostedClocksEnabled",
                       {{"auto_boosted_clocks", {{"enabled", 1}, {"default", 0}}}},
                       {},
                       two(nvmlDeviceGetAutoBoostedClocksEnabled),
                       "1 0"},
        EntryPointCase{"enforced_power_limit",
                       "nvmlDeviceGetEnforcedPowerLimit",
                       {{"enforced_power_limit", 150000}},
                       {{"enforced_power_limit", kNull}},
                       one(nvmlDeviceGetEnforcedPowerLimit),
                       "150000"},
        EntryPointCase{"power_management_mode",
                       "nvmlDeviceGetPowerManagementMode",
                       {{"power_management_mode", 1}},
                       {{"power_management_mode", kNull}},
                       one(nvmlDeviceGetPowerManagementMode),
                       "1"},
        EntryPointCase{"default_power_limit",
                       "nvmlDeviceGetPowerManagementDefaultLimit",
                       {{"default_power_limit", 250000}},
                       {{"default_power_limit", kNull}},
                       one(nvmlDeviceGetPowerManagementDefaultLimit),
                       "250000"},
        EntryPointCase{"power_limit_constraints",
                       "nvmlDeviceGetPowerManagementLimitConstraints",
                       {{"power_limit_constraints", {{"min", 100000}, {"max", 300000}}}},
                       {{"power_limit_constraints", kNull}},
                       two(nvmlDeviceGetPowerManagementLimitConstraints),
                       "100000 300000"}));

INSTANTIATE_TEST_SUITE_P(
    Health, EntryPoint,
    ::testing::Values(
        EntryPointCase{"clocks_event_reasons",
                       "nvmlDeviceGetCurrentClocksEventReasons",
                       {{"clocks_event_reasons", 68}},
                       {{"clocks_event_reasons", kNull}},
                       one(nvmlDeviceGetCurrentClocksEventReasons),
                       "68"},
        EntryPointCase{"clocks_throttle_reasons",
                       "nvmlDeviceGetCurrentClocksThrottleReasons",
                       {{"clocks_event_reasons", 68}},
                       {{"clocks_event_reasons", kNull}},
                       one(nvmlDeviceGetCurrentClocksThrottleReasons),
                       "68"},
        EntryPointCase{"supported_event_reasons",
                       "nvmlDeviceGetSupportedClocksEventReasons",
                       {{"supported_clocks_event_reasons", 127}},
                       {{"supported_clocks_event_reasons", kNull}},
                       one(nvmlDeviceGetSupportedClocksEventReasons),
                       "127"},
        EntryPointCase{"supported_throttle_reasons",
                       "nvmlDeviceGetSupportedClocksThrottleReasons",
                       {{"supported_clocks_event_reasons", 127}},
                       {{"supported_clocks_event_reasons", kNull}},
                       one(nvmlDeviceGetSupportedClocksThrottleReasons),
                       "127"},
        EntryPointCase{"thermal_violation",
                       "nvmlDeviceGetViolationStatus",
                       {{"violation_ns", {{"thermal", 123456}}}},
                       {{"violation_ns", {{"thermal", kNull}}}},
                       [](nvmlDevice_t device, std::string* text) {
                         nvmlViolationTime_t time{};
                         const nvmlReturn_t status =
                             nvmlDeviceGetViolationStatus(device, NVML_PERF_POLICY_THERMAL, &time);
                         *text = std::to_string(time.violationTime) +
                                 (time.referenceTime > 1700000000000000ULL ? " now" : " never");
                         return status;
                       },
                       "123456 now"},
        EntryPointCase{"ecc_mode",
                       "nvmlDeviceGetEccMode",
                       {{"ecc_mode", 0}},
                       {{"ecc_mode", kNull}},
                       two(nvmlDeviceGetEccMode),
                       "0 0"},
        EntryPointCase{"memory_error_counter",
                       "nvmlDeviceGetMemoryErrorCounter",
                       {{"ecc_errors", {{"uncorrected_aggregate", 7}}}},
                       {},
                       [](nvmlDevice_t device, std::string* text) {
                         unsigned long long dram = 0;
                         unsigned long long l1 = 9;
                         nvmlReturn_t status = nvmlDeviceGetMemoryErrorCounter(
                             device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_AGGREGATE_ECC,
                             NVML_MEMORY_LOCATION_DEVICE_MEMORY, &dram);
                         if (status == NVML_SUCCESS) {
                           status = nvmlDeviceGetMemoryErrorCounter(
                               device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_AGGREGATE_ECC,
                               NVML_MEMORY_LOCATION_L1_CACHE, &l1);
                         }
                         *text = joined({dram, l1});
                         return status;
                       },
                       "7 0"},
        EntryPointCase{"retired_pages",
                       "nvmlDeviceGetRetiredPages",
                       {{"retired_pages", {{"double_bit", {4096, 8192}}}}},
                       {{"retired_pages", kNull}},
                       list<unsigned long long>([](nvmlDevice_t device, unsigned int* count,
                                                   unsigned long long* addresses) {
                         return nvmlDeviceGetRetiredPages(
                             device, NVML_PAGE_RETIREMENT_CAUSE_DOUBLE_BIT_ECC_ERROR, count,
                             addresses);
                       }),
                       "4096 8192"},
        EntryPointCase{"retired_pages_v2",
                       "nvmlDeviceGetRetiredPages_v2",
                       {{"retired_pages", {{"single_bit", {12288}}}}},
                       {{"retired_pages", kNull}},
                       [](nvmlDevice_t device, std::string* text) {
                         unsigned int count = 2;
                         unsigned long long addresses[2] = {};
                         unsigned long long times[2] = {};
                         const nvmlReturn_t status = nvmlDeviceGetRetiredPages_v2(
                             device, NVML_PAGE_RETIREMENT_CAUSE_MULTIPLE_SINGLE_BIT_ECC_ERRORS,
                             &count, addresses, times);
                         *text = joined({count, addresses[0]}) +
                                 (times[0] > 1700000000000000ULL ? " dated" : " undated");
                         return status;
                       },
                       "1 12288 dated"},
        EntryPointCase{"retired_pages_pending",
                       "nvmlDeviceGetRetiredPagesPendingStatus",
                       {{"retired_pages", {{"pending", 1}}}},
                       {{"retired_pages", kNull}},
                       one(nvmlDeviceGetRetiredPagesPendingStatus),
                       "1"},
        EntryPointCase{
            "remapped_rows",
            "nvmlDeviceGetRemappedRows",
            {{"remapped_rows",
              {{"correctable", 1}, {"uncorrectable", 2}, {"pending", 1}, {"failure", 0}}}},
            {{"remapped_rows", kNull}},
            [](nvmlDevice_t device, std::string* text) {
              unsigned int rows[4] = {};
              const nvmlReturn_t status =
                  nvmlDeviceGetRemappedRows(device, &rows[0], &rows[1], &rows[2], &rows[3]);
              *text = joined({rows[0], rows[1], rows[2], rows[3]});
              return status;
            },
            "1 2 1 0"},
        EntryPointCase{"remapped_rows_field",
                       "nvmlDeviceGetFieldValues",
                       {{"remapped_rows", {{"uncorrectable", 2}}}},
                       {{"remapped_rows", kNull}},
                       field(NVML_FI_DEV_REMAPPED_UNC),
                       "2"},
        EntryPointCase{"memory_temperature",
                       "nvmlDeviceGetFieldValues",
                       {{"memory_temperature", 71}},
                       {{"memory_temperature", kNull}},
                       field(NVML_FI_DEV_MEMORY_TEMP),
                       "71"},
        EntryPointCase{"supported_event_types",
                       "nvmlDeviceGetSupportedEventTypes",
                       {{"event_types", 8}},
                       {{"event_types", kNull}},
                       one(nvmlDeviceGetSupportedEventTypes),
                       "8"}));

INSTANTIATE_TEST_SUITE_P(
    NvLink, EntryPoint,
    ::testing::Values(EntryPointCase{"link_count",
                                     "nvmlDeviceGetFieldValues",
                                     {{"nvlink", {{"links", 4}}}},
                                     {{"nvlink", kNull}},
                                     field(NVML_FI_DEV_NVLINK_LINK_COUNT),
                                     "4"},
                      EntryPointCase{"link_down",
                                     "nvmlDeviceGetNvLinkState",
                                     {{"nvlink", {{"links", 4}, {"down", {1}}}}},
                                     {{"nvlink", kNull}},
                                     [](nvmlDevice_t device, std::string* text) {
                                       nvmlEnableState_t up = NVML_FEATURE_DISABLED;
                                       nvmlEnableState_t down = NVML_FEATURE_ENABLED;
                                       nvmlReturn_t status =
                                           nvmlDeviceGetNvLinkState(device, 0, &up);
                                       if (status == NVML_SUCCESS) {
                                         status = nvmlDeviceGetNvLinkState(device, 1, &down);
                                       }
                                       *text = joined({static_cast<unsigned long long>(up),
                                                       static_cast<unsigned long long>(down)});
                                       return status;
                                     },
                                     "1 0"},
                      EntryPointCase{"link_version",
                                     "nvmlDeviceGetNvLinkVersion",
                                     {{"nvlink", {{"links", 4}, {"version", 4}}}},
                                     {{"nvlink", kNull}},
                                     [](nvmlDevice_t device, std::string* text) {
                                       unsigned int version = 0;
                                       const nvmlReturn_t status =
                                           nvmlDeviceGetNvLinkVersion(device, 3, &version);
                                       *text = std::to_string(version);
                                       return status;
                                     },
                                     "4"}));

// --- Lookups --------------------------------------------------------------------------

class Lookups : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    nlohmann::json scenario = test_scenario(3);
    scenario["gpus"][0]["name"] = "NVIDIA GeForce RTX 4090";
    scenario["gpus"][1].update({{"uuid", "GPU-given"},
                                {"bus_id", "00000000:3B:00.0"},
                                {"serial", "1650000001"},
                                {"pci_device_id", 0x20B010DE}});
    scenario["gpus"][2]["name"] = "NVIDIA A100-SXM4-80GB";
    use_scenario(scenario);
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
    for (unsigned int i = 0; i < 3; ++i) {
      ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(i, &gpus_[i]), NVML_SUCCESS);
    }
  }
  void TearDown() override {
    EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
    SimulatorTest::TearDown();
  }
  nvmlDevice_t gpus_[3] = {};
};

struct LookupCase {
  const char* operation;
  nvmlReturn_t (*lookup)(const char*, nvmlDevice_t*);
  const char* key;
  int expected;  // the GPU's index, or -1: not found
};

TEST_F(Lookups, FindTheGpuByEachIdentifier) {
  const LookupCase cases[] = {
      {"nvmlDeviceGetHandleByUUID", nvmlDeviceGetHandleByUUID, "GPU-given", 1},
      {"nvmlDeviceGetHandleByUUID", nvmlDeviceGetHandleByUUID,
       "GPU-51a7c0de-0000-4000-8000-000000000002", 2},
      {"nvmlDeviceGetHandleByUUID", nvmlDeviceGetHandleByUUID, "GPU-give", -1},
      {"nvmlDeviceGetHandleByPciBusId_v2", nvmlDeviceGetHandleByPciBusId_v2, "00000000:3B:00.0", 1},
      {"nvmlDeviceGetHandleByPciBusId_v2", nvmlDeviceGetHandleByPciBusId_v2, "0000:3b:00.0", 1},
      {"nvmlDeviceGetHandleByPciBusId_v2", nvmlDeviceGetHandleByPciBusId_v2, "3b:00.0", 1},
      {"nvmlDeviceGetHandleByPciBusId_v2", nvmlDeviceGetHandleByPciBusId_v2, "00000000:3B:00.1",
       -1},
      {"nvmlDeviceGetHandleByPciBusId_v2", nvmlDeviceGetHandleByPciBusId_v2, "3B:00.0 trailing",
       -1},
      {"nvmlDeviceGetHandleByPciBusId", nvmlDeviceGetHandleByPciBusId, "00000000:01:00.0", 0},
      {"nvmlDeviceGetHandleBySerial", nvmlDeviceGetHandleBySerial, "1650000001", 1},
      {"nvmlDeviceGetHandleBySerial", nvmlDeviceGetHandleBySerial, "", -1},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.key);
    nvmlDevice_t device = nullptr;
    const nvmlReturn_t status = c.lookup(c.key, &device);
    if (c.expected < 0) {
      EXPECT_EQ(status, NVML_ERROR_NOT_FOUND);
    } else {
      EXPECT_EQ(status, NVML_SUCCESS);
      EXPECT_EQ(device, gpus_[c.expected]);
    }
    EXPECT_EQ(c.lookup(nullptr, &device), NVML_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(c.lookup(c.key, nullptr), NVML_ERROR_INVALID_ARGUMENT);
    fail(c.operation, NVML_ERROR_UNKNOWN);
    EXPECT_EQ(c.lookup(c.key, &device), NVML_ERROR_UNKNOWN);
    simnvml_clear_faults();
  }
}

// Each older record is written whole and not a byte further: a caller that sized
// its buffer by it keeps the bytes after it.
TEST_F(Lookups, OlderPciRecordsKeepTheirLayouts) {
  constexpr unsigned char kGuard = 0xA5;
  struct alignas(8) Buffer {
    unsigned char bytes[sizeof(nvmlPciInfo_t) + 8];
  };
  Buffer v1{};
  std::memset(v1.bytes, kGuard, sizeof v1.bytes);
  auto* first = reinterpret_cast<nvmlPciInfo_v1_t*>(v1.bytes);  // NOLINT
  ASSERT_EQ(nvmlDeviceGetPciInfo(gpus_[1], first), NVML_SUCCESS);
  EXPECT_STREQ(first->busId, "0000:3B:00.0");
  EXPECT_EQ(first->bus, 0x3BU);
  EXPECT_EQ(first->pciDeviceId, 0x20B010DEU);
  for (std::size_t i = sizeof(nvmlPciInfo_v1_t); i < sizeof v1.bytes; ++i) {
    ASSERT_EQ(v1.bytes[i], kGuard) << "byte " << i << " past the first record";
  }
  Buffer v2{};
  std::memset(v2.bytes, kGuard, sizeof v2.bytes);
  auto* second = reinterpret_cast<nvmlPciInfo_v2_t*>(v2.bytes);  // NOLINT
  ASSERT_EQ(nvmlDeviceGetPciInfo_v2(gpus_[1], second), NVML_SUCCESS);
  EXPECT_STREQ(second->busId, "0000:3B:00.0");
  EXPECT_EQ(second->pciSubSystemId, 0x20B010DEU);
  for (std::size_t i = sizeof(nvmlPciInfo_v2_t); i < sizeof v2.bytes; ++i) {
    ASSERT_EQ(v2.bytes[i], kGuard) << "byte " << i << " past the second record";
  }
  EXPECT_EQ(nvmlDeviceGetPciInfo_v2(gpus_[1], nullptr), NVML_ERROR_INVALID_ARGUMENT);
  fail("nvmlDeviceGetPciInfo", NVML_ERROR_GPU_IS_LOST, 1);
  EXPECT_EQ(nvmlDeviceGetPciInfo(gpus_[1], first), NVML_ERROR_GPU_IS_LOST);
  EXPECT_EQ(nvmlDeviceGetPciInfo_v2(gpus_[1], second), NVML_SUCCESS);
}

TEST_F(Lookups, PeersReachEachOtherAsTheLesserBoardAllows) {
  nvmlGpuP2PStatus_t status = NVML_P2P_STATUS_UNKNOWN;
  EXPECT_EQ(nvmlDeviceGetP2PStatus(gpus_[1], gpus_[2], NVML_P2P_CAPS_INDEX_READ, &status),
            NVML_SUCCESS);
  EXPECT_EQ(status, NVML_P2P_STATUS_OK);
  EXPECT_EQ(nvmlDeviceGetP2PStatus(gpus_[1], gpus_[2], NVML_P2P_CAPS_INDEX_NVLINK, &status),
            NVML_SUCCESS);
  EXPECT_EQ(status, NVML_P2P_STATUS_NOT_SUPPORTED) << "only GPU 2 has NVLink";
  EXPECT_EQ(nvmlDeviceGetP2PStatus(gpus_[2], gpus_[0], NVML_P2P_CAPS_INDEX_WRITE, &status),
            NVML_SUCCESS);
  EXPECT_EQ(status, NVML_P2P_STATUS_GPU_NOT_SUPPORTED) << "a GeForce has no peers";
  EXPECT_EQ(nvmlDeviceGetP2PStatus(gpus_[1], gpus_[1], NVML_P2P_CAPS_INDEX_READ, &status),
            NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(nvmlDeviceGetP2PStatus(gpus_[1], gpus_[2], NVML_P2P_CAPS_INDEX_UNKNOWN, &status),
            NVML_ERROR_INVALID_ARGUMENT);
  fail("nvmlDeviceGetP2PStatus", NVML_ERROR_GPU_IS_LOST, 1);
  EXPECT_EQ(nvmlDeviceGetP2PStatus(gpus_[1], gpus_[2], NVML_P2P_CAPS_INDEX_READ, &status),
            NVML_ERROR_GPU_IS_LOST);
}

TEST_F(Lookups, MultiProcessServiceListsComeInEachRecordLayout) {
  const unsigned int pids[] = {41, 42};
  const unsigned long long memory[] = {1024, NVML_VALUE_NOT_AVAILABLE};
  ASSERT_EQ(simnvml_set_processes(1, SIMNVML_MPS_LIST, pids, memory, 2), 0);
  nvmlProcessInfo_t records[2] = {};
  unsigned int count = 0;
  EXPECT_EQ(nvmlDeviceGetMPSComputeRunningProcesses_v3(gpus_[1], &count, nullptr),
            NVML_ERROR_INSUFFICIENT_SIZE);
  ASSERT_EQ(count, 2U);
  ASSERT_EQ(nvmlDeviceGetMPSComputeRunningProcesses_v3(gpus_[1], &count, records), NVML_SUCCESS);
  EXPECT_EQ(records[1].pid, 42U);
  EXPECT_EQ(records[1].usedGpuMemory, NVML_VALUE_NOT_AVAILABLE);
  nvmlProcessInfo_v1_t old_records[2] = {};
  count = 2;
  ASSERT_EQ(nvmlDeviceGetMPSComputeRunningProcesses(gpus_[1], &count, old_records), NVML_SUCCESS);
  EXPECT_EQ(old_records[1].pid, 42U);
  count = 0;
  EXPECT_EQ(nvmlDeviceGetMPSComputeRunningProcesses_v2(gpus_[0], &count, nullptr), NVML_SUCCESS);
  EXPECT_EQ(count, 0U) << "no process under MPS on GPU 0";
  fail("nvmlDeviceGetMPSComputeRunningProcesses_v3", NVML_ERROR_GPU_IS_LOST, 1);
  EXPECT_EQ(nvmlDeviceGetMPSComputeRunningProcesses_v3(gpus_[1], &count, records),
            NVML_ERROR_GPU_IS_LOST);
}

// --- What a board of a given name has when the scenario does not say ------------------

struct ProfileCase {
  const char* name;
  nvmlBrandType_t brand;
  bool ecc;
  bool remaps_rows;    // else it retires pages, if it has ECC
  unsigned int links;  // 0: no NVLink
  unsigned int link_version;
  unsigned int max_pcie_generation;
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class Profile : public SimulatorTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(Profile, DefaultsLookLikeTheNamedBoard) {
  const ProfileCase& c = GetParam();
  nlohmann::json scenario = test_scenario(1);
  scenario["gpus"][0]["name"] = c.name;
  use_scenario(scenario);
  ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
  nvmlDevice_t device = nullptr;
  ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &device), NVML_SUCCESS);
  nvmlBrandType_t brand = NVML_BRAND_UNKNOWN;
  EXPECT_EQ(nvmlDeviceGetBrand(device, &brand), NVML_SUCCESS);
  EXPECT_EQ(brand, c.brand);
  nvmlEnableState_t current = NVML_FEATURE_DISABLED;
  nvmlEnableState_t pending = NVML_FEATURE_DISABLED;
  EXPECT_EQ(nvmlDeviceGetEccMode(device, &current, &pending),
            c.ecc ? NVML_SUCCESS : NVML_ERROR_NOT_SUPPORTED);
  unsigned int rows[4] = {};
  EXPECT_EQ(nvmlDeviceGetRemappedRows(device, &rows[0], &rows[1], &rows[2], &rows[3]),
            c.ecc && c.remaps_rows ? NVML_SUCCESS : NVML_ERROR_NOT_SUPPORTED);
  unsigned int pages = 0;
  EXPECT_EQ(nvmlDeviceGetRetiredPages(device, NVML_PAGE_RETIREMENT_CAUSE_DOUBLE_BIT_ECC_ERROR,
                                      &pages, nullptr),
            c.ecc && !c.remaps_rows ? NVML_SUCCESS : NVML_ERROR_NOT_SUPPORTED);
  std::string links;
  EXPECT_EQ(field(NVML_FI_DEV_NVLINK_LINK_COUNT)(device, &links),
            c.links > 0 ? NVML_SUCCESS : NVML_ERROR_NOT_SUPPORTED);
  if (c.links > 0) {
    EXPECT_EQ(links, std::to_string(c.links));
    unsigned int version = 0;
    EXPECT_EQ(nvmlDeviceGetNvLinkVersion(device, c.links - 1, &version), NVML_SUCCESS);
    EXPECT_EQ(version, c.link_version);
  }
  unsigned int generation = 0;
  EXPECT_EQ(nvmlDeviceGetMaxPcieLinkGeneration(device, &generation), NVML_SUCCESS);
  EXPECT_EQ(generation, c.max_pcie_generation);
  unsigned int mode = 0;
  EXPECT_EQ(
      nvmlDeviceGetAccountingMode(device, reinterpret_cast<nvmlEnableState_t*>(&mode)),  // NOLINT
      c.ecc ? NVML_SUCCESS : NVML_ERROR_NOT_SUPPORTED)
      << "accounting, like ECC, is a professional board's";
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, Profile,
    ::testing::Values(ProfileCase{"NVIDIA GeForce RTX 4090", NVML_BRAND_GEFORCE, false, false, 0, 0,
                                  4},
                      ProfileCase{"NVIDIA A100-SXM4-80GB", NVML_BRAND_NVIDIA, true, true, 12, 3, 4},
                      ProfileCase{"NVIDIA H100 80GB HBM3", NVML_BRAND_NVIDIA, true, true, 18, 4, 5},
                      ProfileCase{"NVIDIA H100 PCIe", NVML_BRAND_NVIDIA, true, true, 0, 0, 5},
                      ProfileCase{"NVIDIA B200", NVML_BRAND_NVIDIA, true, true, 0, 0, 5},
                      ProfileCase{"Tesla V100-SXM2-16GB", NVML_BRAND_TESLA, true, false, 6, 2, 3},
                      ProfileCase{"NVIDIA RTX A6000", NVML_BRAND_NVIDIA_RTX, true, true, 0, 0, 4}));

// --- Counters by their selectors ------------------------------------------------------

// Each (error type, counter type) pair has its own count, in both calls that read it.
struct EccCase {
  nvmlMemoryErrorType_t error_type;
  nvmlEccCounterType_t counter_type;
  unsigned long long count;
};

class EccCounters : public SimulatorTest, public ::testing::WithParamInterface<EccCase> {};

TEST_P(EccCounters, AnswerTheirOwnCount) {
  const EccCase& c = GetParam();
  nlohmann::json scenario = test_scenario(1);
  scenario["gpus"][0]["ecc_errors"] = {{"corrected_volatile", 3},
                                       {"corrected_aggregate", 40},
                                       {"uncorrected_volatile", 5},
                                       {"uncorrected_aggregate", 60}};
  use_scenario(scenario);
  ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
  nvmlDevice_t device = nullptr;
  ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &device), NVML_SUCCESS);
  unsigned long long total = 0;
  EXPECT_EQ(nvmlDeviceGetTotalEccErrors(device, c.error_type, c.counter_type, &total),
            NVML_SUCCESS);
  EXPECT_EQ(total, c.count);
  unsigned long long in_memory = 0;
  EXPECT_EQ(nvmlDeviceGetMemoryErrorCounter(device, c.error_type, c.counter_type,
                                            NVML_MEMORY_LOCATION_DEVICE_MEMORY, &in_memory),
            NVML_SUCCESS);
  EXPECT_EQ(in_memory, c.count);
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, EccCounters,
    ::testing::Values(EccCase{NVML_MEMORY_ERROR_TYPE_CORRECTED, NVML_VOLATILE_ECC, 3},
                      EccCase{NVML_MEMORY_ERROR_TYPE_CORRECTED, NVML_AGGREGATE_ECC, 40},
                      EccCase{NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_VOLATILE_ECC, 5},
                      EccCase{NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_AGGREGATE_ECC, 60}));

// A set of CPUs or nodes fills exactly the words the caller asked for: the array is
// that size on the heap, so the sanitizer build sees any word written past it.
using SetCall = std::function<nvmlReturn_t(nvmlDevice_t, unsigned int, unsigned long*)>;

struct AffinityCase {
  const char* name;
  const char* key;
  SetCall call;
  std::vector<unsigned int> members;
  std::vector<unsigned long> words;  // as many as asked for, as they come back
};

void PrintTo(const AffinityCase& c, std::ostream* os) { *os << c.name; }

class AffinityWords : public SimulatorTest, public ::testing::WithParamInterface<AffinityCase> {};

TEST_P(AffinityWords, FillTheWordsAskedForAndNoMore) {
  const AffinityCase& c = GetParam();
  nlohmann::json scenario = test_scenario(1);
  scenario["gpus"][0][c.key] = c.members;
  use_scenario(scenario);
  ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
  nvmlDevice_t device = nullptr;
  ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &device), NVML_SUCCESS);
  std::vector<unsigned long> words(c.words.size(), ~0UL);
  EXPECT_EQ(c.call(device, static_cast<unsigned int>(words.size()), words.data()), NVML_SUCCESS);
  EXPECT_EQ(words, c.words);
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
}

constexpr unsigned long kTop = 1UL << 63U;

INSTANTIATE_TEST_SUITE_P(
    Sets, AffinityWords,
    ::testing::Values(AffinityCase{"cpus_in_two_words",
                                   "cpu_affinity",
                                   nvmlDeviceGetCpuAffinity,
                                   std::vector<unsigned int>{0, 63, 64, 127, 128},
                                   {1UL | kTop, 1UL | kTop}},
                      AffinityCase{"cpus_past_one_word",
                                   "cpu_affinity",
                                   nvmlDeviceGetCpuAffinity,
                                   std::vector<unsigned int>{5, 64, 65},
                                   {1UL << 5U}},
                      AffinityCase{"cpus_within_a_socket",
                                   "cpu_affinity",
                                   [](nvmlDevice_t device, unsigned int size, unsigned long* set) {
                                     return nvmlDeviceGetCpuAffinityWithinScope(
                                         device, size, set, NVML_AFFINITY_SCOPE_SOCKET);
                                   },
                                   std::vector<unsigned int>{63, 64},
                                   {kTop}},
                      AffinityCase{"nodes_past_the_words",
                                   "memory_affinity",
                                   [](nvmlDevice_t device, unsigned int size, unsigned long* set) {
                                     return nvmlDeviceGetMemoryAffinity(device, size, set,
                                                                        NVML_AFFINITY_SCOPE_NODE);
                                   },
                                   std::vector<unsigned int>{1, 128},
                                   {2UL, 0UL}}),
    [](const ::testing::TestParamInfo<AffinityCase>& info) {
      return std::string(info.param.name);
    });

// A link index is below the board's link count: the count itself names no link.
Reader link_state(unsigned int link) {
  return [link](nvmlDevice_t device, std::string* text) {
    nvmlEnableState_t active = NVML_FEATURE_ENABLED;
    const nvmlReturn_t status = nvmlDeviceGetNvLinkState(device, link, &active);
    *text = std::to_string(active);
    return status;
  };
}

Reader link_version(unsigned int link) {
  return [link](nvmlDevice_t device, std::string* text) {
    unsigned int version = 0;
    const nvmlReturn_t status = nvmlDeviceGetNvLinkVersion(device, link, &version);
    *text = std::to_string(version);
    return status;
  };
}

struct LinkCase {
  const char* name;
  Reader read;
  nvmlReturn_t status;
  std::string read_text;  // what a success reads
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkIndex : public SimulatorTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkIndex, IsBelowTheLinkCount) {
  nlohmann::json scenario = test_scenario(1);
  scenario["gpus"][0]["nvlink"] = {{"links", 4}, {"version", 4}, {"down", {3}}};
  use_scenario(scenario);
  ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
  nvmlDevice_t device = nullptr;
  ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &device), NVML_SUCCESS);
  std::string read;
  const nvmlReturn_t status = GetParam().read(device, &read);
  EXPECT_EQ(status, GetParam().status);
  if (status == NVML_SUCCESS) {
    EXPECT_EQ(read, GetParam().read_text);
  }
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkIndex,
    ::testing::Values(
        LinkCase{"state_of_the_last", link_state(3), NVML_SUCCESS, "0"},
        LinkCase{"state_at_the_count", link_state(4), NVML_ERROR_NOT_SUPPORTED, ""},
        LinkCase{"version_of_the_last", link_version(3), NVML_SUCCESS, "4"},
        LinkCase{"version_at_the_count", link_version(4), NVML_ERROR_NOT_SUPPORTED, ""},
        LinkCase{"throughput_of_the_last", field(NVML_FI_DEV_NVLINK_THROUGHPUT_DATA_TX, 3),
                 NVML_SUCCESS, "0"},
        LinkCase{"throughput_at_the_count", field(NVML_FI_DEV_NVLINK_THROUGHPUT_DATA_TX, 4),
                 NVML_ERROR_NOT_SUPPORTED, ""},
        LinkCase{"state_past_nvmls_most", link_state(NVML_NVLINK_MAX_LINKS),
                 NVML_ERROR_INVALID_ARGUMENT, ""}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// --- Events ---------------------------------------------------------------------------

class Events : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    nlohmann::json scenario = test_scenario(2);
    scenario["gpus"][0]["xids"] = {{{"at", 12.5}, {"xid", 79}}, {{"at", 2}, {"xid", 31}}};
    scenario["gpus"][1]["event_types"] = nvmlEventTypePState;
    use_scenario(scenario);
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
    ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &gpu_), NVML_SUCCESS);
    ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(1, &other_), NVML_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
    SimulatorTest::TearDown();
  }
  static nvmlEventSet_t registered_set(nvmlDevice_t device) {
    nvmlEventSet_t set = nullptr;
    EXPECT_EQ(nvmlEventSetCreate(&set), NVML_SUCCESS);
    EXPECT_EQ(nvmlDeviceRegisterEvents(device, nvmlEventTypeXidCriticalError, set), NVML_SUCCESS);
    return set;
  }
  nvmlDevice_t gpu_ = nullptr;
  nvmlDevice_t other_ = nullptr;
};

TEST_F(Events, ScheduledXidsReachEachRegisteredSetOnceInTimeOrder) {
  nvmlEventSet_t first = registered_set(gpu_);
  nvmlEventSet_t second = registered_set(gpu_);
  nvmlEventData_t event{};
  EXPECT_EQ(nvmlEventSetWait_v2(first, &event, 0), NVML_ERROR_TIMEOUT) << "none is due at 0 s";
  simnvml_advance_ms(13000);
  for (nvmlEventSet_t set : {first, second}) {
    ASSERT_EQ(nvmlEventSetWait_v2(set, &event, 0), NVML_SUCCESS);
    EXPECT_EQ(event.eventData, 31U);
    EXPECT_EQ(event.device, gpu_);
    EXPECT_EQ(event.eventType, static_cast<unsigned long long>(nvmlEventTypeXidCriticalError));
    EXPECT_EQ(event.gpuInstanceId, ~0U);
    EXPECT_EQ(event.computeInstanceId, ~0U);
    ASSERT_EQ(nvmlEventSetWait_v2(set, &event, 0), NVML_SUCCESS);
    EXPECT_EQ(event.eventData, 79U);
    EXPECT_EQ(nvmlEventSetWait_v2(set, &event, 0), NVML_ERROR_TIMEOUT) << "each XID once";
  }
  EXPECT_EQ(nvmlEventSetFree(first), NVML_SUCCESS);
  EXPECT_EQ(nvmlEventSetFree(second), NVML_SUCCESS);
}

TEST_F(Events, XidsBeforeRegistrationAndOfOtherGpusAreNotDelivered) {
  simnvml_advance_ms(5000);
  nvmlEventSet_t set = registered_set(gpu_);
  ASSERT_EQ(simnvml_inject_xid(1, 48), 0);  // GPU 1 is not registered with the set
  simnvml_advance_ms(10000);
  nvmlEventData_t event{};
  ASSERT_EQ(nvmlEventSetWait_v2(set, &event, 0), NVML_SUCCESS);
  EXPECT_EQ(event.eventData, 79U) << "the XID at 2 s came before the registration";
  EXPECT_EQ(nvmlEventSetWait_v2(set, &event, 0), NVML_ERROR_TIMEOUT);
  EXPECT_EQ(nvmlEventSetFree(set), NVML_SUCCESS);
}

TEST_F(Events, XidsReachNoSetRegisteredOnlyForOtherTypes) {
  nvmlEventSet_t set = nullptr;
  ASSERT_EQ(nvmlEventSetCreate(&set), NVML_SUCCESS);
  ASSERT_EQ(nvmlDeviceRegisterEvents(gpu_, nvmlEventTypePState | nvmlEventTypeClock, set),
            NVML_SUCCESS);
  ASSERT_EQ(simnvml_inject_xid(0, 48), 0);
  simnvml_advance_ms(13000);  // past both scheduled XIDs
  nvmlEventData_t event{};
  EXPECT_EQ(nvmlEventSetWait_v2(set, &event, 0), NVML_ERROR_TIMEOUT);
  EXPECT_EQ(nvmlEventSetFree(set), NVML_SUCCESS);
}

TEST_F(Events, WaitHonoursItsTimeoutAndWakesForARaisedXid) {
  nvmlEventSet_t set = registered_set(gpu_);
  nvmlEventData_t event{};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(nvmlEventSetWait_v2(set, &event, 150), NVML_ERROR_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));

  std::thread raiser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    simnvml_inject_xid(0, 94);
  });
  EXPECT_EQ(nvmlEventSetWait_v2(set, &event, 60000), NVML_SUCCESS);
  raiser.join();
  EXPECT_EQ(event.eventData, 94U);

  std::thread clock_mover([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    simnvml_advance_ms(3000);  // past the XID at 2 s
  });
  EXPECT_EQ(nvmlEventSetWait_v2(set, &event, 60000), NVML_SUCCESS);
  clock_mover.join();
  EXPECT_EQ(event.eventData, 31U);
  EXPECT_EQ(nvmlEventSetFree(set), NVML_SUCCESS);
}

// The first wait call writes the record from before MIG: three fields, no more.
TEST_F(Events, FirstWaitWritesTheOlderRecord) {
  nvmlEventSet_t set = registered_set(gpu_);
  ASSERT_EQ(simnvml_inject_xid(0, 13), 0);
  constexpr unsigned char kGuard = 0x5A;
  struct alignas(8) Buffer {
    unsigned char bytes[sizeof(nvmlEventData_t)];
  } buffer{};
  std::memset(buffer.bytes, kGuard, sizeof buffer.bytes);
  auto* event = reinterpret_cast<nvmlEventData_v1_t*>(buffer.bytes);  // NOLINT
  ASSERT_EQ(nvmlEventSetWait(set, event, 0), NVML_SUCCESS);
  EXPECT_EQ(event->eventData, 13U);
  EXPECT_EQ(event->device, gpu_);
  for (std::size_t i = sizeof(nvmlEventData_v1_t); i < sizeof buffer.bytes; ++i) {
    ASSERT_EQ(buffer.bytes[i], kGuard) << "byte " << i << " past the older record";
  }
  EXPECT_EQ(nvmlEventSetFree(set), NVML_SUCCESS);
}

TEST_F(Events, ArgumentsUnsupportedTypesAndFaults) {
  unsigned long long types = 0;
  EXPECT_EQ(nvmlDeviceGetSupportedEventTypes(gpu_, &types), NVML_SUCCESS);
  EXPECT_NE(types & nvmlEventTypeXidCriticalError, 0U);
  nvmlEventSet_t set = nullptr;
  ASSERT_EQ(nvmlEventSetCreate(&set), NVML_SUCCESS);
  EXPECT_EQ(nvmlDeviceRegisterEvents(other_, nvmlEventTypeXidCriticalError, set),
            NVML_ERROR_NOT_SUPPORTED)
      << "GPU 1 reports performance-state changes only";
  EXPECT_EQ(nvmlEventSetCreate(nullptr), NVML_ERROR_INVALID_ARGUMENT);
  nvmlEventData_t event{};
  EXPECT_EQ(nvmlEventSetWait_v2(set, nullptr, 0), NVML_ERROR_INVALID_ARGUMENT);
  fail("nvmlEventSetWait_v2", NVML_ERROR_UNKNOWN);
  EXPECT_EQ(nvmlEventSetWait_v2(set, &event, 0), NVML_ERROR_UNKNOWN);
  fail("nvmlDeviceRegisterEvents", NVML_ERROR_GPU_IS_LOST, 0);
  EXPECT_EQ(nvmlDeviceRegisterEvents(gpu_, nvmlEventTypeXidCriticalError, set),
            NVML_ERROR_GPU_IS_LOST);
  simnvml_clear_faults();
  EXPECT_EQ(nvmlEventSetFree(set), NVML_SUCCESS);
  EXPECT_EQ(nvmlEventSetFree(set), NVML_ERROR_INVALID_ARGUMENT) << "freed twice";
  EXPECT_EQ(nvmlEventSetWait_v2(set, &event, 0), NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(nvmlDeviceRegisterEvents(gpu_, nvmlEventTypeXidCriticalError, set),
            NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(simnvml_inject_xid(2, 1), -1) << "there is no GPU 2";
}

// fork copies only the thread that calls it. Children made while other threads are
// inside the simulator, holding its locks or waiting for events, each find it whole:
// every call that takes a lock, and an event wait that sleeps, end in the child.
TEST_F(Events, AChildMadeByForkWhileThreadsAreInsideFindsTheSimulatorWhole) {
  nvmlEventSet_t set = registered_set(gpu_);
  std::atomic<bool> stop{false};
  std::vector<std::thread> inside;
  inside.emplace_back([&] {
    nvmlEventData_t event{};
    while (!stop) {
      nvmlEventSetWait_v2(set, &event, 1);
    }
  });
  inside.emplace_back([&] {
    while (!stop) {
      simnvml_advance_ms(0);  // the lifecycle lock, then the event sets'
    }
  });
  inside.emplace_back([&] {
    while (!stop) {
      nvmlGpmSample_t sample = nullptr;
      nvmlGpmSampleAlloc(&sample);
      nvmlGpmSampleFree(sample);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int hung = 0;
  for (int child = 0; child < 50 && hung == 0; ++child) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      nvmlEventSet_t own = nullptr;
      nvmlEventData_t event{};
      nvmlGpmSample_t sample = nullptr;
      const bool whole =
          nvmlInit_v2() == NVML_SUCCESS && nvmlEventSetCreate(&own) == NVML_SUCCESS &&
          nvmlEventSetWait_v2(own, &event, 1) == NVML_ERROR_TIMEOUT &&
          nvmlEventSetFree(own) == NVML_SUCCESS && simnvml_set_call_latency_ms(0, 0) == 0 &&
          nvmlGpmSampleAlloc(&sample) == NVML_SUCCESS &&
          nvmlGpmSampleFree(sample) == NVML_SUCCESS && nvmlShutdown() == NVML_SUCCESS;
      _exit(whole ? 0 : 1);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ++hung;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (hung == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child;
    }
  }
  stop = true;
  for (std::thread& thread : inside) {
    thread.join();
  }
  EXPECT_EQ(hung, 0) << "a child hung on a lock or a wait it inherited";
  EXPECT_EQ(nvmlEventSetFree(set), NVML_SUCCESS);
}

// --- Latency --------------------------------------------------------------------------

TEST_F(SimulatorTest, CallLatencyDelaysEveryCallOfItsGpu) {
  nlohmann::json scenario = test_scenario(2);
  scenario["gpus"][0]["call_latency_ms"] = 120;
  use_scenario(scenario);
  ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
  nvmlDevice_t slow = nullptr;
  nvmlDevice_t other = nullptr;
  ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &slow), NVML_SUCCESS);
  ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(1, &other), NVML_SUCCESS);
  const auto took = [](const std::function<void()>& call) {
    const auto started = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - started;
  };
  unsigned int power = 0;
  EXPECT_GE(took([&] { nvmlDeviceGetPowerUsage(slow, &power); }), std::chrono::milliseconds(120));
  EXPECT_EQ(power, 107U) << "the call still answers";
  char name[NVML_DEVICE_NAME_V2_BUFFER_SIZE];
  EXPECT_GE(took([&] { nvmlDeviceGetName(slow, name, sizeof name); }),
            std::chrono::milliseconds(120));
  // A function the simulator answers "not supported" for waits as well.
  using Unsimulated = nvmlReturn_t (*)(nvmlDevice_t);
  const auto unsimulated = reinterpret_cast<Unsimulated>(  // NOLINT: a symbol's address
      dlsym(RTLD_DEFAULT, "nvmlDeviceGetAccountingPids"));
  ASSERT_NE(unsimulated, nullptr);
  EXPECT_GE(took([&] { EXPECT_EQ(unsimulated(slow), NVML_ERROR_NOT_SUPPORTED); }),
            std::chrono::milliseconds(120));
  ASSERT_EQ(simnvml_set_call_latency_ms(1, 80), 0);
  EXPECT_GE(took([&] { nvmlDeviceGetTemperature(other, NVML_TEMPERATURE_GPU, &power); }),
            std::chrono::milliseconds(80));
  EXPECT_EQ(simnvml_set_call_latency_ms(2, 80), -1);
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
}

}  // namespace
}  // namespace quorvel::testing
