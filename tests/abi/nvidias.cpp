// The facts of NVIDIA's header, with every versioned function under its own name.
#define NVML_NO_UNVERSIONED_FUNC_DEFS
#include <nvml.h>

#include "nvml_facts.h"

#define LAYOUT(ours, nvidias) nvidias

nvml_abi::Facts nvml_abi::nvidias_facts() {
#include "collect_facts.inc"
}
