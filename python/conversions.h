// Conversions between the core and Python: our instances as methods receive them,
// and the reading maps as dicts.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>

#include "nvml_wrapper.h"
#include "views.h"

namespace pybind11::detail {

// An instance of one of our classes, as a method receives it. Class.__new__ alone
// gives an instance whose native object was never built, and pybind11 would hand the
// method fresh uninitialised memory for it; such an instance is refused before
// anything of it is read.
template <typename Native>
struct initialized_caster : type_caster_base<Native> {
  bool load(handle src, bool convert) {
    if (isinstance<Native>(src)) {
      const type_info* const info = get_type_info(typeid(Native));
      auto* const self = reinterpret_cast<instance*>(src.ptr());
      if (!self->get_value_and_holder(info).holder_constructed()) {
        throw type_error(std::string(info->type->tp_name) +
                         " instance is not initialized: its __init__() was never called");
      }
    }
    return type_caster_base<Native>::load(src, convert);
  }
};

template <>
struct type_caster<quorvel::NvmlWrapper> : initialized_caster<quorvel::NvmlWrapper> {};

// A reading map becomes a new dict filled in key order, so its keys iterate
// sorted. The key strings are interned once and shared by every dict; the dicts
// and the values are new on every call.
template <typename Value, typename Keys>
struct type_caster<quorvel::ReadingMap<Value, Keys>> {
  using Map = quorvel::ReadingMap<Value, Keys>;
  static constexpr auto name =
      const_name("Dict[str, ") + make_caster<Value>::name + const_name("]");

  static handle cast(const Map& map, return_value_policy /*policy*/, handle /*parent*/) {
    const std::array<PyObject*, Map::keys.size()>& keys = key_objects();
    auto dict = reinterpret_steal<object>(PyDict_New());
    if (!dict) {
      throw error_already_set();
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto value = reinterpret_steal<object>(to_python(map.values[i]));
      if (!value || PyDict_SetItem(dict.ptr(), keys[i], value.ptr()) != 0) {
        throw error_already_set();
      }
    }
    return dict.release();
  }

 private:
  static PyObject* to_python(std::uint32_t value) { return PyLong_FromUnsignedLong(value); }
  static PyObject* to_python(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
  static PyObject* to_python(double value) { return PyFloat_FromDouble(value); }

  // Made on first use, under the interpreter lock, and kept for the life of the process.
  static const std::array<PyObject*, Map::keys.size()>& key_objects() {
    static std::array<PyObject*, Map::keys.size()> objects{};
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (objects[i] == nullptr) {
        PyObject* key = PyUnicode_FromStringAndSize(Map::keys[i].data(),
                                                    static_cast<Py_ssize_t>(Map::keys[i].size()));
        if (key == nullptr) {
          throw error_already_set();
        }
        PyUnicode_InternInPlace(&key);
        objects[i] = key;
      }
    }
    return objects;
  }
};

}  // namespace pybind11::detail
