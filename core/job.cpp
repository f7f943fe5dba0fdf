// Job unit: the control that a caller shares with a running operation.
#include "platform.h"
#include "talvik.h"

namespace talvik {

bool JobControl::keep_going() {
    if (cancelled()) return false;
    if (tick) {
        const int64_t now = monotonic_clock_ns();
        // The first call only sets the clock: a call shorter than one interval never ticks.
        if (next_tick_ns_ == 0) {
            next_tick_ns_ = now + kTickIntervalNs;
        } else if (now >= next_tick_ns_) {
            next_tick_ns_ = now + kTickIntervalNs;
            if (!tick()) cancel();
        }
    }
    return !cancelled();
}

}  // namespace talvik
