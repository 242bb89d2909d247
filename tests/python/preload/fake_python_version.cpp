// Preloaded into a test interpreter: reports the version text the test chooses,
// so the module's import-time version check can be driven from outside.
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) const char* Py_GetVersion(void) {
  const char* version = std::getenv("QUORVEL_TEST_PYTHON_VERSION");
  return version != nullptr ? version : "3.11.0";
}
