// The simulated machine over time: keyframes, energy, processes and faults on a
// manual clock, and the scenario files the simulator refuses.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "simulator_fixture.h"
#include "timeline.h"

namespace quorvel::testing {
namespace {

class MovingMachine : public SimulatorTest {
 protected:
  void TearDown() override {
    if (device_ != nullptr) {
      EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
    }
    SimulatorTest::TearDown();
  }
  // Starts NVML on a one-GPU scenario changed by `change`, at simulated time 0.
  template <typename Change>
  void start(Change change) {
    nlohmann::json scenario = test_scenario(1);
    change(scenario["gpus"][0]);
    use_scenario(scenario);
    ASSERT_EQ(nvmlInitWithFlags(0), NVML_SUCCESS);
    ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &device_), NVML_SUCCESS);
  }
  // Moves the manual clock, which the fixture stopped at 0, on to `seconds`.
  void at_seconds(double seconds) {
    simnvml_advance_ms(static_cast<unsigned long long>(std::llround((seconds - now_) * 1000)));
    now_ = seconds;
  }
  unsigned int utilization() const {
    nvmlUtilization_t reading{};
    EXPECT_EQ(nvmlDeviceGetUtilizationRates(device_, &reading), NVML_SUCCESS);
    return reading.gpu;
  }
  unsigned long long energy() const {
    unsigned long long reading = 0;
    EXPECT_EQ(nvmlDeviceGetTotalEnergyConsumption(device_, &reading), NVML_SUCCESS);
    return reading;
  }
  unsigned int process_count() const {
    unsigned int count = 0;
    const nvmlReturn_t status = nvmlDeviceGetComputeRunningProcesses_v3(device_, &count, nullptr);
    EXPECT_TRUE(status == NVML_SUCCESS || status == NVML_ERROR_INSUFFICIENT_SIZE);
    return count;
  }
  nvmlDevice_t device_ = nullptr;
  double now_ = 0;
};

TEST_F(MovingMachine, KeyframesInterpolateAndRepeat) {
  start([](nlohmann::json& gpu) {
    gpu["timeline"] = {{"repeat_every", 40},
                       {"keyframes",
                        {{{"at", 0}, {"utilization", {{"gpu", 0}, {"memory", 0}}}},
                         {{"at", 10}, {"utilization", {{"gpu", 100}, {"memory", 50}}}},
                         {{"at", 20}, {"utilization", {{"gpu", 60}, {"memory", 50}}}}}}};
  });
  // Up to 100 at 10 s, down to 60 at 20 s, back to 0 at the period's end, again.
  for (const auto& [seconds, expected] : std::initializer_list<std::pair<double, unsigned int>>{
           {0, 0}, {5, 50}, {10, 100}, {15, 80}, {20, 60}, {30, 30}, {45, 50}, {90, 100}}) {
    at_seconds(seconds);
    EXPECT_EQ(utilization(), expected) << "at " << seconds << " s";
  }
}

TEST_F(MovingMachine, EnergyIntegratesThePower) {
  start([](nlohmann::json& gpu) {
    gpu["total_energy"] = 1000;
    gpu["timeline"] = {
        {"keyframes",
         {{{"at", 0}, {"power_usage", 100000}}, {{"at", 10}, {"power_usage", 300000}}}}};
  });
  EXPECT_EQ(energy(), 1000U);
  at_seconds(10);  // the ramp's area: 200 W average for 10 s
  EXPECT_EQ(energy(), 1000U + 2000000U);
  at_seconds(15);  // then 300 W held
  EXPECT_EQ(energy(), 1000U + 3500000U);
  unsigned int power = 0;
  EXPECT_EQ(nvmlDeviceGetPowerUsage(device_, &power), NVML_SUCCESS);
  EXPECT_EQ(power, 300000U);
}

TEST_F(MovingMachine, ProcessesAppearAndExitAtTheirTimes) {
  start([](nlohmann::json& gpu) {
    gpu["compute_processes"] = {{{"pid", 10}, {"used_memory", 1}},
                                {{"pid", 11}, {"used_memory", 1}, {"from", 5}, {"until", 8}}};
  });
  EXPECT_EQ(process_count(), 1U);
  at_seconds(5);
  EXPECT_EQ(process_count(), 2U);
  at_seconds(8);
  EXPECT_EQ(process_count(), 1U);
}

TEST_F(MovingMachine, TimedFaultsHoldForTheirWindow) {
  nlohmann::json scenario = test_scenario(2);
  scenario["faults"] = {{{"gpu", 1}, {"from", 60}, {"until", 90}, {"status", 15}},
                        {{"operation", "nvmlDeviceGetFanSpeed"}, {"from", 10}, {"status", 3}}};
  use_scenario(scenario);
  ASSERT_EQ(nvmlInitWithFlags(0), NVML_SUCCESS);
  ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &device_), NVML_SUCCESS);
  unsigned int speed = 0;
  nvmlDevice_t second = nullptr;
  EXPECT_EQ(nvmlDeviceGetFanSpeed(device_, &speed), NVML_SUCCESS);
  at_seconds(10);
  EXPECT_EQ(nvmlDeviceGetFanSpeed(device_, &speed), NVML_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(nvmlDeviceGetHandleByIndex_v2(1, &second), NVML_SUCCESS);
  at_seconds(60);
  EXPECT_EQ(nvmlDeviceGetHandleByIndex_v2(1, &second), NVML_ERROR_GPU_IS_LOST);
  unsigned int temperature = 0;
  EXPECT_EQ(nvmlDeviceGetTemperature(second, NVML_TEMPERATURE_GPU, &temperature),
            NVML_ERROR_GPU_IS_LOST);
  EXPECT_EQ(nvmlDeviceGetTemperature(device_, NVML_TEMPERATURE_GPU, &temperature), NVML_SUCCESS);
  at_seconds(90);
  EXPECT_EQ(nvmlDeviceGetHandleByIndex_v2(1, &second), NVML_SUCCESS);
}

TEST(Track, IntegralIsExactOverRepeatedStraightSegments) {
  const simnvml::Track ramp({{0, 0}, {10, 10}}, 20);  // up for 10 s, back down for 10 s
  EXPECT_DOUBLE_EQ(ramp.integral(10), 50);
  EXPECT_DOUBLE_EQ(ramp.integral(20), 100);
  EXPECT_DOUBLE_EQ(ramp.integral(45), 200 + 12.5);
  EXPECT_DOUBLE_EQ(simnvml::Track(7).integral(3), 21);
}

// --- Scenario files that are not files ---------------------------------------------------

struct OddPathCase {
  const char* name;
  std::string (*make)(const std::string& folder);  // creates it, returns the path
  const char* refusal;
};

void PrintTo(const OddPathCase& c, std::ostream* os) { *os << c.name; }

class OddScenarioPath : public SimulatorTest, public ::testing::WithParamInterface<OddPathCase> {
 protected:
  void TearDown() override {
    unsetenv("SIMNVML_SCENARIO");
    SimulatorTest::TearDown();
  }
};

TEST_P(OddScenarioPath, FailsInitialisationAtOnceSayingWhatItIs) {
  const OddPathCase& c = GetParam();
  char pattern[] = "/tmp/quorvel-odd-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string path = c.make(folder);
  setenv("SIMNVML_SCENARIO", path.c_str(), 1);
  simnvml_reset();
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(nvmlInitWithFlags(NVML_INIT_FLAG_NO_GPUS), NVML_ERROR_UNKNOWN);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "simnvml: scenario " + path + ": refused: " + c.refusal + "\n");
  EXPECT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OddScenarioPath,
    ::testing::Values(
        OddPathCase{"directory", [](const std::string& folder) { return folder; }, "a directory"},
        OddPathCase{"fifo",
                    [](const std::string& folder) {
                      std::string path = folder + "/fifo";
                      mkfifo(path.c_str(), 0600);
                      return path;
                    },
                    "a FIFO"},
        OddPathCase{"device", [](const std::string&) { return std::string("/dev/zero"); },
                    "a device"},
        OddPathCase{"too_large",
                    [](const std::string& folder) {
                      std::string path = folder + "/huge.json";
                      std::ofstream(path).close();
                      truncate(path.c_str(), 16 * 1024 * 1024 + 1);
                      return path;
                    },
                    "too large: more than 16 MiB"}));

}  // namespace
}  // namespace quorvel::testing
