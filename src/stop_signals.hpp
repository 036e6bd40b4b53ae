#pragma once

#include <chrono>
#include <functional>

// SIGINT, SIGTERM and SIGHUP stop a run where it stands, and the run says where. They are
// held (blocked) from the start and looked for where the run waits (wait_ready), between
// the pieces it sends and between the blocks it reads back, so that every other call runs
// to its end and a stop never cuts a write in two unseen. One that was ignored when the
// tool started (nohup, a background job of a shell without job control) stays ignored.
void hold_stop_signals();

// Readable while a held stop signal is pending, for a wait to poll beside what it waits
// for; -1 when none is held.
int pending_stops();

// The stop signal that came, or 0: one that is pending is taken here, once; later calls
// give the same.
int stop_signal();

// For as long as it lives, the held stop signals take their default action and end the
// process at once, one already pending too. For writes to standard output or error, which
// can wait as long as their reader likes (a full pipe, a terminal stopped with Ctrl-S).
class stop_signals_let_in {
  public:
    stop_signals_let_in();
    ~stop_signals_let_in();
    stop_signals_let_in(const stop_signals_let_in&) = delete;
    stop_signals_let_in& operator=(const stop_signals_let_in&) = delete;
};

// Has `last_words` said (a stopped run's summary and line), then ends the process by
// `signal`, as its default action would have: callers see a process ended by that signal.
// The first stop wins: stop signals that come after it change nothing. Last words that
// wait for their reader for longer than `grace` are cut short by that end.
[[noreturn]] void end_by_signal(int signal, std::chrono::seconds grace,
                                const std::function<void()>& last_words);
