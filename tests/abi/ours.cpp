// The facts of our own declarations.
#include "nvml_interface.h"

#include "nvml_facts.h"

nvml_abi::Facts our_facts() {
#include "collect_facts.inc"
}
