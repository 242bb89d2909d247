#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "nvml_wrapper.h"
#include "simulator_fixture.h"

namespace quorvel::testing {
namespace {

constexpr int kGpuLost = NVML_ERROR_GPU_IS_LOST;

std::vector<std::string> names_of(const NvmlWrapper& sampler) {
  std::vector<std::string> names;
  for (const DeviceSnapshot& device : sampler.devices()) {
    names.push_back(device.name);
  }
  return names;
}

std::vector<std::string> test_names(unsigned int first, unsigned int count) {
  std::vector<std::string> names;
  for (unsigned int i = first; i < first + count; ++i) {
    names.push_back("Test GPU " + std::to_string(i));
  }
  return names;
}

// What construction throws, or "" when it succeeds.
std::string construction_error(std::int64_t index = -1) {
  try {
    NvmlWrapper sampler(index);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

// --- Mode selection -------------------------------------------------------------

struct ModeCase {
  unsigned int gpu_count;
  std::int64_t requested;
  std::vector<std::string> expected_names;  // what every refresh samples
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << c.gpu_count << " GPUs, index " << c.requested;
}

class ModeSelection : public SimulatorTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeSelection, SamplesTheSelectedGpusOnEveryRefresh) {
  const ModeCase& c = GetParam();
  use_scenario(test_scenario(c.gpu_count));
  NvmlWrapper sampler(c.requested);
  EXPECT_EQ(names_of(sampler), c.expected_names);
  sampler.query(false);
  EXPECT_EQ(names_of(sampler), c.expected_names);
  // Single mode asks NVML for the one GPU only.
  EXPECT_EQ(simnvml_call_count("nvmlDeviceGetHandleByIndex_v2"), 2 * c.expected_names.size());
}

INSTANTIATE_TEST_SUITE_P(
    Indices, ModeSelection,
    ::testing::Values(ModeCase{3, -1, test_names(0, 3)}, ModeCase{3, -2, test_names(0, 3)},
                      ModeCase{3, std::numeric_limits<std::int64_t>::min(), test_names(0, 3)},
                      ModeCase{3, 0, test_names(0, 1)}, ModeCase{3, 1, test_names(1, 1)},
                      ModeCase{3, 2, test_names(2, 1)}, ModeCase{3, 3, test_names(0, 3)},
                      ModeCase{3, std::numeric_limits<std::int64_t>::max(), test_names(0, 3)},
                      ModeCase{3, std::int64_t{1} << 32, test_names(0, 3)}, ModeCase{0, -1, {}},
                      ModeCase{0, 0, {}}));

// --- Fatal readings -------------------------------------------------------------

struct FatalCase {
  const char* operation;
  unsigned int nth;  // 0: every call; 2: the second (filling) call of a process list
  const char* message;
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.operation << " call " << c.nth; }

class FatalReading : public SimulatorTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalReading, FailsConstructionWithItsMessageAndReleasesNvml) {
  const FatalCase& c = GetParam();
  nlohmann::json scenario = test_scenario(2);
  scenario["gpus"][0]["compute_processes"] = {{{"pid", 1}, {"used_memory", 1}}};
  scenario["gpus"][0]["graphics_processes"] = {{{"pid", 1}, {"used_memory", 1}}};
  use_scenario(scenario);
  fail(c.operation, kGpuLost, -1, -1, c.nth);
  EXPECT_EQ(construction_error(), std::string(c.message) + ": GPU is lost");
  // TearDown checks that the initialisation was undone.
}

INSTANTIATE_TEST_SUITE_P(
    Operations, FatalReading,
    ::testing::Values(FatalCase{"nvmlInitWithFlags", 0, "Failed to initialize nvml"},
                      FatalCase{"nvmlDeviceGetCount_v2", 0, "Failed to get number of gpus"},
                      FatalCase{"nvmlSystemGetCudaDriverVersion", 0, "Failed to get cuda version"},
                      FatalCase{"nvmlSystemGetDriverVersion", 0, "Failed to get driver version"},
                      FatalCase{"nvmlSystemGetNVMLVersion", 0, "Failed to get nvml version"},
                      FatalCase{"nvmlDeviceGetHandleByIndex_v2", 0, "Failed to get device handle"},
                      FatalCase{"nvmlDeviceGetName", 0, "Failed to get gpu name"},
                      FatalCase{"nvmlDeviceGetMemoryInfo", 0, "Failed to get device memory info"},
                      FatalCase{"nvmlDeviceGetComputeRunningProcesses_v3", 2,
                                "Failed to get compute running process"},
                      FatalCase{"nvmlDeviceGetGraphicsRunningProcesses_v3", 2,
                                "Failed to get graphics running process"}));

TEST_F(SimulatorTest, NvmlTextForEveryStatusEndsTheMessage) {
  use_scenario(test_scenario(1));
  for (const int status :
       std::initializer_list<int>{NVML_ERROR_UNINITIALIZED, NVML_ERROR_NOT_SUPPORTED,
                                  NVML_ERROR_NO_PERMISSION, NVML_ERROR_UNKNOWN, 12345}) {
    simnvml_clear_faults();
    fail("nvmlDeviceGetName", status);
    EXPECT_EQ(construction_error(), std::string("Failed to get gpu name: ") +
                                        nvmlErrorString(static_cast<nvmlReturn_t>(status)));
  }
}

TEST_F(SimulatorTest, IndexNvmlRejectsReportsTheHandleRead) {
  use_scenario(test_scenario(2));
  NvmlWrapper sampler(-1);
  use_scenario(test_scenario(1));  // GPU 1 is gone; the object still counts two
  try {
    sampler.query(false);
    FAIL() << "sampling a GPU that NVML no longer has succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to get device handle: Invalid Argument");
  }
  EXPECT_EQ(names_of(sampler), test_names(0, 1));
}

TEST_F(SimulatorTest, NameOf95CharactersComesThroughAndLongerIsFatal) {
  nlohmann::json scenario = test_scenario(2);
  scenario["gpus"][0]["name"] = std::string(95, 'n');
  use_scenario(scenario);
  {
    NvmlWrapper sampler(0);
    EXPECT_EQ(sampler.devices().at(0).name, std::string(95, 'n'));
  }
  // A longer name cannot be in a scenario; a library that finds the buffer short says so.
  fail("nvmlDeviceGetName", NVML_ERROR_INSUFFICIENT_SIZE);
  EXPECT_EQ(construction_error(0), "Failed to get gpu name: Insufficient Size");
}

// --- Tolerated readings ---------------------------------------------------------

struct ToleratedCase {
  const char* operation;
  int argument;
  void (*zero)(DeviceSnapshot&);  // what the failure leaves at 0
};

void PrintTo(const ToleratedCase& c, std::ostream* os) { *os << c.operation << " " << c.argument; }

class ToleratedReading : public SimulatorTest,
                         public ::testing::WithParamInterface<ToleratedCase> {};

TEST_P(ToleratedReading, LeavesZeroAndTheRestAsRead) {
  const ToleratedCase& c = GetParam();
  use_scenario(test_scenario(2));
  DeviceSnapshot expected = [] {
    NvmlWrapper clean(1);
    return clean.devices().at(0);
  }();
  c.zero(expected);
  fail(c.operation, NVML_ERROR_NOT_SUPPORTED, 1, c.argument);
  NvmlWrapper sampler(-1);
  ASSERT_EQ(sampler.devices().size(), 2U);
  expect_same_readings(sampler.devices()[1], expected);
  EXPECT_NE(sampler.devices()[0].name, "") << "GPU 0 is sampled as usual";
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ToleratedReading,
    ::testing::Values(
        ToleratedCase{"nvmlDeviceGetUtilizationRates", -1,
                      [](DeviceSnapshot& d) {
                        d.utilization = {0, 0};
                      }},
        ToleratedCase{"nvmlDeviceGetClockInfo", NVML_CLOCK_GRAPHICS,
                      [](DeviceSnapshot& d) { d.graphics_clock = 0; }},
        ToleratedCase{"nvmlDeviceGetClockInfo", NVML_CLOCK_SM,
                      [](DeviceSnapshot& d) { d.sm_clock = 0; }},
        // Shares its context text with the fatal memory reading, yet raises nothing.
        ToleratedCase{"nvmlDeviceGetClockInfo", NVML_CLOCK_MEM,
                      [](DeviceSnapshot& d) { d.memory_clock = 0; }},
        ToleratedCase{"nvmlDeviceGetClockInfo", NVML_CLOCK_VIDEO,
                      [](DeviceSnapshot& d) { d.video_clock = 0; }},
        ToleratedCase{"nvmlDeviceGetPowerUsage", -1, [](DeviceSnapshot& d) { d.power_usage = 0; }},
        ToleratedCase{"nvmlDeviceGetPowerManagementLimit", -1,
                      [](DeviceSnapshot& d) { d.power_limit = 0; }},
        ToleratedCase{"nvmlDeviceGetTotalEnergyConsumption", -1,
                      [](DeviceSnapshot& d) { d.total_energy = 0; }},
        ToleratedCase{"nvmlDeviceGetTemperature", -1, [](DeviceSnapshot& d) { d.temperature = 0; }},
        ToleratedCase{"nvmlDeviceGetTemperatureThreshold", NVML_TEMPERATURE_THRESHOLD_SHUTDOWN,
                      [](DeviceSnapshot& d) { d.shutdown_temperature = 0; }},
        ToleratedCase{"nvmlDeviceGetTemperatureThreshold", NVML_TEMPERATURE_THRESHOLD_SLOWDOWN,
                      [](DeviceSnapshot& d) { d.slowdown_temperature = 0; }},
        ToleratedCase{"nvmlDeviceGetFanSpeed", -1, [](DeviceSnapshot& d) { d.fan_speed = 0; }}));

TEST_F(SimulatorTest, GpuWithOnlyFatalReadingsKeepsNameMemoryAndProcesses) {
  nlohmann::json gpu = test_gpu(0);
  for (const char* reading :
       {"utilization", "clocks", "power_usage", "power_limit", "total_energy", "temperature",
        "shutdown_temperature", "slowdown_temperature", "fan_speed"}) {
    gpu.erase(reading);
  }
  gpu["compute_processes"] = {{{"pid", 1}, {"used_memory", 7}}};
  nlohmann::json scenario = test_scenario(0);
  scenario["gpus"].push_back(gpu);
  use_scenario(scenario);
  NvmlWrapper sampler(0);
  DeviceSnapshot expected;
  expected.name = "Test GPU 0";
  expected.memory_info = {80000000000ULL, 50000000000ULL, 30000000000ULL};
  expected.compute_procs.resize(1);
  expect_same_readings(sampler.devices().at(0), expected);
}

// --- Refresh failures and partial samples ----------------------------------------

struct PartialCase {
  const char* operation;
  unsigned int failing_gpu;
};

void PrintTo(const PartialCase& c, std::ostream* os) {
  *os << c.operation << " on GPU " << c.failing_gpu;
}

class PartialSample : public SimulatorTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialSample, KeepsTheGpusBeforeTheFailingOneAndTheNewTimestamp) {
  const PartialCase& c = GetParam();
  constexpr unsigned int kGpus = 4;
  use_scenario(test_scenario(kGpus));
  NvmlWrapper sampler(-1);
  const auto first_sample = sampler.timestamp();

  fail(c.operation, kGpuLost, static_cast<int>(c.failing_gpu));
  EXPECT_THROW(sampler.query(false), std::runtime_error);
  EXPECT_EQ(names_of(sampler), test_names(0, c.failing_gpu));
  EXPECT_GT(sampler.timestamp(), first_sample);

  simnvml_clear_faults();
  sampler.query(false);
  EXPECT_EQ(names_of(sampler), test_names(0, kGpus));
}

INSTANTIATE_TEST_SUITE_P(GpuKOfN, PartialSample,
                         ::testing::Values(PartialCase{"nvmlDeviceGetHandleByIndex_v2", 0},
                                           PartialCase{"nvmlDeviceGetName", 1},
                                           PartialCase{"nvmlDeviceGetMemoryInfo", 2},
                                           PartialCase{"nvmlDeviceGetHandleByIndex_v2", 3}));

TEST_F(SimulatorTest, SingleModeFailureLeavesNoSnapshot) {
  use_scenario(test_scenario(3));
  NvmlWrapper sampler(2);
  fail("nvmlDeviceGetMemoryInfo", kGpuLost, 2);
  EXPECT_THROW(sampler.query(true), std::runtime_error);
  EXPECT_TRUE(sampler.devices().empty());
}

// --- Versions ---------------------------------------------------------------------

nlohmann::json scenario_with_versions(int cuda, const char* driver, const char* nvml) {
  nlohmann::json scenario = test_scenario(1);
  scenario["cuda_version"] = cuda;
  scenario["driver_version"] = driver;
  scenario["nvml_version"] = nvml;
  return scenario;
}

TEST_F(SimulatorTest, QueryWithoutVersionsKeepsThemAndResamplesTheRest) {
  use_scenario(scenario_with_versions(11080, "470.1", "11.470.1"));
  NvmlWrapper sampler(-1);
  const auto first_sample = sampler.timestamp();
  nlohmann::json changed = scenario_with_versions(12020, "535.2", "12.535.2");
  changed["gpus"][0]["name"] = "Replaced GPU";
  use_scenario(changed);

  sampler.query(false);
  EXPECT_EQ(sampler.cuda_version(), 11080);
  EXPECT_EQ(sampler.driver_version(), "470.1");
  EXPECT_EQ(sampler.nvml_version(), "11.470.1");
  EXPECT_GT(sampler.timestamp(), first_sample);
  EXPECT_EQ(names_of(sampler), std::vector<std::string>{"Replaced GPU"});

  sampler.query(true);
  EXPECT_EQ(sampler.cuda_version(), 12020);
  EXPECT_EQ(sampler.driver_version(), "535.2");
  EXPECT_EQ(sampler.nvml_version(), "12.535.2");
}

struct VersionFailureCase {
  const char* operation;
  int cuda;
  const char* driver;
  const char* nvml;
};

void PrintTo(const VersionFailureCase& c, std::ostream* os) { *os << c.operation; }

class VersionFailure : public SimulatorTest,
                       public ::testing::WithParamInterface<VersionFailureCase> {};

TEST_P(VersionFailure, KeepsTheVersionsNotYetReadAndThePreviousSample) {
  const VersionFailureCase& c = GetParam();
  use_scenario(scenario_with_versions(11080, "470.1", "11.470.1"));
  NvmlWrapper sampler(-1);
  const auto first_sample = sampler.timestamp();
  nlohmann::json changed = scenario_with_versions(12020, "535.2", "12.535.2");
  changed["gpus"][0]["name"] = "Replaced GPU";
  use_scenario(changed);

  fail(c.operation, kGpuLost);
  EXPECT_THROW(sampler.query(true), std::runtime_error);
  EXPECT_EQ(sampler.cuda_version(), c.cuda);
  EXPECT_EQ(sampler.driver_version(), c.driver);
  EXPECT_EQ(sampler.nvml_version(), c.nvml);
  EXPECT_EQ(sampler.timestamp(), first_sample);
  EXPECT_EQ(names_of(sampler), std::vector<std::string>{"Test GPU 0"});
}

INSTANTIATE_TEST_SUITE_P(
    Reads, VersionFailure,
    ::testing::Values(VersionFailureCase{"nvmlSystemGetCudaDriverVersion", 11080, "470.1",
                                         "11.470.1"},
                      VersionFailureCase{"nvmlSystemGetDriverVersion", 12020, "470.1", "11.470.1"},
                      VersionFailureCase{"nvmlSystemGetNVMLVersion", 12020, "535.2", "11.470.1"}));

// --- NVML's lifetime ----------------------------------------------------------------

TEST_F(SimulatorTest, EachObjectHoldsOneInitialisation) {
  use_scenario(test_scenario(2));
  std::vector<std::unique_ptr<NvmlWrapper>> samplers;
  for (int i = 1; i <= 3; ++i) {
    samplers.push_back(std::make_unique<NvmlWrapper>(i - 2));
    EXPECT_EQ(simnvml_init_count(), i);
  }
  samplers[0]->query(true);
  EXPECT_EQ(simnvml_init_count(), 3) << "query does not initialise";
  samplers.erase(samplers.begin());
  EXPECT_EQ(simnvml_init_count(), 2);
  samplers.clear();
  EXPECT_EQ(simnvml_call_count("nvmlInitWithFlags"), 3U);
  EXPECT_EQ(simnvml_call_count("nvmlShutdown"), 3U);
}

TEST_F(SimulatorTest, FailingShutdownDoesNotEscapeTheDestructor) {
  use_scenario(test_scenario(1));
  auto sampler = std::make_unique<NvmlWrapper>(-1);
  fail("nvmlShutdown", NVML_ERROR_UNKNOWN);
  EXPECT_NO_THROW(sampler.reset());
  EXPECT_EQ(simnvml_call_count("nvmlShutdown"), 1U);
  // The simulated failure released nothing; balance it for the next test.
  simnvml_clear_faults();
  EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
}

TEST_F(SimulatorTest, ZeroGpusGiveAnEmptySampleWithVersions) {
  use_scenario(test_scenario(0));
  NvmlWrapper sampler(0);
  EXPECT_TRUE(sampler.devices().empty());
  EXPECT_EQ(sampler.driver_version(), "535.154.05");
  EXPECT_NE(sampler.timestamp().time_since_epoch().count(), 0);
}

}  // namespace
}  // namespace quorvel::testing
