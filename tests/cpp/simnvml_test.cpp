// The simulated NVML against the contract NVML clients rely on.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "simulator_fixture.h"

namespace quorvel::testing {
namespace {

TEST_F(SimulatorTest, InitialisationIsCountedAndGuardsEveryCall) {
  use_scenario(test_scenario(1));
  unsigned int count = 0;
  EXPECT_EQ(nvmlDeviceGetCount_v2(&count), NVML_ERROR_UNINITIALIZED);
  EXPECT_EQ(nvmlShutdown(), NVML_ERROR_UNINITIALIZED);
  ASSERT_EQ(nvmlInitWithFlags(0), NVML_SUCCESS);
  ASSERT_EQ(nvmlInitWithFlags(NVML_INIT_FLAG_NO_GPUS), NVML_SUCCESS);
  EXPECT_EQ(simnvml_init_count(), 2);
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
  EXPECT_EQ(nvmlDeviceGetCount_v2(&count), NVML_SUCCESS) << "one initialisation is still held";
  EXPECT_EQ(count, 1U);
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
  EXPECT_EQ(nvmlDeviceGetCount_v2(&count), NVML_ERROR_UNINITIALIZED);
  EXPECT_EQ(nvmlInitWithFlags(8), NVML_ERROR_INVALID_ARGUMENT);
}

TEST_F(SimulatorTest, NoGpusNeedsTheNoGpusFlag) {
  use_scenario(test_scenario(0));
  EXPECT_EQ(nvmlInitWithFlags(0), NVML_ERROR_NOT_FOUND);
  ASSERT_EQ(nvmlInitWithFlags(NVML_INIT_FLAG_NO_GPUS), NVML_SUCCESS);
  unsigned int count = 99;
  EXPECT_EQ(nvmlDeviceGetCount_v2(&count), NVML_SUCCESS);
  EXPECT_EQ(count, 0U);
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
}

TEST_F(SimulatorTest, ArgumentsAreCheckedAsNvmlDoes) {
  nlohmann::json scenario = test_scenario(1);
  scenario["gpus"][0]["compute_processes"] = {{{"pid", 5}, {"used_memory", 6}},
                                              {{"pid", 7}, {"used_memory", 8}}};
  use_scenario(scenario);
  ASSERT_EQ(nvmlInitWithFlags(NVML_INIT_FLAG_NO_GPUS), NVML_SUCCESS);
  nvmlDevice_t device = nullptr;
  EXPECT_EQ(nvmlDeviceGetHandleByIndex_v2(1, &device), NVML_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &device), NVML_SUCCESS);

  char name[11];  // "Test GPU 0" and its NUL, exactly
  EXPECT_EQ(nvmlDeviceGetName(device, name, 10), NVML_ERROR_INSUFFICIENT_SIZE);
  EXPECT_EQ(nvmlDeviceGetName(device, name, 11), NVML_SUCCESS);
  EXPECT_STREQ(name, "Test GPU 0");
  EXPECT_EQ(nvmlDeviceGetName(nullptr, name, 11), NVML_ERROR_INVALID_ARGUMENT);
  unsigned int clock = 0;
  // NOLINTNEXTLINE(clang-analyzer-optin.core.EnumCastOutOfRange): a type NVML does not have.
  EXPECT_EQ(nvmlDeviceGetClockInfo(device, static_cast<nvmlClockType_t>(4), &clock),
            NVML_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(nvmlDeviceGetPowerUsage(device, nullptr), NVML_ERROR_INVALID_ARGUMENT);

  unsigned int count = 0;
  EXPECT_EQ(nvmlDeviceGetComputeRunningProcesses_v3(device, &count, nullptr),
            NVML_ERROR_INSUFFICIENT_SIZE);
  EXPECT_EQ(count, 2U);
  nvmlProcessInfo_t infos[3] = {};
  count = 1;
  EXPECT_EQ(nvmlDeviceGetComputeRunningProcesses_v3(device, &count, infos),
            NVML_ERROR_INSUFFICIENT_SIZE);
  EXPECT_EQ(infos[0].pid, 0U) << "nothing is written into an array that is too small";
  count = 3;
  EXPECT_EQ(nvmlDeviceGetComputeRunningProcesses_v3(device, &count, infos), NVML_SUCCESS);
  EXPECT_EQ(count, 2U);
  EXPECT_EQ(infos[1].pid, 7U);
  EXPECT_EQ(infos[1].usedGpuMemory, 8U);
  count = 0;
  EXPECT_EQ(nvmlDeviceGetGraphicsRunningProcesses_v3(device, &count, nullptr), NVML_SUCCESS);
  EXPECT_EQ(count, 0U);
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
}

TEST_F(SimulatorTest, FaultOnTheNthCallFiresOnce) {
  use_scenario(test_scenario(2));
  ASSERT_EQ(nvmlInitWithFlags(NVML_INIT_FLAG_NO_GPUS), NVML_SUCCESS);
  fail("nvmlDeviceGetHandleByIndex_v2", NVML_ERROR_GPU_IS_LOST, 1, -1, 2);
  nvmlDevice_t device = nullptr;
  EXPECT_EQ(nvmlDeviceGetHandleByIndex_v2(1, &device), NVML_SUCCESS);
  EXPECT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &device), NVML_SUCCESS) << "other GPUs don't count";
  EXPECT_EQ(nvmlDeviceGetHandleByIndex_v2(1, &device), NVML_ERROR_GPU_IS_LOST);
  EXPECT_EQ(nvmlDeviceGetHandleByIndex_v2(1, &device), NVML_SUCCESS);
  EXPECT_EQ(simnvml_call_count("nvmlDeviceGetHandleByIndex_v2"), 4U);
  EXPECT_EQ(simnvml_inject_fault("nvmlNoSuchCall", -1, -1, 0, 1), -1);
  EXPECT_EQ(simnvml_call_count("nvmlNoSuchCall"), ~0ULL);
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
}

TEST(SimulatorErrorString, HasATextForEveryStatus) {
  for (int status = 0; status <= 21; ++status) {
    const std::string text = nvmlErrorString(static_cast<nvmlReturn_t>(status));
    EXPECT_FALSE(text.empty()) << status;
    EXPECT_NE(text, "Unknown Error") << status;
  }
  EXPECT_STREQ(nvmlErrorString(NVML_ERROR_UNKNOWN), "Unknown Error");
  EXPECT_STREQ(nvmlErrorString(static_cast<nvmlReturn_t>(12345)), "Unknown Error");
}

// --- Scenario files -------------------------------------------------------------------

struct BadScenarioCase {
  const char* name;
  std::string content;  // written to the file; empty: no file at all
  const char* fault;    // what stderr names
};

void PrintTo(const BadScenarioCase& c, std::ostream* os) { *os << c.name; }

class BadScenario : public SimulatorTest, public ::testing::WithParamInterface<BadScenarioCase> {
 protected:
  void TearDown() override {
    unsetenv("SIMNVML_SCENARIO");
    SimulatorTest::TearDown();
  }
};

TEST_P(BadScenario, FailsInitialisationWithAMessageNamingFileAndFault) {
  const BadScenarioCase& c = GetParam();
  const std::string path = ::testing::TempDir() + "scenario-" + c.name + ".json";
  static_cast<void>(std::remove(path.c_str()));
  if (!c.content.empty()) {
    std::ofstream(path) << c.content;
  }
  setenv("SIMNVML_SCENARIO", path.c_str(), 1);
  simnvml_reset();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(nvmlInitWithFlags(NVML_INIT_FLAG_NO_GPUS), NVML_ERROR_UNKNOWN);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.rfind("simnvml: scenario " + path + ": ", 0), 0U) << printed;
  EXPECT_NE(printed.find(c.fault), std::string::npos) << printed;
  EXPECT_EQ(simnvml_init_count(), 0);
}

nlohmann::json with_gpu_field(const char* key, const nlohmann::json& value) {
  nlohmann::json scenario = test_scenario(1);
  scenario["gpus"][0][key] = value;
  return scenario;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BadScenario,
    ::testing::Values(
        BadScenarioCase{"missing_file", "", "cannot open"},
        BadScenarioCase{"not_json", "{\"gpus\": [", "not valid JSON"},
        BadScenarioCase{"not_an_object", "[]", "scenario: expected an object"},
        BadScenarioCase{"no_gpus", R"({"cuda_version": 1, "driver_version": "1",
                                      "nvml_version": "1"})",
                        "scenario: missing \"gpus\""},
        BadScenarioCase{"negative", with_gpu_field("fan_speed", -1).dump(),
                        "scenario.gpus[0].fan_speed: expected a non-negative integer"},
        BadScenarioCase{"too_wide", with_gpu_field("power_usage", 1ULL << 32).dump(),
                        "scenario.gpus[0].power_usage: above 4294967295"},
        BadScenarioCase{"percent_above_100", with_gpu_field("fan_speed", 101).dump(),
                        "scenario.gpus[0].fan_speed: above 100"},
        BadScenarioCase{"utilization_above_100",
                        with_gpu_field("utilization", {{"gpu", 100}, {"memory", 101}}).dump(),
                        "scenario.gpus[0].utilization.memory: above 100"},
        BadScenarioCase{"used_above_total",
                        with_gpu_field("memory", {{"total", 10}, {"free", 4}, {"used", 7}}).dump(),
                        "scenario.gpus[0].memory.used: above 6"},
        BadScenarioCase{
            "process_above_total",
            with_gpu_field("compute_processes", {{{"pid", 1}, {"used_memory", 80000000001ULL}}})
                .dump(),
            "scenario.gpus[0].compute_processes[0].used_memory: above the GPU's"},
        BadScenarioCase{"process_share_above_100",
                        with_gpu_field("compute_processes",
                                       {{{"pid", 1}, {"used_memory", 1},
                                         {"utilization", {{"sm", 70}, {"decoder", 101}}}}})
                            .dump(),
                        "scenario.gpus[0].compute_processes[0].utilization.decoder: above 100"},
        BadScenarioCase{"name_too_long", with_gpu_field("name", std::string(96, 'n')).dump(),
                        "scenario.gpus[0].name: longer than NVML's 96-byte buffer"},
        BadScenarioCase{
            "keyframes_not_from_0",
            with_gpu_field("timeline", {{"keyframes", {{{"at", 5}, {"fan_speed", 1}}}}}).dump(),
            "scenario.gpus[0].timeline.keyframes[0].at: the first keyframe must be at 0"},
        BadScenarioCase{"unknown_fault_operation",
                        [] {
                          nlohmann::json scenario = test_scenario(1);
                          scenario["faults"] = {{{"operation", "nvmlMakeCoffee"}, {"status", 3}}};
                          return scenario.dump();
                        }(),
                        "scenario.faults[0].operation: no operation named \"nvmlMakeCoffee\""},
        BadScenarioCase{"wrong_type", with_gpu_field("name", 5).dump(),
                        "scenario.gpus[0].name: expected a string"},
        BadScenarioCase{"unknown_key", with_gpu_field("colour", "red").dump(),
                        "scenario.gpus[0]: unknown key \"colour\""},
        BadScenarioCase{
            "bad_pid",
            with_gpu_field("compute_processes", {{{"pid", "me"}, {"used_memory", 1}}}).dump(),
            "scenario.gpus[0].compute_processes[0].pid"},
        BadScenarioCase{"too_many_gpus",
                        [] {
                          nlohmann::json scenario = test_scenario(1);
                          scenario["gpus"] = nlohmann::json::array();
                          for (int i = 0; i < 1025; ++i) {
                            scenario["gpus"].push_back(test_gpu(0));
                          }
                          return scenario.dump();
                        }(),
                        "more than 1024 GPUs"},
        BadScenarioCase{"key_twice",
                        R"({"cuda_version": 1, "driver_version": "1", "nvml_version": "1",
                            "gpus": [{"name": "A", "memory": {"total": 1, "free": 1, "used": 0}}],
                            "gpus": []})",
                        "scenario: key \"gpus\" given twice"},
        BadScenarioCase{"key_twice_deep_down",
                        R"({"cuda_version": 1, "driver_version": "1", "nvml_version": "1",
                            "gpus": [{"name": "A", "memory": {"total": 1, "free": 1, "used": 0}},
                                     {"name": "B", "memory": {"total": 1, "free": 1, "used": 0},
                                      "timeline": {"keyframes": [{"at": 0, "fan_speed": 1},
                                                                 {"at": 5, "at": 9}]}}]})",
                        "scenario.gpus[1].timeline.keyframes[1]: key \"at\" given twice"},
        BadScenarioCase{"energy_would_wrap",
                        with_gpu_field("total_energy", 18446744073709551000ULL).dump(),
                        "scenario.gpus[0].total_energy: above"},
        BadScenarioCase{
            "energy_would_wrap_at_the_timelines_peak",
            [] {
              // Fits at the first keyframe's 100 mW, not at the peak of 4 kW.
              nlohmann::json scenario = with_gpu_field("total_energy", (1ULL << 63) + (1ULL << 62));
              scenario["gpus"][0]["timeline"] = {{"keyframes",
                                                  {{{"at", 0}, {"power_usage", 100}},
                                                   {{"at", 10}, {"power_usage", 4000000000U}}}}};
              return scenario.dump();
            }(),
            "scenario.gpus[0].total_energy: above"},
        BadScenarioCase{"fault_names_gpu_count",
                        [] {
                          nlohmann::json scenario = test_scenario(2);
                          scenario["faults"] = {{{"gpu", 2}, {"status", 15}}};
                          return scenario.dump();
                        }(),
                        "scenario.faults[0].gpu: above 1"},
        BadScenarioCase{"fault_names_a_gpu_where_there_is_none",
                        [] {
                          nlohmann::json scenario = test_scenario(0);
                          scenario["faults"] = {{{"gpu", 0}, {"status", 15}}};
                          return scenario.dump();
                        }(),
                        "scenario.faults[0].gpu: no GPU to name"},
        BadScenarioCase{"fault_until_its_from",
                        [] {
                          nlohmann::json scenario = test_scenario(1);
                          scenario["faults"] = {{{"from", 5}, {"until", 5}, {"status", 15}}};
                          return scenario.dump();
                        }(),
                        "scenario.faults[0].until: not after \"from\""},
        BadScenarioCase{
            "process_until_its_from",
            with_gpu_field("compute_processes",
                           {{{"pid", 1}, {"used_memory", 1}, {"from", 3}, {"until", 3}}})
                .dump(),
            "scenario.gpus[0].compute_processes[0].until: not after \"from\""},
        BadScenarioCase{"keyframes_at_the_same_time",
                        with_gpu_field("timeline", {{"keyframes",
                                                     {{{"at", 0}, {"fan_speed", 1}},
                                                      {{"at", 10}, {"fan_speed", 2}},
                                                      {{"at", 10}, {"fan_speed", 3}}}}})
                            .dump(),
                        "scenario.gpus[0].timeline.keyframes[2].at: not after the keyframe "
                        "before"}));

// The board, health and event keys: each refusal names the key.
INSTANTIATE_TEST_SUITE_P(
    BoardKeys, BadScenario,
    ::testing::Values(
        BadScenarioCase{"link_past_the_last",
                        with_gpu_field("nvlink", {{"links", 2}, {"down", {2}}}).dump(),
                        "scenario.gpus[0].nvlink.down[0]: above 1"},
        BadScenarioCase{"too_many_links", with_gpu_field("nvlink", {{"links", 37}}).dump(),
                        "scenario.gpus[0].nvlink.links: above 36"},
        BadScenarioCase{"unknown_brand", with_gpu_field("brand", 99).dump(),
                        "scenario.gpus[0].brand: above 16"},
        BadScenarioCase{"power_floor_above_ceiling",
                        with_gpu_field("power_limit_constraints", {{"min", 5}, {"max", 4}}).dump(),
                        "scenario.gpus[0].power_limit_constraints.min: above 4"},
        BadScenarioCase{"unsupported_clocks_event_reason",
                        [] {
                          nlohmann::json scenario = with_gpu_field("clocks_event_reasons", 3);
                          scenario["gpus"][0]["supported_clocks_event_reasons"] = 4;
                          return scenario.dump();
                        }(),
                        "scenario.gpus[0].clocks_event_reasons: has a reason the GPU does not "
                        "support"},
        BadScenarioCase{"clocks_event_reason_without_supported_ones",
                        [] {
                          nlohmann::json scenario = with_gpu_field("clocks_event_reasons", 1);
                          scenario["gpus"][0]["supported_clocks_event_reasons"] = nullptr;
                          return scenario.dump();
                        }(),
                        "scenario.gpus[0].clocks_event_reasons: has a reason the GPU does not "
                        "support"},
        BadScenarioCase{"xid_before_time_0",
                        with_gpu_field("xids", {{{"at", -1}, {"xid", 79}}}).dump(),
                        "scenario.gpus[0].xids[0].at: expected a finite number of seconds"},
        BadScenarioCase{"xid_without_number", with_gpu_field("xids", {{{"at", 1}}}).dump(),
                        "scenario.gpus[0].xids[0]: missing \"xid\""},
        BadScenarioCase{"latency_above_a_minute", with_gpu_field("call_latency_ms", 60001).dump(),
                        "scenario.gpus[0].call_latency_ms: above 60000"},
        BadScenarioCase{"unknown_violation_policy",
                        with_gpu_field("violation_ns", {{"idle", 1}}).dump(),
                        "scenario.gpus[0].violation_ns: unknown key \"idle\""},
        BadScenarioCase{"inforom_too_long",
                        with_gpu_field("inforom", {{"image", std::string(16, 'G')}}).dump(),
                        "scenario.gpus[0].inforom.image: longer than NVML's 16-byte buffer"}));

TEST_F(SimulatorTest, ScenarioFileIsReadAtTheFirstInitialisation) {
  const std::string path = ::testing::TempDir() + "scenario-good.json";
  std::ofstream(path) << test_scenario(3).dump();
  setenv("SIMNVML_SCENARIO", path.c_str(), 1);
  simnvml_reset();
  ASSERT_EQ(nvmlInitWithFlags(0), NVML_SUCCESS);
  unsigned int count = 0;
  EXPECT_EQ(nvmlDeviceGetCount_v2(&count), NVML_SUCCESS);
  EXPECT_EQ(count, 3U);
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
  unsetenv("SIMNVML_SCENARIO");
}

// --- The entry points of other NVML clients ---------------------------------------------

class ClientEntryPoints : public SimulatorTest {
 protected:
  void SetUp() override {
    SimulatorTest::SetUp();
    nlohmann::json scenario = test_scenario(2);
    scenario["gpus"][1].update(
        {{"uuid", "GPU-given"},
         {"bus_id", "00000000:3B:00.0"},
         {"serial", "1650000001"},
         {"ecc_errors", {{"uncorrected_aggregate", 7}}},
         {"cuda_compute_capability", {9, 0}},
         {"encoder_utilization", 12},
         {"compute_processes",
          {{{"pid", "self"}, {"used_memory", 5}}, {{"pid", 9}, {"used_memory", 6}}}}});
    use_scenario(scenario);
    ASSERT_EQ(nvmlInit(), NVML_SUCCESS);
    ASSERT_EQ(nvmlDeviceGetHandleByIndex(0, &first_), NVML_SUCCESS);
    ASSERT_EQ(nvmlDeviceGetHandleByIndex(1, &second_), NVML_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
    SimulatorTest::TearDown();
  }
  nvmlDevice_t first_ = nullptr;
  nvmlDevice_t second_ = nullptr;
};

TEST_F(ClientEntryPoints, IdentitiesAreGivenOrDerivedFromTheIndex) {
  unsigned int count = 0;
  EXPECT_EQ(nvmlDeviceGetCount(&count), NVML_SUCCESS);
  EXPECT_EQ(count, 2U);
  unsigned int index = 9;
  EXPECT_EQ(nvmlDeviceGetIndex(second_, &index), NVML_SUCCESS);
  EXPECT_EQ(index, 1U);
  char text[NVML_DEVICE_UUID_BUFFER_SIZE];
  EXPECT_EQ(nvmlDeviceGetUUID(first_, text, sizeof text), NVML_SUCCESS);
  EXPECT_STREQ(text, "GPU-51a7c0de-0000-4000-8000-000000000000");
  EXPECT_EQ(nvmlDeviceGetUUID(second_, text, sizeof text), NVML_SUCCESS);
  EXPECT_STREQ(text, "GPU-given");
  EXPECT_EQ(nvmlDeviceGetSerial(first_, text, sizeof text), NVML_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(nvmlDeviceGetSerial(second_, text, sizeof text), NVML_SUCCESS);
  EXPECT_STREQ(text, "1650000001");
  nvmlPciInfo_t pci{};
  EXPECT_EQ(nvmlDeviceGetPciInfo_v3(first_, &pci), NVML_SUCCESS);
  EXPECT_STREQ(pci.busId, "00000000:01:00.0");
  EXPECT_EQ(nvmlDeviceGetPciInfo_v3(second_, &pci), NVML_SUCCESS);
  EXPECT_STREQ(pci.busId, "00000000:3B:00.0");
  EXPECT_STREQ(pci.busIdLegacy, "0000:3B:00.0");
  EXPECT_EQ(pci.bus, 0x3BU);
}

TEST_F(ClientEntryPoints, VersionedRecordsCheckTheirVersion) {
  nvmlMemory_v2_t memory{};
  memory.version = 1;
  EXPECT_EQ(nvmlDeviceGetMemoryInfo_v2(first_, &memory), NVML_ERROR_ARGUMENT_VERSION_MISMATCH);
  memory.version = nvmlMemory_v2;
  ASSERT_EQ(nvmlDeviceGetMemoryInfo_v2(first_, &memory), NVML_SUCCESS);
  EXPECT_EQ(memory.total, 80000000000ULL);
  EXPECT_EQ(memory.free + memory.used + memory.reserved, memory.total);
  nvmlTemperature_t temperature{};
  temperature.version = nvmlTemperature_v1;
  temperature.sensorType = NVML_TEMPERATURE_GPU;
  ASSERT_EQ(nvmlDeviceGetTemperatureV(second_, &temperature), NVML_SUCCESS);
  EXPECT_EQ(temperature.temperature, 210);
}

TEST_F(ClientEntryPoints, ProcessListsComeInEachRecordLayout) {
  nvmlProcessInfo_v1_t old_records[3] = {};
  unsigned int count = 3;
  ASSERT_EQ(nvmlDeviceGetComputeRunningProcesses(second_, &count, old_records), NVML_SUCCESS);
  ASSERT_EQ(count, 2U);
  EXPECT_EQ(old_records[1].pid, 9U);  // 16-byte records: the second is where v1 puts it
  EXPECT_EQ(old_records[1].usedGpuMemory, 6U);
  nvmlProcessInfo_t records[3] = {};
  count = 3;
  ASSERT_EQ(nvmlDeviceGetComputeRunningProcesses_v2(second_, &count, records), NVML_SUCCESS);
  EXPECT_EQ(records[1].pid, 9U);
  EXPECT_EQ(records[1].gpuInstanceId, ~0U);
  char name[64];
  EXPECT_EQ(nvmlSystemGetProcessName(records[0].pid, name, sizeof name), NVML_SUCCESS);
  EXPECT_STREQ(name, "core_tests");
  EXPECT_EQ(nvmlSystemGetProcessName(4194999, name, sizeof name), NVML_ERROR_NOT_FOUND);
}

TEST_F(ClientEntryPoints, ReadingsTheScenarioLeavesOutAreNotSupported) {
  unsigned long long errors = 0;
  EXPECT_EQ(nvmlDeviceGetTotalEccErrors(second_, NVML_MEMORY_ERROR_TYPE_UNCORRECTED,
                                        NVML_AGGREGATE_ECC, &errors),
            NVML_SUCCESS);
  EXPECT_EQ(errors, 7U);
  EXPECT_EQ(nvmlDeviceGetTotalEccErrors(first_, NVML_MEMORY_ERROR_TYPE_UNCORRECTED,
                                        NVML_AGGREGATE_ECC, &errors),
            NVML_ERROR_NOT_SUPPORTED);
  int major = 0;
  int minor = 0;
  EXPECT_EQ(nvmlDeviceGetCudaComputeCapability(second_, &major, &minor), NVML_SUCCESS);
  EXPECT_EQ(major * 10 + minor, 90);
  unsigned int utilization = 0;
  unsigned int period = 0;
  EXPECT_EQ(nvmlDeviceGetEncoderUtilization(second_, &utilization, &period), NVML_SUCCESS);
  EXPECT_EQ(utilization, 12U);
  EXPECT_EQ(nvmlDeviceGetDecoderUtilization(second_, &utilization, &period),
            NVML_ERROR_NOT_SUPPORTED);
  nvmlFieldValue_t fields[2] = {};
  fields[0].fieldId = NVML_FI_DEV_TOTAL_ENERGY_CONSUMPTION;
  fields[1].fieldId = 1;  // ECC mode: not simulated
  ASSERT_EQ(nvmlDeviceGetFieldValues(second_, 2, fields), NVML_SUCCESS);
  EXPECT_EQ(fields[0].nvmlReturn, NVML_SUCCESS);
  EXPECT_EQ(fields[0].value.ullVal, 5000000209ULL);
  EXPECT_EQ(fields[1].nvmlReturn, NVML_ERROR_NOT_SUPPORTED);
  nvmlDriverModel_t current = NVML_DRIVER_WDDM;
  nvmlDriverModel_t pending = NVML_DRIVER_WDDM;
  EXPECT_EQ(nvmlDeviceGetDriverModel_v2(first_, &current, &pending), NVML_ERROR_NOT_SUPPORTED);
}

// --- Handles, and the functions the simulator does not simulate --------------------------

// Every function of NVIDIA's header that the simulator exports without simulating it.
struct UnsupportedFunction {
  const char* name;
  bool on_device;  // takes a device handle first
};

const std::vector<UnsupportedFunction>& unsupported_functions() {
  static const std::vector<UnsupportedFunction> functions = {
#define UNSUPPORTED_ON_DEVICE(name) {#name, true},
#define UNSUPPORTED(name) {#name, false},
#include "unsupported_functions.inc"
#undef UNSUPPORTED_ON_DEVICE
#undef UNSUPPORTED
  };
  return functions;
}

// Each is declared with its first parameter only: any further argument goes unread.
template <typename Function>
Function exported(const char* name) {
  void* address = dlsym(RTLD_DEFAULT, name);
  EXPECT_NE(address, nullptr) << name;
  return reinterpret_cast<Function>(address);
}

using DeviceFunction = nvmlReturn_t (*)(nvmlDevice_t);
using SystemFunction = nvmlReturn_t (*)();

std::uintptr_t address_of(nvmlDevice_t device) { return reinterpret_cast<std::uintptr_t>(device); }

nvmlDevice_t device_at(std::uintptr_t address) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): handles near real ones, on purpose.
  return reinterpret_cast<nvmlDevice_t>(address);
}

// A handle made from the three GPUs' own handles: valid, or near a valid one.
struct HandleCase {
  const char* name;
  nvmlDevice_t (*make)(nvmlDevice_t first, nvmlDevice_t last, std::uintptr_t stride);
  bool valid;
};

void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.name; }

class Handles : public SimulatorTest, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(Handles, AreCheckedBySimulatedAndUnsupportedCallsAlike) {
  use_scenario(test_scenario(3));
  ASSERT_EQ(nvmlInitWithFlags(0), NVML_SUCCESS);
  nvmlDevice_t first = nullptr;
  nvmlDevice_t second = nullptr;
  nvmlDevice_t last = nullptr;
  ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &first), NVML_SUCCESS);
  ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(1, &second), NVML_SUCCESS);
  ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(2, &last), NVML_SUCCESS);
  nvmlDevice_t device = GetParam().make(first, last, address_of(second) - address_of(first));
  const bool valid = GetParam().valid;

  unsigned int index = 0;
  EXPECT_EQ(nvmlDeviceGetIndex(device, &index), valid ? NVML_SUCCESS : NVML_ERROR_INVALID_ARGUMENT);
  ASSERT_FALSE(unsupported_functions().empty());
  for (const UnsupportedFunction& function : unsupported_functions()) {
    if (function.on_device) {
      EXPECT_EQ(exported<DeviceFunction>(function.name)(device),
                valid ? NVML_ERROR_NOT_SUPPORTED : NVML_ERROR_INVALID_ARGUMENT)
          << function.name;
    }
  }
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Handles,
    ::testing::Values(
        HandleCase{"first", [](nvmlDevice_t first, nvmlDevice_t, std::uintptr_t) { return first; },
                   true},
        HandleCase{"last", [](nvmlDevice_t, nvmlDevice_t last, std::uintptr_t) { return last; },
                   true},
        HandleCase{
            "null",
            [](nvmlDevice_t, nvmlDevice_t, std::uintptr_t) -> nvmlDevice_t { return nullptr; },
            false},
        HandleCase{"one_past_the_last",
                   [](nvmlDevice_t, nvmlDevice_t last, std::uintptr_t stride) {
                     return device_at(address_of(last) + stride);
                   },
                   false},
        HandleCase{"one_before_the_first",
                   [](nvmlDevice_t first, nvmlDevice_t, std::uintptr_t stride) {
                     return device_at(address_of(first) - stride);
                   },
                   false},
        HandleCase{"inside_a_gpu",
                   [](nvmlDevice_t first, nvmlDevice_t, std::uintptr_t) {
                     return device_at(address_of(first) + 8);
                   },
                   false}));

TEST_F(SimulatorTest, UnsupportedFunctionsNeedInitialisationAndAnswerForALostGpu) {
  nlohmann::json scenario = test_scenario(2);
  scenario["faults"] = {{{"gpu", 1}, {"from", 10}, {"status", NVML_ERROR_GPU_IS_LOST}}};
  use_scenario(scenario);
  for (const UnsupportedFunction& function : unsupported_functions()) {
    const nvmlReturn_t status = function.on_device
                                    ? exported<DeviceFunction>(function.name)(nullptr)
                                    : exported<SystemFunction>(function.name)();
    EXPECT_EQ(status, NVML_ERROR_UNINITIALIZED) << function.name;
  }
  ASSERT_EQ(nvmlInitWithFlags(0), NVML_SUCCESS);
  nvmlDevice_t healthy = nullptr;
  nvmlDevice_t lost = nullptr;  // taken before the GPU falls off the bus at 10 s
  ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &healthy), NVML_SUCCESS);
  ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(1, &lost), NVML_SUCCESS);
  simnvml_advance_ms(10000);
  for (const UnsupportedFunction& function : unsupported_functions()) {
    if (function.on_device) {
      const auto call = exported<DeviceFunction>(function.name);
      EXPECT_EQ(call(healthy), NVML_ERROR_NOT_SUPPORTED) << function.name;
      EXPECT_EQ(call(lost), NVML_ERROR_GPU_IS_LOST) << function.name;
    } else {
      EXPECT_EQ(exported<SystemFunction>(function.name)(), NVML_ERROR_NOT_SUPPORTED)
          << function.name;
    }
  }
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
}

}  // namespace
}  // namespace quorvel::testing
