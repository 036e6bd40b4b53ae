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

// At the end of a stopped run's grace: the process ends by the stop signal that won, which
// the timer carries, as its default action would have ended it.
void end_by_the_winner(int /*alarm*/, siginfo_t* info, void* /*context*/)
{
    const int winner = info->si_value.sival_int;
    (void)std::signal(winner, SIG_DFL);
    (void)::raise(winner);
}

// Ends the process by `signal` after `grace`, wherever it is then, through SIGALRM: the
// stop signals themselves are ignored by then.
void end_after(std::chrono::seconds grace, int signal)
{
    struct sigaction alarm {};
    alarm.sa_sigaction = end_by_the_winner;
    alarm.sa_flags = SA_SIGINFO;
    sigemptyset(&alarm.sa_mask);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    event.sigev_value.sival_int = signal;
    timer_t timer{};
    const itimerspec when{{0, 0}, {static_cast<time_t>(grace.count()), 0}};
    // The timer goes with the process: nothing else is left to release it.
    if (::sigaction(SIGALRM, &alarm, nullptr) == 0 && ::sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr) == 0 &&
        ::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0)
        (void)::timer_settime(timer, 0, &when, nullptr);
}

} // namespace

void hold_stop_signals()
{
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
    // The first stop wins: from here on the others, and more of the same one, change
    // nothing. Ignored, a pending one is discarded, so that none can end the process before
    // its last words, nor by another signal.
    for (const int stop : stop_signals)
        (void)std::signal(stop, SIG_IGN);
    (void)::sigprocmask(SIG_UNBLOCK, &held, nullptr);
    end_after(grace, signal);
    last_words();
    (void)std::signal(signal, SIG_DFL);
    (void)::raise(signal);
    // Not reached: the signal, let in with its default action, ends the process as it is raised.
    std::_Exit(128 + signal);
}
