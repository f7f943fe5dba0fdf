// The module-definition macro that both extension modules use. Under pybind11 3, which builds the
// free-threaded wheels, it declares that the modules run without the interpreter lock: they keep
// no Python state that the lock would guard. pybind11 2 defines them as it always has.
#pragma once

#include <pybind11/pybind11.h>

#if PYBIND11_VERSION_MAJOR >= 3
#define TALVIK_MODULE(name, variable) PYBIND11_MODULE(name, variable, pybind11::mod_gil_not_used())
#else
#define TALVIK_MODULE(name, variable) PYBIND11_MODULE(name, variable)
#endif
