#include "stop_signals.hpp"

#include "unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t held; // the stop signals held: those not ignored at the start

// Readable while a held stop signal is pending, for the life of the process. A wait polls
// it beside the device, so that a stop is seen even when the device is ready at once; a
// mask that a wait lets signals in by would leave them pending then.
unique_fd stops;
int taken = 0; // the stop signal read from `stops`, or 0

} // namespace

void hold_stop_signals()
{
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);
    // A background job's message, diagnostic or status line goes out rather than stop the
    // run (with `stty tostop`); whether the status line is drawn at all is the foreground's.
    (void)std::signal(SIGTTOU, SIG_IGN);
    sigemptyset(&held);
    for (const int signal : stop_signals) {
        // One that was ignored when the tool started (nohup, a background job of a shell
        // without job control) stays ignored.
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_IGN)
            sigaddset(&held, signal);
    }
    if (::sigprocmask(SIG_BLOCK, &held, nullptr) != 0)
        return;
    stops.reset(::signalfd(-1, &held, SFD_NONBLOCK | SFD_CLOEXEC));
    // Without the descriptor nothing would see a held signal: let them end the run at once.
    if (!stops)
        (void)::sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

void let_stop_signals_in()
{
    (void)::sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

void hold_stop_signals_again()
{
    (void)::sigprocmask(SIG_BLOCK, &held, nullptr);
}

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
        // poll skips a negative descriptor: with no stop signals held, only the device counts.
        pollfd both[] = {ready, {stops.get(), POLLIN, 0}};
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

int stop_signal()
{
    signalfd_siginfo info{};
    if (taken == 0 && stops && ::read(stops.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        taken = static_cast<int>(info.ssi_signo);
    return taken;
}

void end_by_signal_after(int signal, std::chrono::seconds grace)
{
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = signal;
    timer_t timer{};
    const itimerspec when{{0, 0}, {static_cast<time_t>(grace.count()), 0}};
    // The timer goes with the process: nothing else is left to release it.
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0)
        (void)::timer_settime(timer, 0, &when, nullptr);
}

void end_by_signal(int signal)
{
    (void)std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    (void)::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    (void)::kill(::getpid(), signal);
    // Not reached: the signal, no longer held, ends the process as it is sent.
    std::_Exit(128 + signal);
}
