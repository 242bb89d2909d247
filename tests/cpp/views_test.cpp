/*
 * Checks the functions that turn a sampler's stored snapshots into per-GPU maps, lists and version
 * strings. Each test loads a JSON scenario into the simulator, builds an NvmlWrapper, which
 * samples at once, and compares the views with figures worked out from the scenario. The scenario
 * must therefore be complete before the wrapper is built. Parameterised suites cover the power and
 * CUDA version arithmetic at its limits. The last test resets the simulator's call counters to
 * show that views read the stored sample alone.
 */
#include "views.h"

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "simulator_fixture.h"

namespace quorvel::testing {
namespace {

// Reads the static key array, so no map instance is needed. The order is kept, which lets one
// comparison check both the names and their order.
template <typename Map>
std::vector<std::string> keys_of() {
  return {Map::keys.begin(), Map::keys.end()};
}

// --- Reading maps --------------------------------------------------------------------

TEST_F(SimulatorTest, ReadingMapsCarryEachFieldUnderItsKeyInBytewiseOrder) {
  use_scenario(test_scenario(2));
  NvmlWrapper sampler(-1);
  // Guards the [1] lookups below: with fewer than two entries they would read past the end.
  ASSERT_EQ(get_utilizations(sampler).size(), 2U);
  // test_gpu(1) numbers its readings 203, 204, ... in DeviceSnapshot order, and its
  // percentages 2, 32 and 62.
  EXPECT_EQ(keys_of<UtilizationMap>(), (std::vector<std::string>{"gpu", "memory"}));
  // Values sit at the positions of their keys, so a change in key order must move the figures here
  // too.
  EXPECT_EQ(get_utilizations(sampler)[1].values, (std::array<std::uint32_t, 2>{2, 32}));

  EXPECT_EQ(keys_of<MemoryMap>(), (std::vector<std::string>{"free", "total", "used"}));
  EXPECT_EQ(get_memories(sampler)[1].values,
            (std::array<std::uint64_t, 3>{50000000001ULL, 80000000002ULL, 30000000001ULL}));

  EXPECT_EQ(keys_of<ClockMap>(), (std::vector<std::string>{"graphics", "memory", "sm", "video"}));
  // Memory sorts before sm, so 205 comes before 204 although the scenario numbers sm first.
  EXPECT_EQ(get_clocks(sampler)[1].values, (std::array<std::uint32_t, 4>{203, 205, 204, 206}));

  EXPECT_EQ(keys_of<PowerMap>(), (std::vector<std::string>{"energy", "limit", "usage"}));
  // The expected side does the same multiplication, so the two doubles can be compared exactly.
  EXPECT_EQ(get_powers(sampler)[1].at("usage"), 207 * 0.001);
  EXPECT_EQ(get_powers(sampler)[1].at("limit"), 208 * 0.001);

  EXPECT_EQ(keys_of<TemperatureMap>(),
            (std::vector<std::string>{"board", "thresh_shutdown", "thresh_slowdown"}));
  EXPECT_EQ(get_temperatures(sampler)[1].values, (std::array<std::uint32_t, 3>{210, 211, 212}));

  EXPECT_EQ(keys_of<FanSpeedMap>(), std::vector<std::string>{"speed"});
  EXPECT_EQ(get_fan_speeds(sampler)[1].at("speed"), 62U);

  EXPECT_EQ(get_gpu_names(sampler), (std::vector<std::string>{"Test GPU 0", "Test GPU 1"}));
  // "board" is a key of TemperatureMap but not of FanSpeedMap, so at() has to throw and not fall
  // back to a default.
  EXPECT_THROW(get_fan_speeds(sampler)[0].at("board"), std::out_of_range);
}

// Raw readings in milliwatts and millijoules, with the doubles the view must return after scaling.
struct PowerCase {
  std::uint32_t usage;
  std::uint64_t energy;
  double expected_usage;
  double expected_energy;
};

// GoogleTest finds this by argument-dependent lookup when it prints a failing parameter, so it
// must stay in the namespace of PowerCase.
void PrintTo(const PowerCase& c, std::ostream* os) {
  *os << c.usage << " mW, " << c.energy << " mJ";
}

// WithParamInterface adds only GetParam. TestWithParam would bring in a second Test base beside
// the one from SimulatorTest.
class PowerConversion : public SimulatorTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerConversion, MultipliesByOneThousandth) {
  const PowerCase& c = GetParam();
  nlohmann::json scenario = test_scenario(1);
  // Overwrites the defaults before use_scenario, which serialises the document; later edits would
  // not reach the simulator.
  scenario["gpus"][0]["power_usage"] = c.usage;
  scenario["gpus"][0]["total_energy"] = c.energy;
  use_scenario(scenario);
  NvmlWrapper sampler(0);
  const PowerMap power = get_powers(sampler).at(0);
  EXPECT_EQ(power.at("usage"), c.expected_usage);  // exact: the product, not the quotient
  EXPECT_EQ(power.at("energy"), c.expected_energy);
}

// The large cases catch signed or narrowed readings: 2^63 would turn negative as a signed 64-bit
// value, and so would the largest 32-bit usage as a signed 32-bit one. The largest energy, 2^64 -
// 1, rounds to 2^64 when it becomes a double.
INSTANTIATE_TEST_SUITE_P(
    Values, PowerConversion,
    ::testing::Values(PowerCase{250000, 123456, 250.0, 123.456},
                      // 9 / 1000 would give 0.009; the product is one ulp above it.
                      PowerCase{9, 0, 0.009000000000000001, 0.0},
                      PowerCase{0, std::numeric_limits<std::uint64_t>::max(), 0.0,
                                1.844674407370955e+16},
                      PowerCase{std::numeric_limits<std::uint32_t>::max(), std::uint64_t{1} << 63,
                                4294967.295, 9223372036854776.0}));

// --- CUDA version ------------------------------------------------------------------

struct CudaCase {
  int encoded;
  const char* text;
};

void PrintTo(const CudaCase& c, std::ostream* os) { *os << c.encoded; }

class CudaVersion : public SimulatorTest, public ::testing::WithParamInterface<CudaCase> {};

// No GPU is needed, since the version belongs to the system and not to a device.
TEST_P(CudaVersion, IsMajorDotMinorInSignedArithmetic) {
  nlohmann::json scenario = test_scenario(0);
  scenario["cuda_version"] = GetParam().encoded;
  use_scenario(scenario);
  NvmlWrapper sampler(-1);
  EXPECT_EQ(get_cuda_version(sampler), GetParam().text);
}

// Major is the value / 1000 and minor is the remainder / 10, both truncated towards zero. So 12100
// leaves 100 and gives minor 10, 999 gives 0 and 99, and the smallest int, -2147483648, gives
// -2147483 and -648 / 10 = -64. Both parts keep their sign.
INSTANTIATE_TEST_SUITE_P(
    Encodings, CudaVersion,
    ::testing::Values(CudaCase{12020, "12.2"}, CudaCase{11080, "11.8"}, CudaCase{11000, "11.0"},
                      CudaCase{12100, "12.10"}, CudaCase{0, "0.0"}, CudaCase{999, "0.99"},
                      CudaCase{-12020, "-12.-2"},
                      CudaCase{std::numeric_limits<int>::min(), "-2147483.-64"}));

// --- Process tuples -------------------------------------------------------------------

TEST_F(SimulatorTest, ProcessTuplesReadMemoryAsSigned) {
  nlohmann::json scenario = test_scenario(2);
  const std::uint64_t total = std::numeric_limits<std::uint64_t>::max();
  // Raised to match, so that no process claims more memory than its GPU has.
  scenario["gpus"][1]["memory"]["total"] = total;
  // Both entries share pid 1, and the size check below expects two tuples: equal pids are not
  // merged.
  scenario["gpus"][1]["compute_processes"] = {
      {{"pid", 1}, {"used_memory", total}},
      {{"pid", 1}, {"used_memory", std::uint64_t{std::numeric_limits<std::int64_t>::max()}}}};
  // The explicit array keeps a single process inside a list; a plain brace list of one element can
  // collapse into the object itself.
  scenario["gpus"][1]["graphics_processes"] =
      nlohmann::json::array({{{"pid", 1}, {"used_memory", 5}}});
  use_scenario(scenario);
  NvmlWrapper sampler(-1);

  const auto compute = get_compute_procs(sampler);
  ASSERT_EQ(compute.size(), 2U);
  EXPECT_TRUE(compute[0].empty()) << "a GPU without processes keeps its place";
  ASSERT_EQ(compute[1].size(), 2U);
  EXPECT_EQ(std::get<1>(compute[1][0]), 1U);
  // All 64 bits set reads as -1 once signed, while the largest signed value in the next entry
  // comes through unchanged.
  EXPECT_EQ(std::get<2>(compute[1][0]), -1);
  EXPECT_EQ(std::get<2>(compute[1][1]), std::numeric_limits<std::int64_t>::max());
  // The scenario gives no command text, so the expected text comes from the sampler's own
  // snapshot.
  EXPECT_EQ(std::get<0>(compute[1][0]), sampler.devices()[1].compute_procs[0].command);

  const auto graphics = get_graphics_procs(sampler);
  ASSERT_EQ(graphics.size(), 2U);
  ASSERT_EQ(graphics[1].size(), 1U);
  EXPECT_EQ(std::get<2>(graphics[1][0]), 5);
}

// --- Empty and partial samples ---------------------------------------------------------

TEST_F(SimulatorTest, EmptySampleGivesEmptyListsAndStillTheVersions) {
  use_scenario(test_scenario(0));
  NvmlWrapper sampler(-1);
  EXPECT_TRUE(get_gpu_names(sampler).empty());
  EXPECT_TRUE(get_utilizations(sampler).empty());
  EXPECT_TRUE(get_memories(sampler).empty());
  EXPECT_TRUE(get_clocks(sampler).empty());
  EXPECT_TRUE(get_powers(sampler).empty());
  EXPECT_TRUE(get_temperatures(sampler).empty());
  EXPECT_TRUE(get_fan_speeds(sampler).empty());
  EXPECT_TRUE(get_compute_procs(sampler).empty());
  EXPECT_TRUE(get_graphics_procs(sampler).empty());
  EXPECT_EQ(get_cuda_version(sampler), "12.2");
  EXPECT_EQ(get_driver_version(sampler), "535.154.05");
  EXPECT_EQ(get_nvml_version(sampler), "12.535.154.05");
  EXPECT_EQ(get_timestamp(sampler), sampler.timestamp());
}

TEST_F(SimulatorTest, ViewsShowAPartialSampleAndNeverCallNvml) {
  use_scenario(test_scenario(3));
  NvmlWrapper sampler(-1);
  // Injected after the constructor has sampled all three GPUs, so only the next query fails. It
  // stops at GPU 2 and leaves the snapshots of GPUs 0 and 1.
  fail("nvmlDeviceGetName", NVML_ERROR_GPU_IS_LOST, 2);
  EXPECT_THROW(sampler.query(false), std::runtime_error);
  simnvml_reset();  // counters from zero; the sample stays

  EXPECT_EQ(get_gpu_names(sampler), (std::vector<std::string>{"Test GPU 0", "Test GPU 1"}));
  EXPECT_EQ(get_clocks(sampler).size(), 2U);
  EXPECT_EQ(get_compute_procs(sampler).size(), 2U);
  // Results are dropped from here on; these calls matter only for the counts checked below.
  get_utilizations(sampler);
  get_memories(sampler);
  get_powers(sampler);
  get_temperatures(sampler);
  get_fan_speeds(sampler);
  get_graphics_procs(sampler);
  get_cuda_version(sampler);
  get_driver_version(sampler);
  get_nvml_version(sampler);
  get_timestamp(sampler);
  for (const char* operation :
       {"nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetName", "nvmlDeviceGetMemoryInfo",
        "nvmlSystemGetCudaDriverVersion", "nvmlDeviceGetComputeRunningProcesses_v3"}) {
    EXPECT_EQ(simnvml_call_count(operation), 0U) << operation;
  }
}

}  // namespace
}  // namespace quorvel::testing
