#include "wait_ready.hpp"

#include "stop_signals.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <termios.h>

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

namespace {

// The drain's timer signal: one that is ignored by default, so that one that comes after
// its timer is gone is harmless wherever it lands. SA_RESTART lets every other call go on
// through it; the kernel never restarts a drain that it cut short.
constexpr int drain_tick_signal = SIGURG;
constexpr long drain_tick_ns = 20'000'000;

void on_drain_tick(int /*signal*/)
{
}

} // namespace

line_drain::line_drain()
{
    struct sigaction tick {};
    tick.sa_handler = on_drain_tick;
    tick.sa_flags = SA_RESTART;
    sigemptyset(&tick.sa_mask);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = drain_tick_signal;
    if (::sigaction(drain_tick_signal, &tick, &before_) != 0)
        return;
    ticks_ = ::timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    if (!ticks_)
        (void)::sigaction(drain_tick_signal, &before_, nullptr);
}

line_drain::~line_drain()
{
    if (!ticks_)
        return;
    (void)::timer_delete(timer_);
    (void)::sigaction(drain_tick_signal, &before_, nullptr);
}

readiness line_drain::wait(int terminal, std::chrono::steady_clock::time_point deadline)
{
    const itimerspec every{{0, drain_tick_ns}, {0, drain_tick_ns}};
    if (ticks_)
        (void)::timer_settime(timer_, 0, &every, nullptr);
    readiness state = readiness::ready;
    while (::tcdrain(terminal) != 0) {
        if (errno != EINTR) {
            state = readiness::failed;
            break;
        }
        if (stop_signal() != 0) {
            state = readiness::stopped;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            state = readiness::timed_out;
            break;
        }
    }
    const int error = errno;
    if (ticks_) {
        const itimerspec stopped{};
        (void)::timer_settime(timer_, 0, &stopped, nullptr);
    }
    errno = error;
    return state;
}
