// Job unit: the control that a caller shares with a running operation, the one wait a caller
// makes through it outside an operation, and the guard for a caller whose thread the C library
// may end while it runs the core.
#include <algorithm>

#include "job.h"
#include "job_result.h"

#include "platform.h"
#include "talvik.h"

namespace talvik {

int64_t next_tick_due(int64_t tick_started_ns, int64_t tick_ended_ns) {
    const int64_t cost = std::max<int64_t>(tick_ended_ns - tick_started_ns, 0);
    return tick_ended_ns + std::max(JobControl::kTickIntervalNs, JobControl::kTickCostFactor * cost);
}

bool JobControl::keep_going() {
    if (cancelled()) return false;
    if (!tick) return true;
    const auto now = [this] { return clock ? clock() : monotonic_clock_ns(); };
    const int64_t started = now();
    // The first call only sets the clock: a call shorter than one interval never ticks.
    if (next_tick_ns_ == 0) {
        next_tick_ns_ = started + kTickIntervalNs;
        return true;
    }
    if (started < next_tick_ns_) return true;
    const bool go_on = tick();
    // Scheduled from the tick's end: a tick that waited (for the interpreter lock, for a slow
    // callback) must not find the next one due already.
    next_tick_ns_ = next_tick_due(started, now());
    if (!go_on) cancel();
    return !cancelled();
}

DescriptorRead read_descriptor(int32_t descriptor, uint8_t* buf, uint64_t n, JobControl* control) {
    File file = File::borrow(descriptor);
    if (!file.is_open()) return {job_failed(JobStep::kReadInput, last_os_error()), 0};
    const int64_t got = file.read_some(buf, n, [control] {
        return control == nullptr || control->keep_going();
    });
    if (got == kIoStopped) return {job_ended(Outcome::kCancelled), 0};
    if (got < 0) return {job_failed(JobStep::kReadInput, last_os_error()), 0};
    return {job_ended(Outcome::kOk), static_cast<uint64_t>(got)};
}

void run_or_park_on_thread_exit(const std::function<void()>& call,
                                const std::function<void()>& park) noexcept {
    call_parking_on_thread_exit(call, park);
}

}  // namespace talvik
