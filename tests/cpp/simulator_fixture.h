// Shared set-up for tests that run the core against the simulated NVML.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "device_snapshot.h"
#include "simnvml.h"

namespace quorvel::testing {

// A GPU whose readings all differ from each other and from other GPUs', so a
// reading stored in the wrong field or taken from the wrong GPU shows.
inline nlohmann::json test_gpu(unsigned int index) {
  // GPU 0 gets readings 103 to 112 and GPU 1 gets 203 to 212. The offsets stay below 100, so the
  // ranges of two GPUs never meet; a new reading needs an unused offset under 100.
  const unsigned int base = 100 * (index + 1);
  // Gives three separate bands: GPU use 1 to 30, memory use 31 to 60 and fan speed 61 to 90. They
  // repeat from GPU 30 on, which has the same percentages as GPU 0.
  const unsigned int percent = index % 30;  // percentages stay within 100
  // Free and used add up to total for each index, which is why total grows by 2 per GPU and the
  // other two by 1.
  return {
      {"name", "Test GPU " + std::to_string(index)},
      {"memory",
       {{"total", 80000000000ULL + 2 * index},
        {"free", 50000000000ULL + index},
        {"used", 30000000000ULL + index}}},
      {"utilization", {{"gpu", percent + 1}, {"memory", percent + 31}}},
      {"clocks",
       {{"graphics", base + 3}, {"sm", base + 4}, {"memory", base + 5}, {"video", base + 6}}},
      {"power_usage", base + 7},
      {"power_limit", base + 8},
      {"total_energy", 5000000000ULL + base + 9},
      {"temperature", base + 10},
      {"shutdown_temperature", base + 11},
      {"slowdown_temperature", base + 12},
      {"fan_speed", percent + 61},
  };
}

// With a count of 0, "gpus" is still an empty array, because it is created explicitly and not by
// the first push_back.
inline nlohmann::json test_scenario(unsigned int gpu_count) {
  nlohmann::json scenario = {{"cuda_version", 12020},
                             {"driver_version", "535.154.05"},
                             {"nvml_version", "12.535.154.05"},
                             {"gpus", nlohmann::json::array()}};
  for (unsigned int i = 0; i < gpu_count; ++i) {
    scenario["gpus"].push_back(test_gpu(i));
  }
  return scenario;
}

class SimulatorTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, though TearDown still runs.
  void SetUp() override {
    simnvml_reset();
    simnvml_advance_ms(0);  // time stands still: the energy counter keeps its figure
    ASSERT_EQ(simnvml_init_count(), 0) << "an earlier test left NVML initialised";
  }
  // Runs after the locals of the test body are destroyed, so a sampler declared there has already
  // gone when the count is read.
  void TearDown() override {
    simnvml_clear_faults();
    EXPECT_EQ(simnvml_init_count(), 0) << "an initialisation was not matched by a shutdown";
  }

  // A failed ASSERT leaves only this helper, not the calling test. Call it before building a
  // sampler, whose constructor already takes a sample.
  static void use_scenario(const nlohmann::json& scenario) {
    ASSERT_EQ(simnvml_set_scenario(scenario.dump().c_str()), 0) << simnvml_last_error();
  }
  // Takes the status second so that the narrower selectors can be left out; the simulator call
  // wants it last.
  static void fail(const char* operation, int status, int gpu = -1, int argument = -1,
                   unsigned int nth = 0) {
    ASSERT_EQ(simnvml_inject_fault(operation, gpu, argument, nth, status), 0) << operation;
  }
};

// Field-by-field equality of two snapshots, for readable failures.
inline void expect_same_readings(const DeviceSnapshot& actual, const DeviceSnapshot& expected) {
  EXPECT_EQ(actual.name, expected.name);
  EXPECT_EQ(actual.utilization.gpu, expected.utilization.gpu);
  EXPECT_EQ(actual.utilization.memory, expected.utilization.memory);
  EXPECT_EQ(actual.memory_info.total, expected.memory_info.total);
  EXPECT_EQ(actual.memory_info.free, expected.memory_info.free);
  EXPECT_EQ(actual.memory_info.used, expected.memory_info.used);
  EXPECT_EQ(actual.graphics_clock, expected.graphics_clock);
  EXPECT_EQ(actual.sm_clock, expected.sm_clock);
  EXPECT_EQ(actual.memory_clock, expected.memory_clock);
  EXPECT_EQ(actual.video_clock, expected.video_clock);
  EXPECT_EQ(actual.power_usage, expected.power_usage);
  EXPECT_EQ(actual.power_limit, expected.power_limit);
  EXPECT_EQ(actual.total_energy, expected.total_energy);
  EXPECT_EQ(actual.temperature, expected.temperature);
  EXPECT_EQ(actual.shutdown_temperature, expected.shutdown_temperature);
  EXPECT_EQ(actual.slowdown_temperature, expected.slowdown_temperature);
  EXPECT_EQ(actual.fan_speed, expected.fan_speed);
  // Process lists are compared by length alone, so differing pids or memory figures pass here.
  EXPECT_EQ(actual.compute_procs.size(), expected.compute_procs.size());
  EXPECT_EQ(actual.graphics_procs.size(), expected.graphics_procs.size());
}

}  // namespace quorvel::testing
