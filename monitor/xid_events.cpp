#include "xid_events.h"

#include <algorithm>
#include <array>
#include <limits>
#include <thread>
#include <utility>

namespace quorvel::monitor {

namespace {
// A drain ends after this many events, so a GPU that floods cannot hold a sample.
constexpr int kMostPerDrain = 1024;
}  // namespace

XidEvents::XidEvents(const NvmlFunctions& nvml) : nvml_(nvml) {
  if (nvml.nvmlEventSetCreate == nullptr || nvml.nvmlEventSetWait_v2 == nullptr ||
      nvml.nvmlEventSetFree == nullptr || nvml.nvmlDeviceRegisterEvents == nullptr ||
      nvml.nvmlDeviceGetSupportedEventTypes == nullptr ||
      nvml.nvmlEventSetCreate(&set_) != NVML_SUCCESS) {
    set_ = nullptr;
  }
}

XidEvents::~XidEvents() {
  if (set_ != nullptr) {
    nvml_.nvmlEventSetFree(set_);
  }
}

void XidEvents::watch(std::uint32_t index) {
  const std::lock_guard lock(mutex_);
  if (!try_watch(index)) {
    unwatched_.push_back(index);
  }
}

bool XidEvents::try_watch(std::uint32_t index) {
  if (set_ == nullptr) {
    return true;
  }
  nvmlDevice_t device = nullptr;
  if (nvmlDeviceGetHandleByIndex_v2(index, &device) != NVML_SUCCESS) {
    return false;
  }
  unsigned long long supported = 0;
  nvmlReturn_t status = nvml_.nvmlDeviceGetSupportedEventTypes(device, &supported);
  if (status == NVML_SUCCESS && (supported & nvmlEventTypeXidCriticalError) == 0) {
    return true;  // it never reports them
  }
  if (status == NVML_SUCCESS) {
    status = nvml_.nvmlDeviceRegisterEvents(device, nvmlEventTypeXidCriticalError, set_);
  }
  if (status != NVML_SUCCESS) {
    return status == NVML_ERROR_NOT_SUPPORTED;
  }
  Watched watched{device, index, std::nullopt};
  std::array<char, NVML_DEVICE_UUID_BUFFER_SIZE> uuid{};
  if (nvml_.nvmlDeviceGetUUID != nullptr &&
      nvml_.nvmlDeviceGetUUID(device, uuid.data(), uuid.size()) == NVML_SUCCESS) {
    watched.uuid = text_from_buffer(uuid.data(), uuid.size());
  }
  watched_.push_back(std::move(watched));
  return true;
}

std::optional<Event> XidEvents::take(unsigned int timeout_ms, nvmlReturn_t& status) {
  nvmlEventData_t data{};
  status = nvml_.nvmlEventSetWait_v2(set_, &data, timeout_ms);
  if (status != NVML_SUCCESS || (data.eventType & nvmlEventTypeXidCriticalError) == 0) {
    return std::nullopt;
  }
  const auto watched = std::find_if(watched_.begin(), watched_.end(),
                                    [&](const Watched& gpu) { return gpu.device == data.device; });
  if (watched == watched_.end()) {
    return std::nullopt;
  }
  return Event{watched->index, watched->uuid, data.eventData, Clock::now()};
}

void XidEvents::drain(std::vector<Event>& events) {
  const std::unique_lock lock(mutex_, std::try_to_lock);
  if (set_ == nullptr || !lock.owns_lock()) {
    return;
  }
  // GPUs that could not be registered when they were lost may be back.
  unwatched_.erase(std::remove_if(unwatched_.begin(), unwatched_.end(),
                                  [this](std::uint32_t index) { return try_watch(index); }),
                   unwatched_.end());
  if (watched_.empty()) {
    return;
  }
  nvmlReturn_t status = NVML_SUCCESS;
  for (int taken = 0; taken < kMostPerDrain && status == NVML_SUCCESS; ++taken) {
    if (auto event = take(0, status)) {
      events.push_back(std::move(*event));
    }
  }
}

std::optional<Event> XidEvents::wait(std::chrono::milliseconds timeout) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = Steady::now() + timeout;
  std::unique_lock lock(mutex_);
  if (set_ == nullptr || watched_.empty()) {
    lock.unlock();
    std::this_thread::sleep_until(deadline);  // nothing can arrive: the whole wait, as asked
    return std::nullopt;
  }
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    const auto left_ms = static_cast<unsigned int>(std::clamp<std::chrono::milliseconds::rep>(
        left.count(), 0, std::numeric_limits<unsigned int>::max()));
    nvmlReturn_t status = NVML_SUCCESS;
    if (auto event = take(left_ms, status)) {
      return event;
    }
    // Another kind of event, or one of a GPU we do not watch: wait on for the rest.
    if (status != NVML_SUCCESS || left_ms == 0) {
      return std::nullopt;
    }
  }
}

}  // namespace quorvel::monitor
