#pragma once

#include <chrono>
#include <poll.h>

// SIGINT, SIGTERM and SIGHUP stop a run where it stands, and the run says where. They are
// held (blocked) from the start and looked for where the run waits, in wait_ready, and
// between the pieces it sends and the blocks it reads back, so that every other call runs
// to its end and a stop never cuts a write in two unseen.
// SIGPIPE and SIGXFSZ are ignored: the write then fails, and the run reports it. SIGTTOU
// is ignored: a background job writes to its terminal rather than be stopped.
void hold_stop_signals();

// Lets the held stop signals in: they take their default action and end the process at
// once, one that was already waiting too. For writes to standard output or error, which
// can wait as long as their reader likes (a full pipe, a terminal stopped with Ctrl-S):
// around the set-up's message, and for the end of a run, once the device is closed. A
// stop already taken stays taken. hold_stop_signals_again() holds them again.
void let_stop_signals_in();
void hold_stop_signals_again();

enum class readiness { ready, timed_out, stopped, failed };

// Waits until `ready.fd` is ready for `ready.events` (which ones: `ready.revents`), or
// until `deadline` on the monotonic clock (the time_point's max: no limit), or until a
// stop signal is pending: `stopped` says one is, even if the descriptor is ready too.
// `failed` leaves errno set.
readiness wait_ready(pollfd& ready, std::chrono::steady_clock::time_point deadline);

// The stop signal that came, or 0: one that is pending is taken here, once; later calls
// give the same.
int stop_signal();

// Ends the process by `signal` after `grace`, unless it has ended by then: a stopped run's
// last words (its summary and line) may wait for a reader that never comes, and a caller
// that sent one signal must still see the process end by it. Needs the signal let in.
void end_by_signal_after(int signal, std::chrono::seconds grace);

// Ends the process by `signal`, as its default action would have: callers see a process
// ended by that signal.
[[noreturn]] void end_by_signal(int signal);
