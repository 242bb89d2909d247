// Feeds arbitrary bytes to the simulator's scenario parser: it must accept or
// reject each document with a ScenarioError, never crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    simnvml::parse_scenario(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const simnvml::ScenarioError&) {
    // Rejected with a message: what a bad document should get.
  }
  return 0;
}
