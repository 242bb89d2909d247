#include "nvml_interface.h"

#include <stdexcept>
#include <string>

namespace quorvel {

void throw_nvml_error(nvmlReturn_t status, const char* context) {
  std::string message(context);
  message += ": ";
  message += nvmlErrorString(status);
  throw std::runtime_error(message);
}

}  // namespace quorvel
