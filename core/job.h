// Job unit: how the ticks of a watched operation are scheduled.
#pragma once

#include <cstdint>

namespace talvik {

// When the tick after one that ran from `tick_started_ns` to `tick_ended_ns` is due: the tick
// interval after its end, or kTickCostFactor times its cost after its end when that is longer.
int64_t next_tick_due(int64_t tick_started_ns, int64_t tick_ended_ns);

}  // namespace talvik
