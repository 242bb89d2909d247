// NVLink: the links a board has, whether each is up, their version, and the data
// each has moved, counted since the simulation started.
#include "state.h"

namespace simnvml {
namespace {

// A link of the board's, or "not supported" for a board or link without NVLink.
template <typename Body>
nvmlReturn_t link_call(Op op, nvmlDevice_t device, unsigned int link, Body body) {
  return device_call(op, device, static_cast<int>(link), [&](const Gpu& gpu, unsigned int) {
    if (link >= NVML_NVLINK_MAX_LINKS) {
      return NVML_ERROR_INVALID_ARGUMENT;
    }
    if (!gpu.nvlink || link >= gpu.nvlink->links) {
      return NVML_ERROR_NOT_SUPPORTED;
    }
    return body(*gpu.nvlink);
  });
}

// KiB moved at `rate` KiB/s since time 0; a link that is down moves nothing.
unsigned long long moved(const NvLink& nvlink, unsigned int link, unsigned long long rate) {
  return nvlink.active[link]
             ? static_cast<unsigned long long>(static_cast<double>(rate) * now_seconds())
             : 0;
}

}  // namespace

bool nvlink_field(const Gpu& gpu, nvmlFieldValue_t& field) {
  const unsigned int id = field.fieldId;
  if (id == NVML_FI_DEV_NVLINK_LINK_COUNT) {
    field.valueType = NVML_VALUE_TYPE_UNSIGNED_INT;
    field.nvmlReturn = copy_reading(gpu.nvlink ? std::optional(gpu.nvlink->links) : std::nullopt,
                                    &field.value.uiVal);
    return true;
  }
  if (id < NVML_FI_DEV_NVLINK_THROUGHPUT_DATA_TX || id > NVML_FI_DEV_NVLINK_THROUGHPUT_RAW_RX) {
    return false;
  }
  // The link is the field's scope; data and protocol overhead together run a
  // sixteenth above the data alone.
  field.valueType = NVML_VALUE_TYPE_UNSIGNED_LONG_LONG;
  if (!gpu.nvlink || field.scopeId >= gpu.nvlink->links) {
    field.nvmlReturn = NVML_ERROR_NOT_SUPPORTED;
    return true;
  }
  const bool transmitted =
      id == NVML_FI_DEV_NVLINK_THROUGHPUT_DATA_TX || id == NVML_FI_DEV_NVLINK_THROUGHPUT_RAW_TX;
  const unsigned long long data =
      moved(*gpu.nvlink, field.scopeId,
            transmitted ? gpu.nvlink->tx_kib_per_s : gpu.nvlink->rx_kib_per_s);
  const bool raw =
      id == NVML_FI_DEV_NVLINK_THROUGHPUT_RAW_TX || id == NVML_FI_DEV_NVLINK_THROUGHPUT_RAW_RX;
  field.value.ullVal = raw ? data + data / 16 : data;
  field.nvmlReturn = NVML_SUCCESS;
  return true;
}

}  // namespace simnvml

using simnvml::NvLink;
using simnvml::Op;

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetNvLinkState(nvmlDevice_t device, unsigned int link,
                                                     nvmlEnableState_t* isActive) {
  return simnvml::link_call(Op::nvmlDeviceGetNvLinkState, device, link, [&](const NvLink& nvlink) {
    if (isActive == nullptr) {
      return NVML_ERROR_INVALID_ARGUMENT;
    }
    *isActive = nvlink.active[link] ? NVML_FEATURE_ENABLED : NVML_FEATURE_DISABLED;
    return NVML_SUCCESS;
  });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetNvLinkVersion(nvmlDevice_t device, unsigned int link,
                                                       unsigned int* version) {
  return simnvml::link_call(Op::nvmlDeviceGetNvLinkVersion, device, link,
                            [&](const NvLink& nvlink) {
                              return simnvml::copy_reading(std::optional(nvlink.version), version);
                            });
}
