// Monitor and its records, bound for Python.
#pragma once

#include <pybind11/pybind11.h>

namespace quorvel {

void bind_monitor(pybind11::module_& module);

}  // namespace quorvel
