#include "wait_ready.hpp"

#include "stop_signals.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>

readiness wait_ready(pollfd& ready, std::chrono::steady_clock::time_point deadline)
{
    const bool bounded = deadline != std::chrono::steady_clock::time_point::max();
    for (;;) {
        timespec wait{};
        if (bounded) {
            const auto left =
                std::max(std::chrono::nanoseconds{0}, deadline - std::chrono::steady_clock::now());
            wait = {static_cast<time_t>(left.count() / 1'000'000'000),
                    static_cast<long>(left.count() % 1'000'000'000)};
        }
        // The stop signals' descriptor beside the device, so that a stop is seen even when
        // the device is ready at once. poll skips a negative descriptor: with no stop
        // signals held, only the device counts.
        pollfd both[] = {ready, {pending_stops(), POLLIN, 0}};
        const int count = ::ppoll(both, 2, bounded ? &wait : nullptr, nullptr);
        // A stop and continue (Ctrl-Z, fg) interrupts the wait: wait out the rest.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return readiness::failed;
        if ((both[1].revents & POLLIN) != 0)
            return readiness::stopped;
        ready.revents = both[0].revents;
        return count == 0 ? readiness::timed_out : readiness::ready;
    }
}
