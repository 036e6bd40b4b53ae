#include "stop_signals.hpp"

#include "unique_fd.hpp"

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

// Sends `signal` to the process after `grace`.
void send_after(int signal, std::chrono::seconds grace)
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

} // namespace

void hold_stop_signals()
{
    sigemptyset(&held);
    for (const int signal : stop_signals) {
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

int pending_stops()
{
    return stops.get();
}

int stop_signal()
{
    signalfd_siginfo info{};
    if (taken == 0 && stops && ::read(stops.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        taken = static_cast<int>(info.ssi_signo);
    return taken;
}

stop_signals_let_in::stop_signals_let_in()
{
    (void)::sigprocmask(SIG_UNBLOCK, &held, nullptr);
}

stop_signals_let_in::~stop_signals_let_in()
{
    (void)::sigprocmask(SIG_BLOCK, &held, nullptr);
}

void end_by_signal(int signal, std::chrono::seconds grace, const std::function<void()>& last_words)
{
    {
        const stop_signals_let_in while_they_wait;
        send_after(signal, grace);
        last_words();
    }
    (void)std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    (void)::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    (void)::kill(::getpid(), signal);
    // Not reached: the signal, no longer held, ends the process as it is sent.
    std::_Exit(128 + signal);
}
