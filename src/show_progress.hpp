#pragma once

#include "status_line.hpp"
#include "unique_fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// A status line for a person who watches the run on a terminal: how far into the commands,
// commands answered, bytes, the rate, and how long a wait has lasted. Redrawn in place a
// few times a second at most, fitted to the terminal's width (the words: status_line.hpp).
// With no terminal, no one watches, and it draws nothing.
// The run never waits for it: a redraw that the terminal can't take at once is skipped,
// nothing is drawn while the run is a background job of that terminal (checked at each
// redraw, so that a job moved with fg or bg follows), and a write that races a move to
// the background is let through rather than stopping the run.
struct progress {
    int fd = -1;             // the terminal, opened non-blocking; -1: no one watches
    int summary_fd = -1;     // the same terminal, blocking: the summary must not be lost
    std::uint64_t total = 0; // bytes of the commands, the leading bytes left out; 0 if unknown
    std::chrono::steady_clock::time_point start{};      // when the run began: the summary times it all
    std::chrono::steady_clock::time_point first_sent{}; // when bytes first went out: the rate's base
    std::chrono::steady_clock::time_point drawn{};      // when a redraw was last due
    std::uint64_t answered = 0;                         // commands whose reply began
    bool interim = false; // the line shows a wait or the search for the end: the next progress replaces it
    std::uint64_t sent_commands = 0; // commands handed to the device whole
    std::uint64_t sent_bytes = 0;    // bytes handed to the device, parts of a command included
    bool below = false;              // the line holds other output: the next draw starts a line below it
    bool up = false;                 // a line is drawn, and not taken down

    bool watched() const { return fd >= 0; }
};

constexpr std::chrono::milliseconds redraw_interval{250};

// The terminal for a status line, if a person watches: standard error's, opened anew,
// non-blocking, so that a terminal whose output is stopped never holds up the device, and
// the shell's own description stays as it was. None when standard error is no terminal:
// scripts see it unchanged.
unique_fd open_status_line();

// Shows that the command file is being read back from its end, `file_size` bytes, to find
// its last terminator, which can take long for a large tail. Called before that search.
void show_finding_end(progress& meter, std::uint64_t file_size);

// Clears the line that show_finding_end drew, once the search is over, so that what comes
// next on the terminal (the set-up's message) starts on a clean line.
void end_finding(progress& meter);

// Notes that `bytes` more went to the device, which ended a command or a part of one. A
// part redraws the line when a redraw is due, so that a long command shows its progress.
void count_sent(progress& meter, std::size_t bytes, bool ends_command);

// Notes that `answered` commands have had a reply. The bytes shown are those that
// count_sent counted.
void show_progress(progress& meter, std::uint64_t answered);

// Shows that the next command has waited `waited` for the device, of at most `bound`.
// A wait shorter than a second is not shown. A reply that ends with an `until` text is
// shown to wait for it.
void show_waiting(progress& meter, wait_kind kind, std::chrono::milliseconds waited,
                  std::chrono::milliseconds bound, std::string_view until = {});

// Shows that the run has waited `waited` for `what` (the device to be there and free, a
// reader of the log), of at most `bound`. A wait shorter than a second is not shown.
void show_waiting_for(progress& meter, std::string_view what, std::chrono::milliseconds waited,
                      std::chrono::milliseconds bound);

// Takes the line down, if it is up, so that other lines can be written on its terminal; the
// next progress draws it again below them.
void take_down(progress& meter);

// Writes `line` on a line of its own above the status line, for a person watching; as a
// redraw, it is lost rather than waited for.
void show_note(progress& meter, std::string_view line);

// Whether `output` writes on the terminal that `meter` draws its line on, by any name.
bool shares_terminal(const progress& meter, int output);

// Notes that `output` has just written on the line (the message of a set-up that failed):
// if that is this terminal, the text is left standing and the status line goes on below.
void keep_output_line(progress& meter, int output);

// Replaces the line with a summary of the run: commands sent, bytes, and the time since
// `start`. Needs only the terminal: the device can be closed first. Written even to a
// terminal whose output is stopped, and so it may wait for it; not written while the run is
// a background job.
void end_progress(const progress& meter);
