// The libquorvel module: NvmlWrapper and its views, bound for Python.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>

#include "conversions.h"
#include "local_time.h"
#include "monitor_binding.h"
#include "nvml_wrapper.h"
#include "views.h"

namespace py = pybind11;

PYBIND11_MODULE(libquorvel, module) {
  using quorvel::NvmlWrapper;
  module.doc() = "Python binding of libquorvel";

  py::class_<NvmlWrapper>(module, "NvmlWrapper")
      .def(py::init<std::int64_t>())
      .def("query", &NvmlWrapper::query, "query GPU infos")
      .def("get_cuda_version", &quorvel::get_cuda_version, "get cuda version")
      .def("get_driver_version", &quorvel::get_driver_version, "get driver version")
      .def("get_nvml_version", &quorvel::get_nvml_version, "get nvml version")
      .def("get_timestamp", &quorvel::get_timestamp, "get timestamp")
      .def("get_gpu_names", &quorvel::get_gpu_names, "get gpu names")
      .def("get_utilizations", &quorvel::get_utilizations, "get utilization info")
      .def("get_memories", &quorvel::get_memories, "get memory info")
      .def("get_clocks", &quorvel::get_clocks, "get clock info")
      .def("get_powers", &quorvel::get_powers, "get power info")
      .def("get_temperatures", &quorvel::get_temperatures, "get temperature info")
      .def("get_fan_speeds", &quorvel::get_fan_speeds, "get fan speed info")
      .def("get_compute_procs", &quorvel::get_compute_procs, "get compute procs info")
      .def("get_graphics_procs", &quorvel::get_graphics_procs, "get graphics procs info");

  quorvel::bind_monitor(module);
}
