#pragma once

#include <chrono>
#include <csignal>
#include <ctime>
#include <poll.h>

// The one place where a run waits: for the device, or for the command file.

enum class readiness { ready, timed_out, stopped, failed };

// Waits until `ready.fd` is ready for `ready.events` (which ones: `ready.revents`), or
// until `deadline` on the monotonic clock (the time_point's max: no limit), or until a
// stop signal is pending: `stopped` says one is, even if the descriptor is ready too.
// `failed` leaves errno set.
readiness wait_ready(pollfd& ready, std::chrono::steady_clock::time_point deadline);

// Waits for what was written to a terminal to leave the line, as tcdrain does, until a
// deadline and never past a stop. tcdrain alone waits as long as the line takes, for ever
// while flow control holds it, and a held stop signal can't cut it short: a timer of its
// own interrupts it every few milliseconds, for a look at both.
class line_drain {
  public:
    line_drain();
    ~line_drain();
    line_drain(const line_drain&) = delete;
    line_drain& operator=(const line_drain&) = delete;

    // As wait_ready's: `ready` once the line has sent it all, `failed` with errno set.
    readiness wait(int terminal, std::chrono::steady_clock::time_point deadline);

  private:
    bool ticks_ = false; // the timer is there: without it, a drain waits as tcdrain does
    timer_t timer_{};
    struct sigaction before_ {};
};
