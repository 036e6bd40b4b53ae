#include "stop_signals.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// A handler can only leave a mark where the run will look: the one piece of global state.
volatile std::sig_atomic_t taken = 0;
// The mask a wait runs with: the one in force before the stop signals were held.
sigset_t wait_mask;
bool held = false;

void take(int signal)
{
    taken = signal;
}

sigset_t stop_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : stop_signals)
        sigaddset(&set, signal);
    return set;
}

} // namespace

void hold_stop_signals()
{
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);
    // A background job's message, diagnostic or status line goes out rather than stop the
    // run (with `stty tostop`); whether the status line is drawn at all is the foreground's.
    (void)std::signal(SIGTTOU, SIG_IGN);
    const sigset_t set = stop_set();
    if (::sigprocmask(SIG_BLOCK, &set, &wait_mask) != 0)
        return;
    for (const int signal : stop_signals) {
        // One that was ignored when the tool started (nohup, a background job of a shell
        // without job control) stays ignored.
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = take;
        sigfillset(&action.sa_mask);
        (void)::sigaction(signal, &action, nullptr);
        sigdelset(&wait_mask, signal);
    }
    held = true;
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
        const int count = ::ppoll(&ready, 1, bounded ? &wait : nullptr, held ? &wait_mask : nullptr);
        if (count > 0)
            return readiness::ready;
        if (count == 0)
            return readiness::timed_out;
        if (taken != 0)
            return readiness::stopped;
        // A stop and continue (Ctrl-Z, fg) interrupts the wait too: wait out the rest.
        if (errno != EINTR)
            return readiness::failed;
    }
}

int stop_signal()
{
    if (taken == 0 && held) {
        // Held signals wait in the pending set; take one without waiting.
        const sigset_t set = stop_set();
        const timespec now{0, 0};
        if (const int signal = ::sigtimedwait(&set, nullptr, &now); signal > 0)
            taken = signal;
    }
    return taken;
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
