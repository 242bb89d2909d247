#include "nvml_functions.h"

#include <dlfcn.h>

namespace quorvel::monitor {

NvmlFunctions::NvmlFunctions()
    // The library the module was linked against, never a second copy of it.
    : library_(dlopen("libnvidia-ml.so.1", RTLD_NOLOAD | RTLD_LAZY)) {
  if (library_ == nullptr) {
    return;
  }
#define QUORVEL_MONITOR_NVML_LOOKUP(name) \
  name = reinterpret_cast<decltype(name)>(dlsym(library_, #name));
  QUORVEL_MONITOR_NVML_FUNCTIONS(QUORVEL_MONITOR_NVML_LOOKUP)
#undef QUORVEL_MONITOR_NVML_LOOKUP
}

NvmlFunctions::~NvmlFunctions() {
  if (library_ != nullptr) {
    dlclose(library_);
  }
}

}  // namespace quorvel::monitor
