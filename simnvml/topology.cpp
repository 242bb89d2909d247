// Topology: whether two GPUs reach each other directly, and the CPUs and memory
// nodes near a GPU.
#include <climits>

#include "state.h"

namespace simnvml {
namespace {

constexpr unsigned int kBitsPerWord = sizeof(unsigned long) * CHAR_BIT;

// NVML's sets: one bit per CPU or node in an array of `words` unsigned longs. Members
// past the array are left out, as the driver does.
nvmlReturn_t copy_set(const std::optional<std::vector<unsigned int>>& members, unsigned int words,
                      unsigned long* set) {
  if (set == nullptr || words == 0) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  if (!members) {
    return NVML_ERROR_NOT_SUPPORTED;
  }
  std::fill(set, set + words, 0UL);
  for (const unsigned int member : *members) {
    if (member / kBitsPerWord < words) {
      set[member / kBitsPerWord] |= 1UL << (member % kBitsPerWord);
    }
  }
  return NVML_SUCCESS;
}

nvmlReturn_t affinity(Op op, nvmlDevice_t device, unsigned int words, unsigned long* set,
                      nvmlAffinityScope_t scope,
                      std::optional<std::vector<unsigned int>> Gpu::*of) {
  return device_call(op, device, kAny, [&](const Gpu& gpu, unsigned int) {
    if (scope != NVML_AFFINITY_SCOPE_NODE && scope != NVML_AFFINITY_SCOPE_SOCKET) {
      return NVML_ERROR_INVALID_ARGUMENT;
    }
    // One socket per node here: both scopes give the same set.
    return copy_set(gpu.*of, words, set);
  });
}

}  // namespace
}  // namespace simnvml

using simnvml::Gpu;
using simnvml::Op;

// Two boards reach each other as well as the less capable of the two allows; NVLink
// only when both have links.
SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetP2PStatus(nvmlDevice_t device1, nvmlDevice_t device2,
                                                   nvmlGpuP2PCapsIndex_t p2pIndex,
                                                   nvmlGpuP2PStatus_t* p2pStatus) {
  return simnvml::device_call(
      Op::nvmlDeviceGetP2PStatus, device1, static_cast<int>(p2pIndex),
      [&](const Gpu& gpu, unsigned int index) {
        unsigned int peer_index = 0;
        const Gpu* peer = simnvml::resolve(device2, &peer_index);
        if (peer == nullptr || peer_index == index || p2pStatus == nullptr ||
            static_cast<unsigned int>(p2pIndex) >= NVML_P2P_CAPS_INDEX_UNKNOWN) {
          return NVML_ERROR_INVALID_ARGUMENT;
        }
        if (!gpu.p2p_status || !peer->p2p_status) {
          return NVML_ERROR_NOT_SUPPORTED;
        }
        auto status = static_cast<nvmlGpuP2PStatus_t>(std::max(*gpu.p2p_status, *peer->p2p_status));
        if (p2pIndex == NVML_P2P_CAPS_INDEX_NVLINK && (!gpu.nvlink || !peer->nvlink)) {
          status = NVML_P2P_STATUS_NOT_SUPPORTED;
        }
        *p2pStatus = status;
        return NVML_SUCCESS;
      });
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetMemoryAffinity(nvmlDevice_t device,
                                                        unsigned int nodeSetSize,
                                                        unsigned long* nodeSet,
                                                        nvmlAffinityScope_t scope) {
  return simnvml::affinity(Op::nvmlDeviceGetMemoryAffinity, device, nodeSetSize, nodeSet, scope,
                           &Gpu::memory_affinity);
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetCpuAffinityWithinScope(nvmlDevice_t device,
                                                                unsigned int cpuSetSize,
                                                                unsigned long* cpuSet,
                                                                nvmlAffinityScope_t scope) {
  return simnvml::affinity(Op::nvmlDeviceGetCpuAffinityWithinScope, device, cpuSetSize, cpuSet,
                           scope, &Gpu::cpu_affinity);
}

SIMNVML_EXPORT nvmlReturn_t nvmlDeviceGetCpuAffinity(nvmlDevice_t device, unsigned int cpuSetSize,
                                                     unsigned long* cpuSet) {
  return simnvml::affinity(Op::nvmlDeviceGetCpuAffinity, device, cpuSetSize, cpuSet,
                           NVML_AFFINITY_SCOPE_NODE, &Gpu::cpu_affinity);
}
