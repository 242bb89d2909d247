// Critical XID errors, through one NVML event set per monitor.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nvml_functions.h"
#include "records.h"

namespace quorvel::monitor {

// Each event NVML delivers to the set is handed out once: to a drain or to a wait.
class XidEvents {
 public:
  // An empty set when the library has no event calls or refuses one.
  explicit XidEvents(const NvmlFunctions& nvml);
  ~XidEvents();
  XidEvents(const XidEvents&) = delete;
  XidEvents& operator=(const XidEvents&) = delete;
  XidEvents(XidEvents&&) = delete;
  XidEvents& operator=(XidEvents&&) = delete;

  // Registers GPU `index` when it reports critical XID errors. A GPU that cannot
  // be registered now (lost, say) is tried again at each drain.
  void watch(std::uint32_t index);

  // Appends the events that have arrived, without waiting. While a wait is in
  // progress it appends nothing: that wait, or a later drain, takes them.
  void drain(std::vector<Event>& events);

  // The next event, or nothing once `timeout` has passed.
  std::optional<Event> wait(std::chrono::milliseconds timeout);

 private:
  struct Watched {
    nvmlDevice_t device;
    std::uint32_t index;
    std::optional<std::string> uuid;
  };

  // Registers GPU `index`; true when done, or when the GPU never reports XIDs.
  // Called with the mutex held.
  bool try_watch(std::uint32_t index);

  // One call of NVML's wait; an event that is not a watched GPU's XID is dropped.
  // Called with the mutex held.
  std::optional<Event> take(unsigned int timeout_ms, nvmlReturn_t& status);

  const NvmlFunctions& nvml_;
  nvmlEventSet_t set_ = nullptr;
  std::vector<Watched> watched_;          // under the mutex
  std::vector<std::uint32_t> unwatched_;  // under the mutex: to register when they answer
  std::mutex mutex_;
};

}  // namespace quorvel::monitor
