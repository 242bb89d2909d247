// Names for the bits of NVML's clock event (throttle) reasons.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::monitor {

// The names of the bits set in `reasons`, lowest bit first, for instance
// "sw_power_cap"; bits NVML has not defined are left out.
std::vector<std::string_view> clock_event_reason_names(std::uint64_t reasons);

}  // namespace quorvel::monitor
