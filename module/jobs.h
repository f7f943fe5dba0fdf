// talvik._unlocked's file jobs, encrypt_job and decrypt_job.
#pragma once

#include <pybind11/pybind11.h>

namespace binding {

void define_jobs(pybind11::module_& m);

}  // namespace binding
