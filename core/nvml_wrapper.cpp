#include "nvml_wrapper.h"

#include <stdexcept>

namespace quorvel {

namespace {
constexpr unsigned int kVersionLength = 80;
}  // namespace

NvmlWrapper::NvmlWrapper(std::int64_t requested_index) {
  check_nvml_status(nvmlInitWithFlags(NVML_INIT_FLAG_NO_GPUS), "Failed to initialize nvml", false);
  // From here on every failure must undo the initialisation above: the destructor
  // only runs for a constructed object, and an unmatched init never goes away.
  try {
    unsigned int count = 0;
    check_nvml_status(nvmlDeviceGetCount_v2(&count), "Failed to get number of gpus", false);
    device_count_ = count;
    // Compared as unsigned, so every negative index falls into all-GPU mode.
    if (static_cast<std::uint64_t>(requested_index) < device_count_) {
      device_index_ = requested_index;
    }
    devices_.reserve(device_index_ >= 0 ? 1 : device_count_);
    query(true);
  } catch (...) {
    nvmlShutdown();
    throw;
  }
}

NvmlWrapper::~NvmlWrapper() {
  try {
    check_nvml_status(nvmlShutdown(), "Failed to shutdown nvml", false);
  } catch (const std::runtime_error&) {
    // Destruction must complete, and the module prints nothing: the failure ends here.
  }
}

void NvmlWrapper::read_versions() {
  check_nvml_status(nvmlSystemGetCudaDriverVersion(&cuda_version_), "Failed to get cuda version",
                    false);
  char text[kVersionLength] = {};
  check_nvml_status(nvmlSystemGetDriverVersion(text, kVersionLength),
                    "Failed to get driver version", false);
  driver_version_ = text_from_buffer(text, kVersionLength);
  check_nvml_status(nvmlSystemGetNVMLVersion(text, kVersionLength), "Failed to get nvml version",
                    false);
  nvml_version_ = text_from_buffer(text, kVersionLength);
}

void NvmlWrapper::query(bool refresh_versions) {
  if (refresh_versions) {
    read_versions();
  }
  timestamp_ = Clock::now();
  devices_.clear();
  if (device_index_ >= 0) {
    devices_.push_back(sample_device(static_cast<std::uint32_t>(device_index_)));
  } else {
    for (std::uint32_t index = 0; index < device_count_; ++index) {
      devices_.push_back(sample_device(index));
    }
  }
}

}  // namespace quorvel
