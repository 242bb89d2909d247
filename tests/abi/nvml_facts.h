// The facts one NVML header states, as text: record sizes and alignments, field
// offsets, constant values and each function's signature reduced to what the ABI
// sees. Included by two translation units, one per header, and compared.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <type_traits>

namespace nvml_abi {

using Facts = std::map<std::string, std::string>;

template <typename T, typename = void>
constexpr bool kComplete = false;
template <typename T>
constexpr bool kComplete<T, std::void_t<decltype(sizeof(T))>> = true;

// A type as the calling convention sees it: kind, size and signedness, never its name.
template <typename T>
std::string describe() {
  using Bare = std::remove_cv_t<T>;
  std::string text = std::is_const_v<T> ? "const " : "";
  if constexpr (std::is_void_v<Bare>) {
    return text + "void";
  } else if constexpr (std::is_pointer_v<Bare>) {
    return text + describe<std::remove_pointer_t<Bare>>() + "*";
  } else if constexpr (std::is_enum_v<Bare>) {
    return text + "enum" + std::to_string(sizeof(Bare) * 8);
  } else if constexpr (std::is_floating_point_v<Bare>) {
    return text + "float" + std::to_string(sizeof(Bare) * 8);
  } else if constexpr (std::is_integral_v<Bare>) {
    return text + (std::is_signed_v<Bare> ? "int" : "uint") + std::to_string(sizeof(Bare) * 8);
  } else if constexpr (!kComplete<Bare>) {
    return text + "opaque";
  } else {
    return text + "record" + std::to_string(sizeof(Bare)) + "/" + std::to_string(alignof(Bare));
  }
}

template <typename Result, typename... Arguments>
std::string signature(Result (*)(Arguments...)) {
  std::string text = describe<Result>() + "(";
  ((text += describe<Arguments>() + ","), ...);
  return text + ")";
}

// A constant as the 64 bits it stands for: NVIDIA writes "not available" as -1,
// which means all ones wherever it is compared with a 64-bit figure.
template <typename T>
std::string constant(T value) {
  return std::to_string(static_cast<unsigned long long>(value));
}

// `text` with the first `from` in it replaced by `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  if (const std::size_t at = text.find(from); at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The facts of our declarations (ours.cpp) and of NVIDIA's header (nvidias.cpp).
Facts our_facts();
Facts nvidias_facts();

}  // namespace nvml_abi
