// Reading a scenario's JSON: each helper checks one value and, when it is wrong,
// throws ScenarioError naming where it is ("scenario.gpus[0].memory.total").
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "scenario.h"

namespace simnvml::scenario_reader {

using nlohmann::json;

constexpr unsigned int kPercent = 100;

[[noreturn]] void fail(const std::string& where, const std::string& what);

// The object itself; any key not in `allowed` is an error.
const json& object_at(const json& value, const std::string& where,
                      std::initializer_list<const char*> allowed);

const json& array_at(const json& value, const std::string& where, std::size_t limit,
                     const char* things);

template <typename T>
T unsigned_at(const json& value, const std::string& where,
              unsigned long long limit = std::numeric_limits<T>::max()) {
  if (!value.is_number_unsigned()) {
    fail(where, "expected a non-negative integer");
  }
  const auto number = value.get<unsigned long long>();
  if (number > limit) {
    fail(where, "above " + std::to_string(limit));
  }
  return static_cast<T>(number);
}

template <typename T>
std::optional<T> optional_unsigned(const json& object, const char* key, const std::string& where,
                                   unsigned long long limit = std::numeric_limits<T>::max()) {
  const auto found = object.find(key);
  if (found == object.end()) {
    return std::nullopt;
  }
  return unsigned_at<T>(*found, where + "." + key, limit);
}

double seconds_at(const json& value, const std::string& where);

// A string that fits NVML's buffer of `buffer` bytes with its NUL.
std::string string_at(const json& value, const std::string& where, std::size_t buffer);

const json& required(const json& object, const char* key, const std::string& where);

// The four clocks of `key`, by nvmlClockType_t; each left out is not supported.
std::array<std::optional<unsigned int>, 4> clocks_at(const json& object, const char* key,
                                                     const std::string& where);

// A board or health key: left out, what this GPU usually has; null, not supported.
template <typename T, typename Parse>
std::optional<T> board_value(const json& object, const char* key, const std::string& where,
                             std::optional<T> usual, Parse parse) {
  const auto found = object.find(key);
  if (found == object.end()) {
    return usual;
  }
  if (found->is_null()) {
    return std::nullopt;
  }
  return parse(*found, where + "." + key);
}

template <typename T>
std::optional<T> board_unsigned(const json& object, const char* key, const std::string& where,
                                std::optional<T> usual,
                                unsigned long long limit = std::numeric_limits<T>::max()) {
  return board_value<T>(object, key, where, usual,
                        [limit](const json& value, const std::string& at) {
                          return unsigned_at<T>(value, at, limit);
                        });
}

std::optional<std::string> board_text(const json& object, const char* key, const std::string& where,
                                      std::optional<std::string> usual, std::size_t buffer);

template <typename T>
std::vector<T> unsigned_list(const json& value, const std::string& where, std::size_t limit,
                             unsigned long long largest = std::numeric_limits<T>::max()) {
  array_at(value, where, limit, "entries");
  std::vector<T> list;
  list.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    list.push_back(unsigned_at<T>(value[i], where + "[" + std::to_string(i) + "]", largest));
  }
  return list;
}

}  // namespace simnvml::scenario_reader
