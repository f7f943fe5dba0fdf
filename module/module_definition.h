// The module-definition macro that both extension modules use. Under pybind11 3, which builds the
// free-threaded wheels, it declares that the modules run without the interpreter lock: they keep
// no Python state that the lock would guard. pybind11 2 defines them as it always has.
#pragma once

#include <pybind11/pybind11.h>

#if PYBIND11_VERSION_MAJOR >= 3
#define TALVIK_MODULE(name, variable) PYBIND11_MODULE(name, variable, pybind11::mod_gil_not_used())
#elif PY_VERSION_HEX < 0x030C0000
// Python 3.11: pybind11 2 readies its state through the main interpreter's thread state, which in a
// subinterpreter waits forever for the lock that the subinterpreter itself holds. The module is
// refused there at once instead; otherwise this is pybind11 2's own module definition.
#define TALVIK_MODULE(name, variable)                                                             \
    static ::pybind11::module_::module_def PYBIND11_CONCAT(talvik_module_def_, name);            \
    static void PYBIND11_CONCAT(talvik_module_init_, name)(::pybind11::module_&);                \
    PYBIND11_PLUGIN_IMPL(name) {                                                                  \
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {                              \
            PyErr_SetString(PyExc_ImportError, PYBIND11_TOSTRING(name)                            \
                            " cannot be loaded in a subinterpreter on Python 3.11");              \
            return nullptr;                                                                       \
        }                                                                                         \
        PYBIND11_CHECK_PYTHON_VERSION                                                             \
        PYBIND11_ENSURE_INTERNALS_READY                                                           \
        auto m = ::pybind11::module_::create_extension_module(                                    \
            PYBIND11_TOSTRING(name), nullptr, &PYBIND11_CONCAT(talvik_module_def_, name));       \
        try {                                                                                     \
            PYBIND11_CONCAT(talvik_module_init_, name)(m);                                        \
            return m.ptr();                                                                       \
        }                                                                                         \
        PYBIND11_CATCH_INIT_EXCEPTIONS                                                            \
    }                                                                                             \
    void PYBIND11_CONCAT(talvik_module_init_, name)(::pybind11::module_ & (variable))
#else
#define TALVIK_MODULE(name, variable) PYBIND11_MODULE(name, variable)
#endif
