#include "clock_event_reasons.h"

#include <array>
#include <utility>

#include "nvml_interface.h"

namespace quorvel::monitor {

namespace {
constexpr std::array<std::pair<std::uint64_t, std::string_view>, 11> kReasons{{
    {nvmlClocksEventReasonGpuIdle, "gpu_idle"},
    {nvmlClocksEventReasonApplicationsClocksSetting, "applications_clocks_setting"},
    {nvmlClocksEventReasonSwPowerCap, "sw_power_cap"},
    {nvmlClocksThrottleReasonHwSlowdown, "hw_slowdown"},
    {nvmlClocksEventReasonSyncBoost, "sync_boost"},
    {nvmlClocksEventReasonSwThermalSlowdown, "sw_thermal_slowdown"},
    {nvmlClocksThrottleReasonHwThermalSlowdown, "hw_thermal_slowdown"},
    {nvmlClocksThrottleReasonHwPowerBrakeSlowdown, "hw_power_brake_slowdown"},
    {nvmlClocksEventReasonDisplayClockSetting, "display_clock_setting"},
    {nvmlClocksEventReasonBoardLimit, "board_limit"},
    {nvmlClocksEventReasonReliability, "reliability"},
}};
}  // namespace

std::vector<std::string_view> clock_event_reason_names(std::uint64_t reasons) {
  std::vector<std::string_view> names;
  for (const auto& [bit, name] : kReasons) {
    if ((reasons & bit) != 0) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace quorvel::monitor
