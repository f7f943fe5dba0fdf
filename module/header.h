// talvik._unlocked's TALVIK01 header functions: the core's parser and its work estimate.
#pragma once

#include <pybind11/pybind11.h>

namespace binding {

void define_header(pybind11::module_& m);

}  // namespace binding
