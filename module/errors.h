// The package's exceptions for the core's outcomes. talvik._unlocked raises the classes of
// talvik._errors, looked up as they are raised, so that every interpreter gets its own.
#pragma once

#include <pybind11/pybind11.h>

#include "talvik.h"

namespace binding {

namespace py = pybind11;

// What kMalformed was about.
enum class Malformed { kContainer, kHash };

// Raises the exception of `result`'s outcome (not kOk): a job's failing step is the OSError
// subclass for its error number, its `filename` the failing side's name and its `step` the
// step's name.
[[noreturn]] void raise_job_result(const talvik::JobResult& result, const py::object& source_name,
                                   const py::object& destination_name);

// Makes the module raise talvik._errors.ThreadsUnavailable (a RuntimeError) where the core could
// not start a thread.
void translate_thread_failures();

// Raises the exception of an outcome (neither kOk nor a job's own) with its class's message.
[[noreturn]] void raise_outcome(talvik::Outcome outcome, Malformed malformed = Malformed::kContainer);

}  // namespace binding
