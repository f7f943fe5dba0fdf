// What the POSIX platform units share.
#pragma once

#include <cerrno>

namespace talvik {

// Retries a call that an arriving signal interrupted; its result otherwise.
template <typename Call>
auto retry_on_interrupt(Call call) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

}  // namespace talvik
