// The Python module "Kadenzo": one class, Kadenzo_Instance, over kadenzo::Kadenzo.
// Builds for the game's Python 2.7 (pybind11 2.6.2, as tested here) and for Python 3 here.

#include <pybind11/pybind11.h>

#include "pacing/kadenzo.h"

namespace py = pybind11;

PYBIND11_MODULE(Kadenzo, m) {
    m.doc() = "Kadenzo module";
    // Arguments stay unnamed, so scripts pass them by position only. The default
    // unique holder makes each Python instance own its native object, whose
    // destructor switches the hook off when the instance goes away.
    py::class_<kadenzo::Kadenzo>(m, "Kadenzo_Instance")
        .def(py::init<>())
        .def("set_hook_status", &kadenzo::Kadenzo::set_hook_status, "Set Kadenzo status")
        .def("set_target_fps", &kadenzo::Kadenzo::set_target_fps, "Set Kadenzo target FPS");
}
