// Identity and lookup: handles by UUID, PCI bus id and serial, the first two PCI
// records, brand, VBIOS, board, infoROM, operation mode, bridges, the memory that
// confidential computing sets apart, and accounting.
#include <algorithm>
#include <cstdio>

#include "state.h"

namespace simnvml {
namespace {

template <typename Reading>
nvmlReturn_t reading_call(Op op, nvmlDevice_t device, Reading reading) {
  return device_call(op, device, kAny, [&](const Gpu& gpu, unsigned int) { return reading(gpu); });
}

// "domain:bus:device.function", or "bus:device.function" in domain 0, as NVML
// accepts them.
std::optional<std::array<unsigned int, 4>> bus_address_of(const std::string& text) {
  const bool has_domain = std::count(text.begin(), text.end(), ':') == 2;
  return pci_address_of(has_domain ? text : "0:" + text);
}

nvmlReturn_t handle_by_bus_id(Op op, const char* bus_id, nvmlDevice_t* device) {
  const auto wanted = bus_id != nullptr ? bus_address_of(bus_id) : std::nullopt;
  return handle_where(op, bus_id, device,
                      [&](const Gpu& gpu) { return wanted && gpu.pci_address == *wanted; });
}

// The fields every PCI record shares; the legacy bus id keeps a four-digit domain.
template <typename Record>
nvmlReturn_t legacy_pci_info(Op op, nvmlDevice_t device, Record* pci) {
  return reading_call(op, device, [&](const Gpu& gpu) {
    if (pci == nullptr) {
      return NVML_ERROR_INVALID_ARGUMENT;
    }
    *pci = Record{};
    const auto& [domain, bus, device_number, function] = gpu.pci_address;
    pci->domain = domain;
    pci->bus = bus;
    pci->device = device_number;
    pci->pciDeviceId = gpu.pci_device_id;
    // NOLINTNEXTLINE(cert-err33-c): cast to void; the check misses it in a template.
    static_cast<void>(std::snprintf(pci->busId, sizeof pci->busId, "%04X:%02X:%02X.%X",
                                    domain & 0xFFFFU, bus, device_number, function));
    if constexpr (std::is_same_v<Record, nvmlPciInfo_v2_t>) {
      pci->pciSubSystemId = gpu.pci_device_id;
    }
    return NVML_SUCCESS;
  });
}

nvmlReturn_t optional_text(const std::optional<std::string>& text, char* buffer,
                           unsigned int length) {
  return text ? copy_text(*text, buffer, length)
              : (buffer == nullptr ? NVML_ERROR_INVALID_ARGUMENT : NVML_ERROR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace simnvml

using simnvml::Gpu;
using simnvml::Op;

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) {
  return simnvml::handle_where(Op::nvmlDeviceGetHandleByUUID, uuid, device,
                               [&](const Gpu& gpu) { return gpu.uuid == uuid; });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char* pciBusId,
                                                             nvmlDevice_t* device) {
  return simnvml::handle_by_bus_id(Op::nvmlDeviceGetHandleByPciBusId_v2, pciBusId, device);
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetHandleByPciBusId(const char* pciBusId,
                                                          nvmlDevice_t* device) {
  return simnvml::handle_by_bus_id(Op::nvmlDeviceGetHandleByPciBusId, pciBusId, device);
}

// A board without a serial is never found by one.
SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetHandleBySerial(const char* serial, nvmlDevice_t* device) {
  return simnvml::handle_where(
      Op::nvmlDeviceGetHandleBySerial, serial, device,
      [&](const Gpu& gpu) { return !gpu.serial.empty() && gpu.serial == serial; });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetPciInfo_v2(nvmlDevice_t device, nvmlPciInfo_v2_t* pci) {
  return simnvml::legacy_pci_info(Op::nvmlDeviceGetPciInfo_v2, device, pci);
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetPciInfo(nvmlDevice_t device, nvmlPciInfo_v1_t* pci) {
  return simnvml::legacy_pci_info(Op::nvmlDeviceGetPciInfo, device, pci);
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetBrand(nvmlDevice_t device, nvmlBrandType_t* type) {
  return simnvml::reading_call(Op::nvmlDeviceGetBrand, device, [&](const Gpu& gpu) {
    return simnvml::copy_reading(gpu.brand, type);
  });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetVbiosVersion(nvmlDevice_t device, char* version,
                                                      unsigned int length) {
  return simnvml::reading_call(Op::nvmlDeviceGetVbiosVersion, device, [&](const Gpu& gpu) {
    return simnvml::optional_text(gpu.vbios_version, version, length);
  });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetBoardId(nvmlDevice_t device, unsigned int* boardId) {
  return simnvml::reading_call(Op::nvmlDeviceGetBoardId, device, [&](const Gpu& gpu) {
    return simnvml::copy_reading(gpu.board_id, boardId);
  });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetMultiGpuBoard(nvmlDevice_t device,
                                                       unsigned int* multiGpuBool) {
  return simnvml::reading_call(Op::nvmlDeviceGetMultiGpuBoard, device, [&](const Gpu& gpu) {
    return simnvml::copy_reading(gpu.multi_gpu_board, multiGpuBool);
  });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetInforomVersion(nvmlDevice_t device,
                                                        nvmlInforomObject_t object, char* version,
                                                        unsigned int length) {
  return simnvml::device_call(
      Op::nvmlDeviceGetInforomVersion, device, static_cast<int>(object),
      [&](const Gpu& gpu, unsigned int) {
        if (static_cast<unsigned int>(object) >= gpu.inforom_versions.size()) {
          return NVML_ERROR_INVALID_ARGUMENT;
        }
        return simnvml::optional_text(gpu.inforom_versions[object], version, length);
      });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetInforomImageVersion(nvmlDevice_t device, char* version,
                                                             unsigned int length) {
  return simnvml::reading_call(Op::nvmlDeviceGetInforomImageVersion, device, [&](const Gpu& gpu) {
    return simnvml::optional_text(gpu.inforom_image, version, length);
  });
}

// The mode cannot change here, so the pending mode is the current one.
SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetGpuOperationMode(nvmlDevice_t device,
                                                          nvmlGpuOperationMode_t* current,
                                                          nvmlGpuOperationMode_t* pending) {
  return simnvml::reading_call(Op::nvmlDeviceGetGpuOperationMode, device, [&](const Gpu& gpu) {
    if (pending == nullptr) {
      return NVML_ERROR_INVALID_ARGUMENT;
    }
    const nvmlReturn_t status = simnvml::copy_reading(gpu.gpu_operation_mode, current);
    if (status == NVML_SUCCESS) {
      *pending = *current;
    }
    return status;
  });
}

SIMNVML_EXPORT nvmlReturn_t
nvmlDeviceGetBridgeChipInfo(nvmlDevice_t device, nvmlBridgeChipHierarchy_t* bridgeHierarchy) {
  return simnvml::reading_call(Op::nvmlDeviceGetBridgeChipInfo, device, [&](const Gpu& gpu) {
    if (bridgeHierarchy == nullptr) {
      return NVML_ERROR_INVALID_ARGUMENT;
    }
    if (!gpu.bridge_chips) {
      return NVML_ERROR_NOT_SUPPORTED;
    }
    *bridgeHierarchy = nvmlBridgeChipHierarchy_t{};
    bridgeHierarchy->bridgeCount = static_cast<unsigned char>(gpu.bridge_chips->size());
    std::copy(gpu.bridge_chips->begin(), gpu.bridge_chips->end(),
              std::begin(bridgeHierarchy->bridgeChipInfo));
    return NVML_SUCCESS;
  });
}

SIMNVML_EXPORT nvmlReturn_t
nvmlDeviceGetConfComputeMemSizeInfo(nvmlDevice_t device, nvmlConfComputeMemSizeInfo_t* memInfo) {
  return simnvml::reading_call(
      Op::nvmlDeviceGetConfComputeMemSizeInfo, device,
      [&](const Gpu& gpu) { return simnvml::copy_reading(gpu.conf_compute_memory, memInfo); });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetAccountingMode(nvmlDevice_t device,
                                                        nvmlEnableState_t* mode) {
  return simnvml::reading_call(Op::nvmlDeviceGetAccountingMode, device, [&](const Gpu& gpu) {
    return simnvml::copy_reading(gpu.accounting_mode, mode);
  });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetAccountingBufferSize(nvmlDevice_t device,
                                                              unsigned int* bufferSize) {
  return simnvml::reading_call(Op::nvmlDeviceGetAccountingBufferSize, device, [&](const Gpu& gpu) {
    return simnvml::copy_reading(gpu.accounting_buffer_size, bufferSize);
  });
}
