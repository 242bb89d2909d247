// The facts of our own declarations.
#include "nvml_facts.h"
#include "nvml_interface.h"

#define LAYOUT(ours, nvidias) ours

nvml_abi::Facts nvml_abi::our_facts() {
#include "collect_facts.inc"
}
