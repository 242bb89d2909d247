#include "scenario_reading.h"

#include <cmath>

namespace simnvml::scenario_reader {

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ScenarioError(where + ": " + what);
}

const json& object_at(const json& value, const std::string& where,
                      std::initializer_list<const char*> allowed) {
  if (!value.is_object()) {
    fail(where, "expected an object");
  }
  for (const auto& item : value.items()) {
    bool known = false;
    for (const char* key : allowed) {
      known = known || item.key() == key;
    }
    if (!known) {
      fail(where, "unknown key \"" + item.key() + "\"");
    }
  }
  // Callers pass the document's own values, which outlive the reading.
  // NOLINTNEXTLINE(bugprone-return-const-ref-from-parameter)
  return value;
}

const json& array_at(const json& value, const std::string& where, std::size_t limit,
                     const char* things) {
  if (!value.is_array()) {
    fail(where, "expected an array");
  }
  if (value.size() > limit) {
    fail(where, "more than " + std::to_string(limit) + " " + things);
  }
  // NOLINTNEXTLINE(bugprone-return-const-ref-from-parameter): as object_at.
  return value;
}

double seconds_at(const json& value, const std::string& where) {
  if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0) {
    fail(where, "expected a finite number of seconds, not negative");
  }
  return value.get<double>();
}

std::string string_at(const json& value, const std::string& where, std::size_t buffer) {
  if (!value.is_string()) {
    fail(where, "expected a string");
  }
  auto text = value.get<std::string>();
  if (text.size() >= buffer || text.find('\0') != std::string::npos) {
    fail(where,
         "longer than NVML's " + std::to_string(buffer) + "-byte buffer allows, or has a NUL");
  }
  return text;
}

const json& required(const json& object, const char* key, const std::string& where) {
  const auto found = object.find(key);
  if (found == object.end()) {
    fail(where, std::string("missing \"") + key + "\"");
  }
  return *found;
}

std::optional<std::string> board_text(const json& object, const char* key, const std::string& where,
                                      std::optional<std::string> usual, std::size_t buffer) {
  return board_value<std::string>(
      object, key, where, std::move(usual),
      [buffer](const json& value, const std::string& at) { return string_at(value, at, buffer); });
}

// The four clocks of `key`, by nvmlClockType_t; each left out is not supported.
std::array<std::optional<unsigned int>, 4> clocks_at(const json& object, const char* key,
                                                     const std::string& where) {
  std::array<std::optional<unsigned int>, 4> clocks;
  const auto found = object.find(key);
  if (found == object.end()) {
    return clocks;
  }
  const std::string clocks_where = where + "." + key;
  object_at(*found, clocks_where, {"graphics", "sm", "memory", "video"});
  clocks[NVML_CLOCK_GRAPHICS] = optional_unsigned<unsigned int>(*found, "graphics", clocks_where);
  clocks[NVML_CLOCK_SM] = optional_unsigned<unsigned int>(*found, "sm", clocks_where);
  clocks[NVML_CLOCK_MEM] = optional_unsigned<unsigned int>(*found, "memory", clocks_where);
  clocks[NVML_CLOCK_VIDEO] = optional_unsigned<unsigned int>(*found, "video", clocks_where);
  return clocks;
}

}  // namespace simnvml::scenario_reader
