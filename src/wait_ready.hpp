#pragma once

#include <chrono>
#include <poll.h>

// The one place where a run waits: for the device, or for the command file.

enum class readiness { ready, timed_out, stopped, failed };

// Waits until `ready.fd` is ready for `ready.events` (which ones: `ready.revents`), or
// until `deadline` on the monotonic clock (the time_point's max: no limit), or until a
// stop signal is pending: `stopped` says one is, even if the descriptor is ready too.
// `failed` leaves errno set.
readiness wait_ready(pollfd& ready, std::chrono::steady_clock::time_point deadline);
