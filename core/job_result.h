// How a file job and its streams say what they came to.
#pragma once

#include <cstdint>

#include "talvik.h"

namespace talvik {

// The result of a job that stopped at `outcome`, or failed at `step` with the system's error.
inline JobResult job_ended(Outcome outcome) { return {outcome, JobStep::kNone, 0}; }
inline JobResult job_failed(JobStep step, int32_t os_error) {
    return {Outcome::kOsFailure, step, os_error};
}

}  // namespace talvik
